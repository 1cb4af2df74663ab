#pragma once
// The connection under a client's WebSocket session: the relay's stream, with the end
// of the connection announced and bounded. The WebSocket layer ends the connection
// after a close it sent or answered, and after a protocol error of the client's; then
// it waits for the client's end of the connection, after a protocol error without any
// bound. Here the session hears at once that the tunnel is going, and a client that
// keeps its side open is cut off after the close bound.
#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>

#include "relay/front/relay_stream.hpp"

namespace quorvane::relay {

class ClosingStream {
 public:
  using executor_type = RelayStream::executor_type;

  ClosingStream(RelayStream stream, std::chrono::steady_clock::duration closeBound)
      : stream_(std::move(stream)), closeBound_(closeBound), closeTimer_(stream_.get_executor()) {}

  // Called once, when the WebSocket layer starts to end the connection.
  void onClosing(std::function<void()> hook) { closing_ = std::move(hook); }

  // Whether the client kept its end open past the close bound and was cut off.
  bool cutOff() const { return cutOff_; }

  RelayStream& next_layer() { return stream_; }
  const RelayStream& next_layer() const { return stream_; }
  executor_type get_executor() noexcept { return stream_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

  friend void teardown(boost::beast::role_type role, ClosingStream& stream, boost::system::error_code& error) {
    stream.announceClosing();
    teardown(role, stream.stream_, error);
  }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ClosingStream& stream, Handler&& handler) {
    stream.announceClosing();
    stream.closeTimer_.expires_after(stream.closeBound_);
    stream.closeTimer_.async_wait([&stream](boost::system::error_code error) {
      if (error) return;
      stream.cutOff_ = true;
      stream.stream_.close();
    });
    async_teardown(role, stream.stream_,
                   [&stream, done = std::decay_t<Handler>(std::forward<Handler>(handler))](
                       boost::system::error_code error) mutable {
                     stream.closeTimer_.cancel();
                     // Cut off, the connection has ended as it should have: the WebSocket
                     // layer then reports why it was closed rather than the cut.
                     if (stream.cutOff_) error = {};
                     std::move(done)(error);
                   });
  }

 private:
  void announceClosing() {
    if (auto hook = std::exchange(closing_, nullptr)) hook();
  }

  RelayStream stream_;
  std::chrono::steady_clock::duration closeBound_;
  boost::asio::steady_timer closeTimer_;
  std::function<void()> closing_;
  bool cutOff_ = false;
};

}  // namespace quorvane::relay
