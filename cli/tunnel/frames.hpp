#pragma once
// RFC 6455 framing for the client side, without any I/O: a reader that turns the
// bytes a server sends into whole data messages and control events, and the
// encoder of the masked frames a client sends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_buffer.hpp"

namespace quorvane::ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Frames a client sends carry at most this many payload bytes.
inline constexpr std::size_t maxFramePayload = 4096;

// The tunnel is read in pieces of this size whatever the size of the service's
// frames: a service that writes 4 KiB frames then costs one receive per many frames.
inline constexpr std::size_t readChunk = 256 * 1024;

struct ReadEvent {
  enum class Kind { needMore, message, ping, pong, close, protocolError };
  Kind kind = Kind::needMore;
  // message: the whole data message; ping, pong: the application data;
  // close: the reason text.
  ByteBuffer payload;
  std::uint16_t closeCode = 0;  // close: the status, 1005 when the frame carried none
  // protocolError: the text that follows "websocket: " (for example
  // "bad close code 5000"); the client answers with close 1002 and this reason.
  std::string error;
};

// Reads the frames a server sends. Reassembles fragmented data messages, with
// control frames allowed between the fragments, and enforces the protocol rules
// (reserved bits, unknown opcodes, masked frames, oversized or fragmented control
// frames, continuation without a start, the close status and its UTF-8 reason).
// After a close or a protocolError event the reader returns nothing more.
// Memory grows with the bytes actually received, never with a length announced
// in a frame header.
//
// Use: prepare(), receive into the span, commit() what arrived, then call next()
// until it says needMore. Every complete frame in the received bytes is parsed;
// a data payload is copied once, into its message (a large frame's payload is
// received straight into the message instead).
class FrameReader {
 public:
  // Space to receive network bytes into, at least `minimum` bytes long.
  std::span<char> prepare(std::size_t minimum = readChunk);
  // Makes the first `received` bytes of the last prepare() part of the input.
  void commit(std::size_t received);
  // The next event found in the input so far, or needMore.
  ReadEvent next();
  // Takes back the storage of a message the caller is done with, so that the next
  // message is received into memory already grown and touched. Only storage of a
  // common size is kept.
  void recycle(ByteBuffer storage);

 private:
  ReadEvent controlEvent(Opcode op, std::string_view payload);
  ReadEvent takeMessage();
  ReadEvent fail(std::string error);

  // Received bytes not yet parsed are input_[inputStart_, inputEnd_). Left
  // uninitialized: only the pages a receive writes are ever touched.
  std::unique_ptr<char[]> input_;
  std::size_t inputSize_ = 0;
  std::size_t inputStart_ = 0;
  std::size_t inputEnd_ = 0;
  // The data message being reassembled.
  ByteBuffer message_;
  bool inMessage_ = false;
  // Between a data frame's header and the end of its payload.
  bool inPayload_ = false;
  bool finalFrame_ = false;
  std::uint64_t payloadLeft_ = 0;
  // The last prepare() handed out this much room after message_'s contents (a large
  // payload is then received in place, without passing through input_); 0 if not.
  std::size_t directRoom_ = 0;
  bool finished_ = false;
};

// A whole data message in its wire form: masked client frames, ready to be written.
class OutgoingMessage {
 public:
  OutgoingMessage() = default;
  std::string_view wire() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  // Where each frame ends in wire(), in order.
  const std::vector<std::size_t>& frameEnds() const { return frameEnds_; }
  // Gives the memory of wire()[from, upTo) back to the system, for a large message
  // whose beginning has been written; those bytes must not be read again.
  void releaseWritten(std::size_t from, std::size_t upTo);

 private:
  friend class MessageBuilder;
  struct Free {
    void operator()(char* data) const;
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::vector<std::size_t> frameEnds_;
};

// Builds a data message straight in its wire form: the payload is written into the
// room of the current frame, and each frame is masked in place when it is closed,
// while its bytes are still in cache. Frames carry at most maxFramePayload bytes;
// a writer that asks for more room than the current frame has left gets a new frame,
// so frames may be shorter. The buffer grows with what is written (never zero-filled).
class MessageBuilder {
 public:
  // `expectedPayload` sizes the buffer; more may be written.
  MessageBuilder(Opcode op, std::size_t expectedPayload);
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;

  // The free room of the current frame.
  std::span<char> room() { return {data_.get() + payloadStart() + payload_, maxFramePayload - payload_}; }
  // Counts the first `written` bytes of room() as payload.
  void commit(std::size_t written) { payload_ += written; }
  // Closes the current frame unless it is empty and opens the next; returns its room.
  std::span<char> nextFrame();
  // Copies `size` bytes of payload in, across frames as needed.
  void append(const char* data, std::size_t size);
  // Closes the last frame (with FIN) and hands the message over.
  OutgoingMessage finish() &&;

 private:
  // Each frame gets this much room for its header: 2 bytes, a 16-bit length, the key.
  static constexpr std::size_t headerRoom = 8;
  std::size_t payloadStart() const { return frameStart_ + headerRoom; }
  void closeFrame(bool fin);
  void openFrame();

  std::unique_ptr<char, OutgoingMessage::Free> data_;
  std::vector<std::size_t> frameEnds_;
  std::size_t capacity_ = 0;
  std::size_t frameStart_ = 0;  // where the current frame's header goes
  std::size_t payload_ = 0;     // payload bytes in the current frame
  Opcode opcode_;
  bool first_ = true;
};

// Appends one masked client frame to `out`. `payload` must fit the frame
// (control frames: at most 125 bytes; data frames: at most maxFramePayload)
// and must not lie inside `out`.
void appendFrame(std::string& out, Opcode op, bool fin, std::string_view payload);

// The payload of a close frame: the status in network order, then the reason.
// Status 0 gives an empty payload (a close without a status).
std::string closePayload(std::uint16_t status, std::string_view reason);

// The error text of a read ended by an accepted close:
// "websocket: close 1001 (going away): reason".
std::string closeErrorText(std::uint16_t status, std::string_view reason);

}  // namespace quorvane::ws
