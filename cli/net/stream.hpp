#pragma once
// A connection that is either plain TCP or TLS over TCP, so that the tunnel and the
// HTTP client can treat both alike.
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorvane::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;

inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Writes everything, handing the socket as much as it will take per call. asio's own
// transfer_all offers 64 KiB at a time, so a body of a megabyte costs sixteen calls.
inline std::size_t inLargePieces(const error_code& ec, std::size_t) { return ec ? 0 : std::size_t{1} << 30; }

class Stream {
 public:
  explicit Stream(tcp::socket socket) : stream_(std::move(socket)) {}
  // The TLS state lives on the heap: most connections (every local one) are plain,
  // and a large fan-out holds thousands of them at once.
  Stream(TlsStream tls, std::shared_ptr<asio::ssl::context> context)
      : stream_(std::make_unique<TlsStream>(std::move(tls))), tlsContext_(std::move(context)) {}

  template <class MutableBuffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> readSome(const MutableBuffers& buffers) {
    if (auto* tls = std::get_if<TlsPointer>(&stream_)) co_return co_await (*tls)->async_read_some(buffers, asTuple);
    co_return co_await std::get<tcp::socket>(stream_).async_read_some(buffers, asTuple);
  }

  template <class ConstBuffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> writeAll(const ConstBuffers& buffers) {
    if (auto* tls = std::get_if<TlsPointer>(&stream_)) co_return co_await asio::async_write(**tls, buffers, asTuple);
    co_return co_await asio::async_write(std::get<tcp::socket>(stream_), buffers, inLargePieces, asTuple);
  }

  template <class ConstBuffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> writeSome(const ConstBuffers& buffers) {
    if (auto* tls = std::get_if<TlsPointer>(&stream_)) co_return co_await (*tls)->async_write_some(buffers, asTuple);
    co_return co_await std::get<tcp::socket>(stream_).async_write_some(buffers, asTuple);
  }

  // Calls f with the plain socket or the TLS stream, for algorithms (Beast's HTTP
  // reader and writer) that take any stream.
  template <class F>
  decltype(auto) visit(F&& f) {
    if (auto* tls = std::get_if<TlsPointer>(&stream_)) return f(**tls);
    return f(std::get<tcp::socket>(stream_));
  }

  bool secure() const { return std::holds_alternative<TlsPointer>(stream_); }

  tcp::socket& socket() {
    if (auto* tls = std::get_if<TlsPointer>(&stream_)) return (*tls)->next_layer();
    return std::get<tcp::socket>(stream_);
  }
  // Ends the connection at once; pending operations complete with an error.
  void close() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  using TlsPointer = std::unique_ptr<TlsStream>;
  std::variant<tcp::socket, TlsPointer> stream_;
  std::shared_ptr<asio::ssl::context> tlsContext_;  // outlives the TLS stream that uses it
};

// Lower-case text of a system or library error, for error messages.
std::string describe(const error_code& ec);

}  // namespace quorvane::net
