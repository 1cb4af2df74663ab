#pragma once
// Proxies named by the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, each also in
// lower case), and the handshakes that open a tunnel through them: HTTP CONNECT and
// SOCKS5. Shared by the tunnel dial and by the forwarder's redirects to other hosts.
//
// Selection rules, in order:
// - Only "ws"/"http" (HTTP_PROXY) and "wss"/"https" (HTTPS_PROXY) connections use a proxy.
// - CGI: when REQUEST_METHOD is set at all (even to an empty value), HTTP_PROXY may have
//   come from a client's "Proxy:" request header, so a non-empty HTTP_PROXY is refused for
//   plain connections, localhost included. The lower-case http_proxy can't be injected
//   that way and is not refused.
// - localhost, *.localhost, 127.0.0.0/8, ::1 (and ::ffff:127.x.y.z) always go direct.
// - NO_PROXY (else no_proxy): see noProxyMatches.
// - The upper-case variable is read first. A variable whose value is empty or can't be
//   parsed as an address counts as unset, so the lower-case one is read next.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace quorvane::net {

struct ProxyEndpoint {
  enum class Kind { http, socks5 };
  Kind kind = Kind::http;
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // defaults: 80 for http, 1080 for socks5
  std::optional<std::string> user;
  std::optional<std::string> password;  // present (possibly empty) only with a user
  std::string display;                  // the address with the password masked: user:xxxxx@host:port
};

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> processEnvironment(std::string_view name);

// The proxy the environment names for a connection to host:port made for a URL of
// `scheme` ("ws", "wss", "http" or "https"). No value when the connection goes
// direct. Fails with "proxy: unknown scheme: <scheme>" for a scheme it can't speak,
// and with a refusal when a CGI environment (REQUEST_METHOD set) names HTTP_PROXY
// for a plain connection.
Result<std::optional<ProxyEndpoint>> proxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                                              const EnvironmentLookup& lookup = processEnvironment);

// One proxy variable's value: "[scheme://][user[:password]@]host[:port][/...]", where
// a missing scheme means "http" and the user and password are percent-decoded.
// Schemes: "http", "socks5" and "socks5h" (both resolve the target's name at the proxy).
// No value when the text isn't an address; an error for any other scheme.
Result<std::optional<ProxyEndpoint>> parseProxyValue(std::string_view value);

// Whether a NO_PROXY list sends host:port direct. Entries are separated by commas,
// trimmed of spaces and compared without regard to case:
// - "*" matches every host;
// - a name matches itself and every name below it, with or without a leading "." (or
//   "*."): "example.com" and ".example.com" both match example.com and a.example.com;
// - an IPv4 or IPv6 address matches that address, a CIDR range ("10.0.0.0/8",
//   "fd00::/8") every address in it; names are never resolved to compare them;
// - "entry:port" (IPv6 as "[::1]:port") matches only that port.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// Over a TCP connection to the proxy, asks it for a tunnel to host:port. On success
// the socket carries the tunnelled stream from its first byte on; nothing of it has
// been read.
boost::asio::awaitable<Status> openProxyTunnel(boost::asio::ip::tcp::socket& socket, const ProxyEndpoint& proxy,
                                               std::string_view host, std::string_view port);

}  // namespace quorvane::net
