#include "bench/driver/frame_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::bench {

namespace asio = boost::asio;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A batch of frames is handed to one system call: at most this much payload, as a
// buffered writer flushes, and at most the buffers Asio gathers into one call.
constexpr std::size_t batchPayloadBytes = 256 * 1024;
constexpr std::size_t batchBuffers = 64;

constexpr unsigned char finalFrame = 0x80;
constexpr unsigned char textOpcode = 0x1;
constexpr unsigned char continuationOpcode = 0x0;

// A server frame's header (no mask); returns its length.
std::size_t writeHeader(std::array<unsigned char, 10>& header, bool first, bool last, std::uint64_t length) {
  header[0] = (last ? finalFrame : 0) | (first ? textOpcode : continuationOpcode);
  if (length < 126) {
    header[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<unsigned char>(length >> 8);
    header[3] = static_cast<unsigned char>(length);
    return 4;
  }
  header[1] = 127;
  for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  return 10;
}

}  // namespace

FrameWriter::FrameWriter(asio::ip::tcp::socket& socket, std::size_t frameBytes)
    : socket_(socket), frameBytes_(frameBytes) {
  // A batch holds fewer headers than buffers; reserved once, headers_ never moves
  // while buffers_ point into it.
  headers_.reserve(batchBuffers);
  buffers_.reserve(batchBuffers);
}

asio::awaitable<boost::system::error_code> FrameWriter::writeText(std::span<const std::string_view> pieces) {
  std::size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  std::size_t frameSize = frameBytes_ > 0 ? frameBytes_ : total;

  std::size_t piece = 0, offset = 0;  // where the next payload byte comes from
  std::size_t framed = 0;             // payload bytes already placed in frames
  std::size_t frameLeft = 0;          // payload bytes the current frame still needs
  bool started = false;
  for (;;) {
    headers_.clear();
    buffers_.clear();
    std::size_t payload = 0;
    while (buffers_.size() + 2 <= batchBuffers && payload < batchPayloadBytes) {
      if (frameLeft == 0) {
        if (started && framed == total) break;
        std::size_t length = std::min(frameSize, total - framed);
        auto& header = headers_.emplace_back();
        std::size_t headerBytes = writeHeader(header, !started, framed + length == total, length);
        buffers_.emplace_back(header.data(), headerBytes);
        started = true;
        frameLeft = length;
        if (length == 0) continue;
      }
      while (offset == pieces[piece].size()) {
        ++piece;
        offset = 0;
      }
      std::size_t n = std::min({frameLeft, pieces[piece].size() - offset, batchPayloadBytes - payload});
      buffers_.emplace_back(pieces[piece].data() + offset, n);
      offset += n;
      frameLeft -= n;
      framed += n;
      payload += n;
    }
    if (buffers_.empty()) co_return boost::system::error_code();
    boost::system::error_code failed = co_await writeBatch();
    if (failed) co_return failed;
  }
}

asio::awaitable<boost::system::error_code> FrameWriter::writeBatch() {
  std::size_t first = 0;
  while (first < buffers_.size()) {
    std::span<const asio::const_buffer> rest(buffers_.data() + first, buffers_.size() - first);
    auto written = co_await socket_.async_write_some(rest, asTuple);
    if (std::get<0>(written)) co_return std::get<0>(written);
    for (std::size_t n = std::get<1>(written); n > 0;) {
      std::size_t size = buffers_[first].size();
      if (n < size) {
        buffers_[first] += n;
        break;
      }
      n -= size;
      ++first;
    }
  }
  co_return boost::system::error_code();
}

}  // namespace quorvane::bench
