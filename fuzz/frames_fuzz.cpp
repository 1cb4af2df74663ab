// Feeds untrusted server bytes to the frame reader. The first input byte picks a
// receive size; the rest is the byte stream. The events must not depend on how
// the stream was cut into receives, and the reader must stop after a close or a
// protocol error. The rest of the input also goes through the message builder,
// whose frames (unmasked) must read back as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tunnel/frames.hpp"

namespace {

using quorvane::ws::FrameReader;
using quorvane::ws::ReadEvent;
using Kind = ReadEvent::Kind;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<ReadEvent> readAll(std::string_view bytes, std::size_t chunk) {
  FrameReader reader;
  std::vector<ReadEvent> events;
  std::size_t offset = 0;
  bool finished = false;
  for (;;) {
    for (ReadEvent event = reader.next(); event.kind != Kind::needMore; event = reader.next()) {
      check(!finished);
      finished = event.kind == Kind::close || event.kind == Kind::protocolError;
      check(event.kind != Kind::protocolError || !event.error.empty());
      events.push_back(std::move(event));
    }
    if (finished || offset == bytes.size()) break;
    std::size_t wanted = std::min(chunk, bytes.size() - offset);
    auto space = reader.prepare(wanted);
    check(space.size() >= wanted);
    std::memcpy(space.data(), bytes.data() + offset, wanted);
    reader.commit(wanted);
    offset += wanted;
  }
  check(reader.next().kind == Kind::needMore);
  return events;
}

bool same(const ReadEvent& a, const ReadEvent& b) {
  return a.kind == b.kind && a.payload == b.payload && a.closeCode == b.closeCode && a.error == b.error;
}

// Turns the client's masked frames into the unmasked frames a server would send.
std::string unmask(std::string_view wire) {
  std::string server;
  std::size_t at = 0;
  while (at < wire.size()) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(wire[at + i]); };
    std::size_t length = byte(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      length = (std::size_t{byte(2)} << 8) | byte(3);
      header = 4;
    }
    check(length <= quorvane::ws::maxFramePayload && (byte(1) & 0x80) != 0);
    server += static_cast<char>(byte(0));
    server.append(wire.substr(at + 1, header - 1));
    server[server.size() - header + 1] &= 0x7F;
    const char* key = wire.data() + at + header;
    const char* payload = key + 4;
    for (std::size_t i = 0; i < length; ++i) server += static_cast<char>(payload[i] ^ key[i % 4]);
    at += header + 4 + length;
  }
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = std::size_t{data[0]} * 37 % 4099 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = readAll(input, input.size() + 1);
  auto pieces = readAll(input, chunk);
  check(whole.size() == pieces.size());
  for (std::size_t i = 0; i < whole.size(); ++i) check(same(whole[i], pieces[i]));

  quorvane::ws::MessageBuilder builder(data[0] & 1 ? quorvane::ws::Opcode::binary : quorvane::ws::Opcode::text,
                                       input.size());
  builder.append(input.data(), input.size());
  const quorvane::ws::OutgoingMessage message = std::move(builder).finish();
  auto echoed = readAll(unmask(message.wire()), chunk);
  check(echoed.size() == 1 && echoed[0].kind == Kind::message && echoed[0].payload == input);
  return 0;
}
