/*
 * Turns the configured host into an open WebSocket: the host is split and checked, net::dial
 * supplies a connected stream, and the WebSocket built on it performs the upgrade.
 */
#include "cli/tunnel/connection.hpp"

#include <boost/asio/this_coro.hpp>

#include "cli/net/dial.hpp"
#include "cli/net/url.hpp"
#include "core/host_port.hpp"

namespace quorvane {

namespace asio = boost::asio;

namespace {

constexpr auto dialLimit = std::chrono::seconds(45);

// Rejects an empty host and any control byte, space, non-ASCII byte or URL delimiter, so "a/b" or
// "user@a" fails before anything is dialled.
bool isPlausibleHost(std::string_view host) {
  for (unsigned char c : host)
    if (c <= 0x20 || c >= 0x7F || std::string_view("/?#@\\\"").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return !host.empty();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> dialTunnel(const CommandLine& settings) {
  auto executor = co_await asio::this_coro::executor;
  // (No structured bindings of strings in coroutines: g++ 12 destroys them wrongly.)
  Result<HostPort> hostPort = splitHostPort(settings.host);
  if (!hostPort || !isPlausibleHost(hostPort->host)) co_return Error{"invalid host \"" + settings.host + "\""};
  std::string host(hostPort->host);
  std::string port(hostPort->port);
  if (port.empty()) port = settings.secure ? "443" : "80";

  // Both network steps share this deadline, so 40 seconds spent dialling leave 5 for the upgrade.
  net::Deadline deadline(executor, dialLimit);
  // Arguments of a co_await are named locals, never temporaries: g++ 12 destroys
  // temporaries in a co_await expression twice.
  net::DialTarget target{settings.secure ? "wss" : "ws", host, port};
  auto dialed = co_await net::dial(target, deadline);
  if (!dialed) co_return Error{dialed.error()};
  auto tunnel = std::make_shared<WebSocket>(std::move(dialed->stream));
  // An id such as "a b" becomes "a%20b"; a raw space would split the request line.
  std::string path = "/tunnel/" + net::encodeTargetBytes(settings.endpointId);
  // Takes the host as configured, so a port written there is kept, while a defaulted one is not
  // added.
  auto upgraded = co_await tunnel->handshake(settings.host, path, deadline);
  if (!upgraded) {
    tunnel->close();
    co_return Error{upgraded.error()};
  }
  co_return tunnel;
}

}  // namespace quorvane
