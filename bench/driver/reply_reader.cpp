/*
 * Reads the client's masked websocket frames straight from the TCP socket and joins them into
 * whole messages. next() drives the work: parse() consumes buffered bytes and reports a Step, on
 * which next() returns a message, has answerControl() reply, reads more from the socket or gives
 * up. The position within a frame and message is kept in members, so input may be split at any
 * byte. The returned text is a view into message_, so it holds only until next() is called again.
 */
#include "bench/driver/reply_reader.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorvane::bench {

namespace asio = boost::asio;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t inputBytes = 256 * 1024;
// Beyond any reply the benchmark asks for; a larger announced length is a fault.
constexpr std::uint64_t largestMessage = std::uint64_t(1) << 40;

// Opcodes as they stand on the wire; bit 0x8 marks a control frame, which parse() tests.
constexpr unsigned char opContinuation = 0x0;
constexpr unsigned char opText = 0x1;
constexpr unsigned char opBinary = 0x2;
constexpr unsigned char opClose = 0x8;
constexpr unsigned char opPing = 0x9;
constexpr unsigned char opPong = 0xA;

// Copies `size` bytes from `from` to `to`, unmasking them with `key` starting at key
// byte `offset`: eight bytes at a time with the key repeated twice, rotated to match.
void unmaskCopy(char* to, const char* from, std::size_t size, const unsigned char (&key)[4], std::size_t offset) {
  unsigned char pattern[8];
  // With offset 3 the pattern is key bytes 3,0,1,2,3,0,1,2. Eight is a multiple of the key length,
  // so the same word fits every step and the tail.
  for (std::size_t i = 0; i < 8; ++i) pattern[i] = key[(offset + i) % 4];
  std::uint64_t wide = 0;
  std::memcpy(&wide, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, from + i, 8);
    word ^= wide;
    std::memcpy(to + i, &word, 8);
  }
  for (; i < size; ++i) to[i] = static_cast<char>(from[i] ^ pattern[i % 8]);
}

}  // namespace

ReplyReader::ReplyReader(asio::ip::tcp::socket& socket, std::size_t expectedMessage)
    : socket_(socket), input_(new char[inputBytes]) {
  growMessage(expectedMessage);
}

// At least doubles the buffer, so a message of many fragments is not copied for each one: from 100
// bytes, a need of 120 gives 200 and a need of 500 gives 500.
void ReplyReader::growMessage(std::size_t needed) {
  if (needed <= messageCapacity_) return;
  const std::size_t capacity = std::max(needed, 2 * messageCapacity_);
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (messageSize_ > 0) std::memcpy(grown.get(), message_.get(), messageSize_);
  message_ = std::move(grown);
  messageCapacity_ = capacity;
}

// Works through the buffered input until it has something to report. A header or control frame is
// consumed only once it is complete, so after Step::more parsing starts again at its first byte;
// data payload is consumed as it comes.
ReplyReader::Step ReplyReader::parse() {
  for (;;) {
    const auto* in = reinterpret_cast<const unsigned char*>(input_.get()) + inputStart_;
    const std::size_t available = inputEnd_ - inputStart_;
    if (inPayload_) {
      // The input may already hold the next frame, so no more than this payload's rest is taken.
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(available, payloadLeft_));
      unmaskCopy(message_.get() + messageSize_, reinterpret_cast<const char*>(in), piece, key_, keyOffset_);
      messageSize_ += piece;
      // If a piece of 10 bytes ends here, the next one starts at key byte 2.
      keyOffset_ = (keyOffset_ + piece) % 4;
      payloadLeft_ -= piece;
      inputStart_ += piece;
      // An empty payload passes straight through, so an empty final frame still completes its
      // message.
      if (payloadLeft_ > 0) return Step::more;
      inPayload_ = false;
      if (finalFrame_) {
        inMessage_ = false;
        return Step::message;
      }
      continue;
    }
    if (available < 2) return Step::more;
    const bool fin = (in[0] & 0x80) != 0;
    const unsigned char opcode = in[0] & 0x0F;
    if ((in[0] & 0x70) != 0) return fail("a frame with reserved bits set");
    if ((in[1] & 0x80) == 0) return fail("an unmasked client frame");
    // Values up to 125 are the length itself; 126 means two more bytes and 127 eight, high byte
    // first. After 126, the bytes 0x10 0x00 give 4096.
    std::uint64_t length = in[1] & 0x7F;
    std::size_t header = 2;
    if (length == 126) header = 4;
    if (length == 127) header = 10;
    if (available < header + 4) return Step::more;
    if (length == 126) length = (std::uint64_t(in[2]) << 8) | in[3];
    if (length == 127) {
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | in[i];
    }
    std::memcpy(key_, in + header, 4);
    header += 4;
    if ((opcode & 0x8) != 0) {
      if (length > 125 || !fin) return fail("a control frame too long or fragmented");
      if (available < header + length) return Step::more;
      controlOpcode_ = opcode;
      controlPayload_.resize(static_cast<std::size_t>(length));
      unmaskCopy(controlPayload_.data(), reinterpret_cast<const char*>(in + header), controlPayload_.size(), key_, 0);
      // Message state is left alone, since a control frame may come between the fragments of a
      // message.
      inputStart_ += header + static_cast<std::size_t>(length);
      return Step::control;
    }
    // A continuation needs an open message; a text or binary frame needs that none is open.
    const bool outOfOrder =
        opcode == opContinuation ? !inMessage_ : (inMessage_ || (opcode != opText && opcode != opBinary));
    if (outOfOrder) return fail("a data frame out of order (opcode " + std::to_string(opcode) + ")");
    if (opcode != opContinuation) {
      inMessage_ = true;
      // Reset here and not at the end of a message, because next() still needs the size for its
      // view.
      messageSize_ = 0;
    }
    // Subtracting avoids the wrap-around that adding a 64-bit length from the wire could cause.
    if (length > largestMessage - messageSize_) return fail("a message beyond 1 TiB");
    // Makes room for the whole frame now, so the payload copy above needs no bounds check.
    growMessage(messageSize_ + static_cast<std::size_t>(length));
    inputStart_ += header;
    inPayload_ = true;
    finalFrame_ = fin;
    payloadLeft_ = length;
    keyOffset_ = 0;
  }
}

// Returns an empty string when reading can go on, otherwise the reason why it ends.
asio::awaitable<std::string> ReplyReader::answerControl() {
  if (controlOpcode_ == opPong) co_return "";
  if (controlOpcode_ != opPing && controlOpcode_ != opClose)
    co_return "a control frame with opcode " + std::to_string(controlOpcode_);
  // A server frame is not masked. A close is answered with its status only.
  std::string answer;
  const std::string_view payload =
      controlOpcode_ == opClose ? std::string_view(controlPayload_).substr(0, 2) : std::string_view(controlPayload_);
  answer += static_cast<char>(0x80 | (controlOpcode_ == opPing ? opPong : opClose));
  // A control payload is at most 125 bytes, so the length fits in one byte with the mask bit
  // clear.
  answer += static_cast<char>(payload.size());
  answer += payload;
  auto [error, written] = co_await asio::async_write(socket_, asio::buffer(answer), asTuple);
  (void)written;
  if (error) co_return "answering a control frame: " + error.message();
  if (controlOpcode_ == opClose) co_return "closed by the client";
  co_return "";
}

asio::awaitable<ReplyReader::Read> ReplyReader::next() {
  for (;;) {
    switch (parse()) {
      case Step::message: co_return Read{std::string_view(message_.get(), messageSize_), ""};
      case Step::fault: co_return Read{{}, "protocol fault: " + fault_};
      case Step::control: {
        std::string ended = co_await answerControl();
        if (!ended.empty()) co_return Read{{}, ended};
        // Parses again before reading, as further frames may already be buffered.
        continue;
      }
      case Step::more: break;
    }
    // Keep the unparsed rest (less than a frame header, or a control frame) at the front.
    if (inputStart_ > 0) {
      std::memmove(input_.get(), input_.get() + inputStart_, inputEnd_ - inputStart_);
      inputEnd_ -= inputStart_;
      inputStart_ = 0;
    }
    // There is always room here: what is left unparsed is under 139 bytes, the longest header plus
    // a full control payload.
    auto [error, received] =
        co_await socket_.async_read_some(asio::buffer(input_.get() + inputEnd_, inputBytes - inputEnd_), asTuple);
    if (error) co_return Read{{}, error.message()};
    inputEnd_ += received;
  }
}

}  // namespace quorvane::bench
