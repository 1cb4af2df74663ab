#pragma once
// The tunnel side's bookkeeping: the connected client of each endpoint, the HTTP
// callers waiting for a client's response, and the identifiers of the requests sent.
// Everything runs on one io_context thread, so this is plain data without locks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/front/reply.hpp"
#include "relay/settings.hpp"
#include "relay/state/budget.hpp"
#include "relay/state/ingest_ids.hpp"

namespace quorvane::relay {

class TunnelClient;

// An HTTP caller waiting for the response to its request. The caller sleeps on
// `wake`; whoever fills `answer` cancels the timer to wake it.
struct PendingCall {
  explicit PendingCall(const boost::asio::any_io_executor& executor) : wake(executor) {}
  const TunnelClient* client = nullptr;
  boost::asio::steady_timer wake;
  std::optional<Reply> answer;
};

struct TunnelRegistry {
  std::map<std::string, std::shared_ptr<TunnelClient>, std::less<>> clients;
  // The endpoint id of each connected client, by its ingest id.
  std::unordered_map<std::string, std::string> ingestClients;
  std::unordered_map<std::string, std::shared_ptr<PendingCall>> pending;
  bool closing = false;  // the relay shuts down: nothing more goes through a tunnel
  std::uint64_t requestCount = 0;
  std::uint64_t requestIdSeed = 0;
};

// What the tunnel's sessions and the requests sent through them share: the relay's
// settings, the registry, and the memory budget for bodies and messages in flight.
struct TunnelSide {
  const Settings& settings;
  TunnelRegistry& registry;
  MemoryBudget& bodies;
  IngestIds& ingestIds;
};

bool isConnected(const TunnelRegistry& registry, std::string_view endpointId);

// The endpoint a caller's ingest id names: the connected client's, or one seen lately
// (whose client is away); none for an ingest id the relay does not know.
std::optional<std::string> endpointOfIngest(const TunnelRegistry& registry, const IngestIds& ids,
                                            const std::string& ingestId);

// A request identifier that no other request of this process has had.
std::string newRequestId(TunnelRegistry& registry);

// Hands `answer` to the caller waiting on `requestId`, if `from` is the client that
// request was sent to. Returns false for unknown identifiers (late or foreign replies).
bool answerCall(TunnelRegistry& registry, const TunnelClient& from, const std::string& requestId, Reply answer);

// Answers every caller waiting on `client` (or on any client, when null).
void failCalls(TunnelRegistry& registry, const TunnelClient* client, const Reply& answer);

}  // namespace quorvane::relay
