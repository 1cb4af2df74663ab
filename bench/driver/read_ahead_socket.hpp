#pragma once
// The service side's socket, read ahead in large pieces. The websocket stream reads a
// frame header with a little of its payload, then the rest of the payload: two
// receives and as many waits per frame of a few kilobytes, far more than a service
// that reads its socket in large pieces spends on the client's replies.
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quorvane::bench {

class ReadAheadSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  explicit ReadAheadSocket(boost::asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), data_(new char[capacity]) {}

  executor_type get_executor() { return socket_.get_executor(); }
  // The name the websocket stream and Beast's layer helpers look for.
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }  // NOLINT(readability-identifier-naming)

  // Hands out what is already read ahead (the completion is posted, never run inside
  // the call: a long message would otherwise nest one call per frame), or reads the
  // next piece first.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t received = 0) mutable {
          if (!started) {
            started = true;
            if (start_ == end_) {
              socket_.async_read_some(boost::asio::buffer(data_.get(), capacity), std::move(self));
            } else {
              boost::asio::post(socket_.get_executor(),
                                boost::asio::append(std::move(self), error_code{}, std::size_t{0}));
            }
            return;
          }
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          if (start_ == end_) {  // the piece just read
            start_ = 0;
            end_ = received;
          }
          const std::size_t copied =
              boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.get() + start_, end_ - start_));
          start_ += copied;
          self.complete(error_code{}, copied);
        },
        token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t capacity = 256 * 1024;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<char[]> data_;
  std::size_t start_ = 0;  // the bytes read ahead are data_[start_, end_)
  std::size_t end_ = 0;
};

// The websocket stream's closing handshake ends the TCP connection underneath.
inline void teardown(boost::beast::role_type role, ReadAheadSocket& socket, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, ReadAheadSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quorvane::bench
