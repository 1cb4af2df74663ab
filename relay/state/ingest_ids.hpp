#pragma once
// The two names of an endpoint. Its id is the owner's secret: the client connects with
// it and the inspector is reached by it. Callers get its ingest id, which lets them
// send requests and nothing else: an HMAC-SHA-256 of the id under the relay's key,
// so that it stays the same across restarts and reveals nothing of the id. Without a
// key (a relay on loopback) the ingest id is the id itself.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"

namespace quorvane::relay {

// The key file's bounds: 32 random bytes or more (a longer file is hashed whole).
constexpr std::size_t relayKeyMinimum = 32;
constexpr std::size_t relayKeyMaximum = 4096;

struct IngestIds {
  std::optional<std::string> key;
  // Endpoints seen lately (a client connected, the owner looked), by ingest id, so that
  // a request to an endpoint whose client is away is still stored in its history. Every
  // event loop uses them: `guard` is held while they are read or changed.
  mutable std::mutex guard;
  std::unordered_map<std::string, std::string> recent;
  std::deque<std::string> recentOrder;  // oldest first
};

// How many endpoints `recent` holds; the oldest give way.
constexpr std::size_t recentEndpoints = 4096;

// The longest endpoint id a client may connect with, so that nothing built from ids
// (pages, logs, the recent endpoints) grows with what a peer sends.
constexpr std::size_t endpointIdMaximum = 256;

// Reads the relay key: a regular file of relayKeyMinimum to relayKeyMaximum bytes that
// only its owner may read or write. The error names the file, never its content.
Result<std::string> loadRelayKey(const std::string& path);

// The ingest id of `endpointId`: 26 characters of lower-case base32 (130 bits) under
// a key, the id itself without one.
std::string ingestIdOf(const IngestIds& ids, std::string_view endpointId);

// ingestIdOf, remembering the endpoint among the recent ones (an id no client may
// connect with is not remembered).
std::string rememberEndpoint(IngestIds& ids, const std::string& endpointId);

// A fresh random endpoint id: 22 characters of A-Z, a-z, 0-9, '-' and '_' (132 bits).
std::string newEndpointId();

// The endpoint of a recent ingest id, if it is known.
std::optional<std::string> recentEndpoint(const IngestIds& ids, const std::string& ingestId);

}  // namespace quorvane::relay
