#pragma once
// The relay's TLS side, when it serves https and wss: the certificate and key, loaded
// and checked at start, and the handshake that opens each connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/result.hpp"
#include "relay/front/throttled_log.hpp"
#include "relay/state/budget.hpp"

namespace quorvane::relay {

struct Connections;
struct Settings;
class RelayStream;

struct TlsServer {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  ThrottledLog failures;                            // handshakes that failed
  std::atomic<std::uint64_t> failedHandshakes = 0;  // failed, ran out of time, or refused
};

// A server context with the certificate chain in `certFile` and the private key in
// `keyFile` (both PEM; one file may hold both), TLS 1.2 or later. The error names the
// flag, the file and what is wrong with it: it can't be read, holds no certificate or
// no key (a key that needs a passphrase is refused), or the key is not the
// certificate's.
Result<std::unique_ptr<TlsServer>> loadTls(const std::string& certFile, const std::string& keyFile);

// The TLS handshake of a new connection, within the header timeout. Its memory counts
// against the header memory as a request head's does: with none left it is refused at
// once. When it fails or runs out of time, the failure is logged (at most once a
// second, and not while the relay shuts down) and the connection closed; plain HTTP
// gets a plain 400 first.
boost::asio::awaitable<Status> acceptTls(TlsServer& tls, const Settings& settings, Connections& connections,
                                         MemoryBudget& headerBytes, RelayStream& stream);

// Ends a TLS connection in order: close_notify, then the peer's within a short bound.
boost::asio::awaitable<void> closeTls(RelayStream& stream);

}  // namespace quorvane::relay
