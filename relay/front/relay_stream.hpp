#pragma once
// One connection to the relay: plain TCP, or TLS over TCP when the relay serves https
// and wss. The HTTP side, the idle-connection map and the WebSocket tunnel all hold this
// one type; only accepting a connection knows which kind it is. It offers what those
// used of beast::tcp_stream, under the same names, so code written for that reads the
// same: reads and writes, timeouts and closing act on the TCP connection below TLS.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quorvane::relay {

class RelayStream {
 public:
  using PlainStream = boost::beast::tcp_stream;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = PlainStream::executor_type;

  explicit RelayStream(boost::asio::ip::tcp::socket socket)
      : stream_(std::in_place_type<PlainStream>, std::move(socket)) {}
  // TLS with `context`, which must outlive the stream. The handshake is still to come.
  RelayStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
      : stream_(std::in_place_type<TlsStream>, std::move(socket), context) {}

  // Whether the caller speaks TLS to the relay: its pages' URLs are then https and wss.
  bool secure() const { return std::holds_alternative<TlsStream>(stream_); }

  // The TCP connection (below TLS, if any): its timeouts, its socket.
  PlainStream& tcp() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
    return std::get<PlainStream>(stream_);
  }
  const PlainStream& tcp() const {
    if (const auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
    return std::get<PlainStream>(stream_);
  }

  executor_type get_executor() noexcept { return tcp().get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }
  const boost::asio::ip::tcp::socket& socket() const { return tcp().socket(); }
  // A timeout covers every read and write until it is set again, the TLS handshake too;
  // when it runs out the connection is closed.
  void expires_after(std::chrono::steady_clock::duration limit) { tcp().expires_after(limit); }
  void expires_never() { tcp().expires_never(); }
  // Closes the TCP connection at once (no TLS close_notify): outstanding operations end.
  void close() { tcp().close(); }

  // The server side of the TLS handshake. Only for a secure stream.
  template <class Token>
  auto async_handshake(Token&& token) {
    return std::get<TlsStream>(stream_).async_handshake(boost::asio::ssl::stream_base::server,
                                                        std::forward<Token>(token));
  }

  // Sends TLS's close_notify and waits for the peer's. Only for a secure stream.
  template <class Token>
  auto shutdownTls(Token&& token) {
    return std::get<TlsStream>(stream_).async_shutdown(std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (auto* tls = std::get_if<TlsStream>(&stream_))
            tls->async_read_some(buffers, std::move(handler));
          else
            std::get<PlainStream>(stream_).async_read_some(buffers, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (auto* tls = std::get_if<TlsStream>(&stream_))
            tls->async_write_some(buffers, std::move(handler));
          else
            std::get<PlainStream>(stream_).async_write_some(buffers, std::move(handler));
        },
        token, buffers);
  }

  // Where the connection comes from, as ADDRESS:PORT ([ADDRESS]:PORT for IPv6).
  std::string peer() const;

  // How a WebSocket session over this stream ends its connection: TLS sends its
  // close_notify first. Found by argument-dependent lookup.
  friend void teardown(boost::beast::role_type role, RelayStream& stream, boost::system::error_code& error) {
    if (auto* tls = std::get_if<TlsStream>(&stream.stream_)) {
      using boost::beast::teardown;
      teardown(role, *tls, error);
    } else {
      using boost::beast::websocket::teardown;
      teardown(role, std::get<PlainStream>(stream.stream_), error);
    }
  }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, RelayStream& stream, Handler&& handler) {
    if (auto* tls = std::get_if<TlsStream>(&stream.stream_)) {
      using boost::beast::async_teardown;
      async_teardown(role, *tls, std::forward<Handler>(handler));
    } else {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, std::get<PlainStream>(stream.stream_), std::forward<Handler>(handler));
    }
  }

  // How the WebSocket session closes the connection on a timeout.
  friend void beast_close_socket(RelayStream& stream) { stream.close(); }

 private:
  std::variant<PlainStream, TlsStream> stream_;
};

}  // namespace quorvane::relay
