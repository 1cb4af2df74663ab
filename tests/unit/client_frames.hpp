#pragma once
// Reads back the frames the client sends (masked, RFC 6455), independently of the
// client's own encoder, for the tests of what it writes; and writes whole messages
// in such frames, frame by frame, for tests that need them as bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tunnel/frames.hpp"

namespace quorvane::test {

// What the tests read back from the client's frames.
struct ClientFrame {
  bool fin = false;
  unsigned char reserved = 0;
  unsigned code = 0;
  bool masked = false;
  std::size_t headerLength = 0;
  std::string key;
  std::string payload;  // unmasked
};

// Decodes client frames independently of the encoder, byte by byte.
inline std::vector<ClientFrame> decodeClientFrames(std::string_view wire) {
  std::vector<ClientFrame> frames;
  std::size_t at = 0;
  while (at < wire.size()) {
    ClientFrame f;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(wire.at(at + i)); };
    f.fin = byte(0) & 0x80;
    f.reserved = byte(0) & 0x70;
    f.code = byte(0) & 0x0F;
    f.masked = byte(1) & 0x80;
    std::uint64_t length = byte(1) & 0x7F;
    f.headerLength = 2;
    if (length == 126) {
      length = (byte(2) << 8) | byte(3);
      f.headerLength = 4;
    } else if (length == 127) {
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      f.headerLength = 10;
    }
    if (f.masked) {
      f.key = std::string(wire.substr(at + f.headerLength, 4));
      f.headerLength += 4;
    }
    if (at + f.headerLength + length > wire.size()) throw std::runtime_error("truncated frame");
    f.payload = std::string(wire.substr(at + f.headerLength, length));
    if (f.masked)
      for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
    at += f.headerLength + length;
    frames.push_back(std::move(f));
  }
  return frames;
}

// The payload of a whole message in client frames.
inline std::string clientMessagePayload(std::string_view wire) {
  std::string payload;
  for (const auto& frame : decodeClientFrames(wire)) payload += frame.payload;
  return payload;
}

// Appends a whole data message as masked frames of at most maxFramePayload bytes.
inline void appendMessage(std::string& out, ws::Opcode op, std::string_view payload) {
  std::size_t offset = 0;
  do {
    const std::size_t slice = std::min(ws::maxFramePayload, payload.size() - offset);
    const bool last = offset + slice == payload.size();
    ws::appendFrame(out, offset == 0 ? op : ws::Opcode::continuation, last, payload.substr(offset, slice));
    offset += slice;
  } while (offset < payload.size());
}

}  // namespace quorvane::test
