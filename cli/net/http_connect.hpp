#pragma once
// The HTTP CONNECT handshake with an http proxy: one request, one answer header, and
// from then on the socket is the tunnel.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/net/proxy.hpp"
#include "core/result.hpp"

namespace quorvane::net {

// Answers longer than this are refused rather than buffered without end.
inline constexpr std::size_t maxConnectAnswer = 64 * 1024;

// "CONNECT host:port HTTP/1.1", the same Host, and Basic Proxy-Authorization when the
// proxy address has a password part (even an empty one).
Result<std::string> connectRequest(const ProxyEndpoint& proxy, std::string_view host, std::string_view port);

// Where the answer's header ends in what has been received (just past its empty
// line), if it has ended.
std::optional<std::size_t> connectAnswerEnd(std::string_view received);

// Succeeds for status 200. Any other status fails with its reason phrase (the
// standard one when the proxy sent none); a header that isn't HTTP fails with
// "proxy: malformed answer: ...".
Status parseConnectAnswer(std::string_view header);

boost::asio::awaitable<Status> openConnectTunnel(boost::asio::ip::tcp::socket& socket, const ProxyEndpoint& proxy,
                                                 std::string_view host, std::string_view port);

}  // namespace quorvane::net
