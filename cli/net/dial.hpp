#pragma once
// Opening connections: TCP to the host (through the proxy the environment names
// for it), then TLS when the address is secure. Shared by the tunnel dial and the
// forwarder's HTTP client.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cli/net/deadline.hpp"
#include "cli/net/proxy.hpp"
#include "cli/net/stream.hpp"
#include "core/result.hpp"

namespace quorvane::net {

struct DialTarget {
  std::string scheme;  // "ws", "wss", "http" or "https"
  std::string host;    // a name or an address literal, without brackets
  std::string port;
};

bool isSecureScheme(std::string_view scheme);

// The process's TLS settings: the system trust store (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured) and peer verification, with deliberately no way to turn it off.
// Made on first use, so a run that never speaks TLS never starts OpenSSL.
const std::shared_ptr<asio::ssl::context>& tlsContext();

struct Connection {
  Stream stream;
  // Set when the stream leads to an HTTP proxy that forwards plain-http requests
  // itself (absolute-form request targets) instead of a tunnel to the host.
  std::optional<ProxyEndpoint> forwardingProxy;
};

// Connects to the target. `deadline` bounds every step; when it has run out the
// error says so.
asio::awaitable<Result<Connection>> dial(const DialTarget& target, Deadline& deadline);

// TCP to the first endpoint of host:port that accepts. "localhost" means ::1 and
// 127.0.0.1 without a lookup.
asio::awaitable<Result<tcp::socket>> connectTcp(std::string_view host, std::string_view port, Deadline& deadline);

// A connection that can't be opened for want of descriptors waits for one to free up
// (within its deadline). The handler runs first: the HTTP client closes its idle
// connections then, whose descriptors would otherwise never come free.
void setDescriptorShortageHandler(std::function<void()> handler);
// Whether a connection is waiting for a descriptor right now.
bool waitingForDescriptors();

// TLS client handshake with SNI and host name verification (host without its port).
asio::awaitable<Result<Stream>> startTls(tcp::socket socket, const std::string& host, Deadline& deadline);

}  // namespace quorvane::net
