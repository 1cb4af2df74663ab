#pragma once
// The tunnel service's messages written straight on the TCP socket as server frames
// (RFC 6455, unmasked), the way a buffered service writer sends them: many frames
// per system call, the payload gathered from the caller's pieces instead of copied
// into one string per message.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorvane::bench {

class FrameWriter {
 public:
  // Frames carry `frameBytes` payload bytes each (the last one fewer); 0 sends each
  // message as one frame.
  FrameWriter(boost::asio::ip::tcp::socket& socket, std::size_t frameBytes);

  // Writes one text message: `pieces` joined. Returns once all of it is written or
  // the write failed. Nothing else may write on the socket meanwhile.
  boost::asio::awaitable<boost::system::error_code> writeText(std::span<const std::string_view> pieces);

 private:
  using Header = std::array<unsigned char, 10>;

  boost::asio::awaitable<boost::system::error_code> writeBatch();

  boost::asio::ip::tcp::socket& socket_;
  std::size_t frameBytes_;
  // One system call's worth of frames; the buffers point into headers_ and the pieces.
  std::vector<Header> headers_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace quorvane::bench
