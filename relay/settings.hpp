#pragma once
// The relay's command line: where to listen, its timing knobs and its memory bounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/log.hpp"
#include "relay/front/address_range.hpp"
#include "relay/state/history.hpp"

namespace quorvane::relay {

// The most event loops the relay runs.
constexpr unsigned threadsMaximum = 256;

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

struct Settings {
  // The owner's side: the inspector, its API and the clients' tunnels.
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address_v4("127.0.0.1"), 8080};
  std::string listenText = "127.0.0.1:8080";
  // The callers' side: requests to /<ingest-id>/..., forwarded and nothing else. Its
  // own origin, so that no page a local server returns can script the inspector.
  // By default the listen address with the next port.
  boost::asio::ip::tcp::endpoint ingestListen{boost::asio::ip::make_address_v4("127.0.0.1"), 8081};
  std::string ingestListenText = "127.0.0.1:8081";
  // How long an HTTP caller waits for its client's response before getting 504.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(60);
  // How often every client gets {"type":"ping"}.
  std::chrono::milliseconds pingInterval = std::chrono::seconds(30);
  // How long a caller may take to send a request head once it has begun one.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
  // How long a client may go without taking any of a message before it is dropped.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(30);
  // Bodies, tunnel messages and clients' answers in flight, all endpoints together.
  std::uint64_t memoryLimit = 1024 * mebibyte;
  // The largest body a caller may send (413 beyond it).
  std::uint64_t bodyLimit = 1024 * mebibyte;
  // The largest message a client may send (its caller gets 502 beyond it).
  std::uint64_t messageLimit = 1024 * mebibyte;
  // Messages waiting to be written to one client (503 for new callers beyond it).
  std::uint64_t queueLimit = 256 * mebibyte;
  // Request heads being read, all connections together (503 beyond it).
  std::uint64_t headerMemory = 64 * mebibyte;
  HistoryLimits history;
  // Whether a caller gets the local server's redirects as they are (the client's
  // browser follows them and keeps the cookies set on the way), where the client can
  // pass them on; otherwise the client follows them itself.
  bool passRedirects = true;
  // Whether GET / lists the connected endpoints. By default only when not exposed.
  bool listEndpoints = true;
  // Event loops, one thread each.
  unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  // The origin owners use for the inspector ("https://tunnel.example.test"), when it is
  // not the relay's own.
  std::optional<std::string> publicUrl;
  // The origin callers send to ("https://hooks.example.test"), when it is not the
  // ingest listener's own.
  std::optional<std::string> ingestPublicUrl;
  // The relay key, from which ingest ids are derived; none: ingest id = endpoint id.
  std::string keyFile;
  // Strangers may reach the relay: a public URL is set or a listener is not on
  // loopback. Such a relay needs a key (or --plain-ids yes) and long client ids.
  bool exposed = false;
  // An exposed relay without a key, asked for on purpose: ingest id = endpoint id.
  bool plainIds = false;
  // PEM files of the certificate chain and its key: both set, and every connection is
  // TLS (https and wss), or neither.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Log lines as UTC text or as one JSON object each.
  LogStyle logStyle = LogStyle::utcText;
  // Front proxies whose X-Forwarded-For names the caller in the log; nothing else
  // depends on it.
  std::vector<AddressRange> trustedProxies;
};

// Parses the arguments after the program name. Returns the settings, or the exit
// status to end with after the usage text or an error has been printed (0 for help,
// 2 for a bad argument).
std::variant<Settings, int> parseSettings(const std::vector<std::string>& args);

}  // namespace quorvane::relay
