#include "cli/tunnel/frames.hpp"

#include "cli/net/random.hpp"
#include "core/huge_pages.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

namespace quorvane::ws {
namespace {

// A payload at least this long, with nothing else buffered, is received straight
// into the message; shorter ones come in with the frames around them.
constexpr std::size_t directThreshold = 64 * 1024;
// Storage that held a message of up to this size is kept for the next one.
constexpr std::size_t keptStorage = 2 * 1024 * 1024;
// The masked copy fills `out` in slices that stay in cache between the zero fill
// of resize() and the write of the masked bytes.
constexpr std::size_t maskSlice = 16 * 1024;

using MaskingKey = std::array<unsigned char, 4>;

bool isKnownOpcode(unsigned code) { return code <= 0x2 || (code >= 0x8 && code <= 0xA); }

bool isAcceptedCloseCode(unsigned status) {
  return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1013) || (status >= 3000 && status <= 4999);
}

// RFC 6455 asks for unpredictable masking keys. Drawing them from a pool that the
// kernel's generator refills a thousand keys at a time keeps that strength without
// a system call for every frame.
MaskingKey nextMaskingKey() {
  thread_local std::array<unsigned char, 4096> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    net::fillRandom(pool.data(), pool.size());
    used = 0;
  }
  MaskingKey key;
  std::memcpy(key.data(), pool.data() + used, key.size());
  used += key.size();
  return key;
}

// Writes source XOR the key to target. Both may sit at any alignment: the 8-byte
// words go through memcpy, which compiles to plain unaligned loads and stores.
// The key starts over at source[0], so callers slice payloads at multiples of 4.
void maskCopy(char* target, const char* source, std::size_t length, const MaskingKey& key) {
  unsigned char pattern[8];
  for (std::size_t i = 0; i < 8; ++i) pattern[i] = key[i % 4];
  std::uint64_t wideKey;
  std::memcpy(&wideKey, pattern, sizeof wideKey);
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, source + i, sizeof words);
    for (auto& word : words) word ^= wideKey;
    std::memcpy(target + i, words, sizeof words);
  }
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, source + i, sizeof word);
    word ^= wideKey;
    std::memcpy(target + i, &word, sizeof word);
  }
  for (; i < length; ++i) target[i] = static_cast<char>(source[i] ^ key[i % 4]);
}

// reserve() allocates exactly what it is asked for; growing geometrically keeps
// repeated appends to one buffer linear.
void reserveMore(std::string& out, std::size_t extra) {
  std::size_t needed = out.size() + extra;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
}

const char* closeStatusName(std::uint16_t status) {
  switch (status) {
    case 1000: return "normal closure";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    default: return nullptr;
  }
}

}  // namespace

std::span<char> FrameReader::prepare(std::size_t minimum) {
  minimum = std::max<std::size_t>(minimum, 1);
  directRoom_ = 0;
  if (inPayload_ && inputStart_ == inputEnd_ && payloadLeft_ >= std::max(minimum, directThreshold)) {
    // Everything that can arrive in this room belongs to the current payload.
    auto room = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, std::max(minimum, readChunk)));
    directRoom_ = room;
    return message_.room(room);
  }
  if (inputStart_ == inputEnd_) {
    inputStart_ = inputEnd_ = 0;
  } else if (inputSize_ - inputEnd_ < minimum && inputStart_ > 0) {
    // What is left after needMore is at most a header or a control frame.
    std::memmove(input_.get(), input_.get() + inputStart_, inputEnd_ - inputStart_);
    inputEnd_ -= inputStart_;
    inputStart_ = 0;
  }
  if (inputSize_ - inputEnd_ < minimum) {
    std::size_t size = std::max(inputEnd_ + minimum, readChunk);
    std::unique_ptr<char[]> larger(new char[size]);
    if (inputEnd_ > 0) std::memcpy(larger.get(), input_.get(), inputEnd_);
    input_ = std::move(larger);
    inputSize_ = size;
  }
  return {input_.get() + inputEnd_, inputSize_ - inputEnd_};
}

void FrameReader::commit(std::size_t received) {
  if (directRoom_ > 0) {
    received = std::min(received, directRoom_);
    directRoom_ = 0;
    message_.commit(received);
    payloadLeft_ -= received;
    return;
  }
  inputEnd_ = std::min(inputEnd_ + received, inputSize_);
}

ReadEvent FrameReader::next() {
  if (finished_) return {};
  for (;;) {
    std::size_t available = inputEnd_ - inputStart_;
    if (inPayload_) {
      auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(available, payloadLeft_));
      message_.append(input_.get() + inputStart_, taken);
      inputStart_ += taken;
      payloadLeft_ -= taken;
      if (payloadLeft_ > 0) return {};
      inPayload_ = false;
      if (finalFrame_) return takeMessage();
      continue;
    }

    if (available < 2) return {};
    const auto* header = reinterpret_cast<const unsigned char*>(input_.get() + inputStart_);
    bool fin = (header[0] & 0x80) != 0;
    unsigned code = header[0] & 0x0F;
    std::uint64_t length = header[1] & 0x7F;
    // No extension is negotiated, so no reserved bit may be set.
    if ((header[0] & 0x70) != 0) return fail("reserved bits set");
    if (!isKnownOpcode(code)) return fail("unknown opcode " + std::to_string(code));
    if ((header[1] & 0x80) != 0) return fail("masked frame from server");

    if ((code & 0x8) != 0) {
      if (!fin) return fail("fragmented control frame");
      if (length > 125) return fail("control frame too long");
      if (available < 2 + length) return {};
      std::string_view payload(input_.get() + inputStart_ + 2, length);
      inputStart_ += 2 + length;
      return controlEvent(static_cast<Opcode>(code), payload);
    }

    auto op = static_cast<Opcode>(code);
    if (op == Opcode::continuation && !inMessage_) return fail("continuation without a start");
    if (op != Opcode::continuation && inMessage_) return fail("new message inside a fragmented message");
    std::size_t headerLength = length == 126 ? 4 : length == 127 ? 10 : 2;
    if (available < headerLength) return {};
    if (length == 126) {
      length = (std::uint64_t{header[2]} << 8) | header[3];
    } else if (length == 127) {
      if ((header[2] & 0x80) != 0) return fail("invalid payload length");
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header[i];
    }
    inputStart_ += headerLength;
    if (op != Opcode::continuation) inMessage_ = true;
    inPayload_ = true;
    finalFrame_ = fin;
    payloadLeft_ = length;
  }
}

void FrameReader::recycle(ByteBuffer storage) {
  // Only the bytes written hold memory; room beyond them was never touched.
  if (storage.size() > keptStorage || inMessage_ || message_.capacity() >= storage.capacity()) return;
  storage.clear();
  message_ = std::move(storage);
}

ReadEvent FrameReader::controlEvent(Opcode op, std::string_view payload) {
  ReadEvent event;
  if (op == Opcode::ping || op == Opcode::pong) {
    event.kind = op == Opcode::ping ? ReadEvent::Kind::ping : ReadEvent::Kind::pong;
    event.payload = payload;
    return event;
  }
  if (payload.size() == 1) return fail("close frame too short");
  event.kind = ReadEvent::Kind::close;
  event.closeCode = 1005;
  if (!payload.empty()) {
    auto status = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                             static_cast<unsigned char>(payload[1]));
    if (!isAcceptedCloseCode(status)) return fail("bad close code " + std::to_string(status));
    std::string_view reason = payload.substr(2);
    if (!isValidUtf8(reason)) return fail("invalid utf8 payload in close frame");
    event.closeCode = status;
    event.payload = reason;
  }
  finished_ = true;
  return event;
}

ReadEvent FrameReader::takeMessage() {
  ReadEvent event;
  event.kind = ReadEvent::Kind::message;
  event.payload = std::move(message_);
  message_ = ByteBuffer();
  inMessage_ = false;
  return event;
}

ReadEvent FrameReader::fail(std::string error) {
  finished_ = true;
  message_ = ByteBuffer();
  directRoom_ = 0;
  ReadEvent event;
  event.kind = ReadEvent::Kind::protocolError;
  event.error = std::move(error);
  return event;
}

void appendFrame(std::string& out, Opcode op, bool fin, std::string_view payload) {
  std::uint64_t length = payload.size();
  unsigned char header[14];
  std::size_t headerLength = 2;
  header[0] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | static_cast<unsigned>(op));
  if (length < 126) {
    header[1] = static_cast<unsigned char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    header[1] = 0x80 | 126;
    header[2] = static_cast<unsigned char>(length >> 8);
    header[3] = static_cast<unsigned char>(length);
    headerLength = 4;
  } else {
    header[1] = 0x80 | 127;
    for (std::size_t i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    headerLength = 10;
  }
  MaskingKey key = nextMaskingKey();
  std::memcpy(header + headerLength, key.data(), key.size());
  headerLength += key.size();

  reserveMore(out, headerLength + payload.size());
  out.append(reinterpret_cast<const char*>(header), headerLength);
  for (std::size_t done = 0; done < payload.size();) {
    std::size_t slice = std::min(payload.size() - done, maskSlice);
    std::size_t at = out.size();
    out.resize(at + slice);
    maskCopy(out.data() + at, payload.data() + done, slice, key);
    done += slice;
  }
}

void OutgoingMessage::Free::operator()(char* data) const { std::free(data); }

void OutgoingMessage::releaseWritten(std::size_t from, std::size_t upTo) {
  upTo = std::min(upTo, size_);
  if (from < upTo) releasePages(data_.get() + from, data_.get() + upTo);
}

MessageBuilder::MessageBuilder(Opcode op, std::size_t expectedPayload) : opcode_(op) {
  // Frames of nearly 4096 bytes: a header of eight bytes per frame, plus slack for
  // frames closed early. (Room that is never written costs no memory.)
  capacity_ = expectedPayload + expectedPayload / 256 + headerRoom + maxFramePayload;
  frameEnds_.reserve(expectedPayload / maxFramePayload + 1);
  data_.reset(static_cast<char*>(std::malloc(capacity_)));
  if (!data_) throw std::bad_alloc();
  adviseHugePages(data_.get(), data_.get() + capacity_);
}

std::span<char> MessageBuilder::nextFrame() {
  if (payload_ != 0) {
    closeFrame(false);
    openFrame();
  }
  return room();
}

void MessageBuilder::append(const char* data, std::size_t size) {
  while (size > 0) {
    std::span<char> free = room();
    if (free.empty()) free = nextFrame();
    std::size_t piece = std::min(size, free.size());
    std::memcpy(free.data(), data, piece);
    commit(piece);
    data += piece;
    size -= piece;
  }
}

OutgoingMessage MessageBuilder::finish() && {
  closeFrame(true);
  OutgoingMessage message;
  message.size_ = frameStart_;
  message.data_ = std::move(data_);
  message.frameEnds_ = std::move(frameEnds_);
  return message;
}

void MessageBuilder::openFrame() {
  const std::size_t needed = frameStart_ + headerRoom + maxFramePayload;
  if (needed > capacity_) {
    std::size_t grown = std::max(needed, capacity_ + capacity_ / 2);
    // realloc moves a large block by remapping its pages, without copying them.
    char* moved = static_cast<char*>(std::realloc(data_.get(), grown));
    if (!moved) throw std::bad_alloc();
    static_cast<void>(data_.release());
    data_.reset(moved);
    adviseHugePages(data_.get() + capacity_, data_.get() + grown);
    capacity_ = grown;
  }
  payload_ = 0;
}

// Writes the header into the room before the payload (moving a short payload two
// bytes forward, since its length takes no extra bytes), masks the payload in place,
// and leaves frameStart_ at the end of the frame.
void MessageBuilder::closeFrame(bool fin) {
  char* frame = data_.get() + frameStart_;
  std::size_t headerLength = payload_ < 126 ? 6 : 8;
  if (headerLength != headerRoom) std::memmove(frame + headerLength, frame + headerRoom, payload_);
  auto* header = reinterpret_cast<unsigned char*>(frame);
  header[0] =
      static_cast<unsigned char>((fin ? 0x80 : 0x00) | static_cast<unsigned>(first_ ? opcode_ : Opcode::continuation));
  if (payload_ < 126) {
    header[1] = static_cast<unsigned char>(0x80 | payload_);
  } else {
    header[1] = 0x80 | 126;
    header[2] = static_cast<unsigned char>(payload_ >> 8);
    header[3] = static_cast<unsigned char>(payload_);
  }
  MaskingKey key = nextMaskingKey();
  std::memcpy(header + headerLength - key.size(), key.data(), key.size());
  maskCopy(frame + headerLength, frame + headerLength, payload_, key);
  frameStart_ += headerLength + payload_;
  frameEnds_.push_back(frameStart_);
  first_ = false;
}

std::string closePayload(std::uint16_t status, std::string_view reason) {
  if (status == 0) return {};
  std::string payload;
  payload.reserve(2 + reason.size());
  payload.push_back(static_cast<char>(status >> 8));
  payload.push_back(static_cast<char>(status & 0xFF));
  payload.append(reason);
  return payload;
}

std::string closeErrorText(std::uint16_t status, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(status);
  if (const char* name = closeStatusName(status)) {
    text += " (";
    text += name;
    text += ")";
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace quorvane::ws
