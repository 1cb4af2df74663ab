#pragma once
// Proxies named by the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, each also in
// lower case), and the handshakes that open a tunnel through them: HTTP CONNECT and
// SOCKS5. Shared by the tunnel dial and by the forwarder's redirects to other hosts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/result.hpp"

namespace quorvane::net {

struct proxyEndpoint {
  enum class kind { http, socks5 };
  kind Kind = kind::http;
  std::string Host;                     // without brackets for IPv6 literals
  std::string Port;                     // defaults: 80 for http, 1080 for socks5
  std::optional<std::string> User;
  std::optional<std::string> Password;  // present (possibly empty) only with a user
  std::string Display;                  // the address with the password masked: user:xxxxx@host:port
};

using environmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> processEnvironment(std::string_view name);

// The proxy the environment names for a connection to host:port made for a URL of
// `scheme` ("ws", "wss", "http" or "https"). No value when the connection goes
// direct. Fails with "proxy: unknown scheme: <scheme>" for a scheme it can't speak,
// and with a refusal when a CGI environment (REQUEST_METHOD set) names HTTP_PROXY
// for a plain connection.
Result<std::optional<proxyEndpoint>> proxyFor(std::string_view scheme, std::string_view host,
                                              std::string_view port,
                                              const environmentLookup& lookup = processEnvironment);

struct Done {};

// Over a TCP connection to the proxy, asks it for a tunnel to host:port.
boost::asio::awaitable<Result<Done>> openProxyTunnel(boost::asio::ip::tcp::socket& socket,
                                                     const proxyEndpoint& proxy,
                                                     std::string_view host, std::string_view port);

}  // namespace quorvane::net
