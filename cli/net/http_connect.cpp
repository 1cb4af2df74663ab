#include "cli/net/http_connect.hpp"

#include <array>

#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "core/host_port.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::string base64(std::string_view data) {
  std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// Only what a host name or an address literal can hold, so nothing the service
// address carries can add lines to the request.
bool validTargetHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_' || c == ':' || c == '%';
    if (!allowed) return false;
  }
  return true;
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Reads exactly the answer's header: it peeks at what has arrived and consumes no
// more than the header, so the first bytes of the tunnelled stream (a TLS server
// may speak first) stay in the socket.
asio::awaitable<Result<std::string>> readAnswerHeader(asio::ip::tcp::socket& socket) {
  std::string header;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [peekError, peeked] =
        co_await socket.async_receive(asio::buffer(chunk), asio::socket_base::message_peek, asTuple);
    if (peekError == asio::error::eof) co_return Error{"proxy: connection closed before the CONNECT answer"};
    if (peekError) co_return Error{"proxy: reading the CONNECT answer: " + lowerFirst(peekError.message())};
    std::size_t previous = header.size();
    header.append(chunk.data(), peeked);
    auto end = connectAnswerEnd(header);
    std::size_t take = end ? *end - previous : peeked;
    header.resize(previous + take);
    auto [readError, read] = co_await asio::async_read(socket, asio::buffer(chunk.data(), take), asTuple);
    if (readError) co_return Error{"proxy: reading the CONNECT answer: " + lowerFirst(readError.message())};
    if (end) co_return header;
    if (header.size() > maxConnectAnswer) co_return Error{"proxy: CONNECT answer header too large"};
  }
}

}  // namespace

Result<std::string> connectRequest(const ProxyEndpoint& proxy, std::string_view host, std::string_view port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!validTargetHost(host)) return Error{"proxy: invalid host name for CONNECT"};
  if (!parsePort(port)) return Error{"proxy: invalid port for CONNECT"};
  const std::string authority = joinHostPort(host, port);

  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.user && proxy.password)
    request += "Proxy-Authorization: Basic " + base64(*proxy.user + ":" + *proxy.password) + "\r\n";
  request += "\r\n";
  return request;
}

std::optional<std::size_t> connectAnswerEnd(std::string_view received) {
  // The header ends at its first empty line; a bare LF line end is noticed too, so
  // that such an answer fails at once as malformed instead of waiting for more.
  for (auto lineEnd = received.find('\n'); lineEnd != std::string_view::npos;
       lineEnd = received.find('\n', lineEnd + 1)) {
    auto rest = received.substr(lineEnd + 1);
    if (rest.starts_with("\n")) return lineEnd + 2;
    if (rest.starts_with("\r\n")) return lineEnd + 3;
  }
  return std::nullopt;
}

Status parseConnectAnswer(std::string_view header) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(maxConnectAnswer + 16));
  // A CONNECT answer has no body to read, whatever its fields say.
  parser.skip(true);
  boost::beast::error_code error;
  parser.put(asio::buffer(header.data(), header.size()), error);
  if (error == http::error::need_more || (!error && !parser.is_header_done()))
    return Error{"proxy: malformed answer: incomplete header"};
  if (error) return Error{"proxy: malformed answer: " + error.message()};

  const auto& answer = parser.get();
  if (answer.result_int() == 200) return Status{};
  // Beast gives the standard phrase in place of an empty one it knows.
  std::string reason(answer.reason());
  if (reason.empty() || reason == "<unknown-status>")
    return Error{"proxy: answer status " + std::to_string(answer.result_int())};
  return Error{reason};
}

asio::awaitable<Status> openConnectTunnel(asio::ip::tcp::socket& socket, const ProxyEndpoint& proxy,
                                          std::string_view host, std::string_view port) {
  auto request = connectRequest(proxy, host, port);
  if (!request) co_return Error{request.error()};
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(*request), asTuple);
  if (writeError) co_return Error{"proxy: sending CONNECT: " + lowerFirst(writeError.message())};
  auto header = co_await readAnswerHeader(socket);
  if (!header) co_return Error{header.error()};
  co_return parseConnectAnswer(*header);
}

}  // namespace quorvane::net
