#pragma once
// The tunnel side's bookkeeping: the connected client of each endpoint, shared by every
// event loop. A client's session runs on the loop that accepted its connection; what
// waits for its answers lives in the client itself, on that loop. The map of clients
// is the one thing the loops share here, behind a lock held only to look up, claim or
// free an endpoint.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/front/reply.hpp"
#include "relay/settings.hpp"
#include "relay/state/budget.hpp"
#include "relay/state/ingest_ids.hpp"

namespace quorvane::relay {

class TunnelClient;

// An HTTP caller waiting for the response to its request. The caller sleeps on
// `wake`; whoever fills `answer` cancels the timer to wake it. Both happen on the
// client's event loop.
struct PendingCall {
  explicit PendingCall(const boost::asio::any_io_executor& executor) : wake(executor) {}
  boost::asio::steady_timer wake;
  std::optional<Reply> answer;
  TunnelExtensions extensions;  // those its request went out with
};

struct TunnelRegistry {
  TunnelRegistry();

  mutable std::mutex guard;  // over `clients` and `ingestClients`
  std::map<std::string, std::shared_ptr<TunnelClient>, std::less<>> clients;
  // The endpoint id of each connected client, by its ingest id.
  std::unordered_map<std::string, std::string> ingestClients;
  std::atomic<bool> closing = false;  // the relay shuts down: nothing more goes through a tunnel
  std::atomic<std::uint64_t> requestCount = 0;
  const std::uint64_t requestIdSeed;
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

// The connected client of the endpoint, or null.
std::shared_ptr<TunnelClient> clientOf(const TunnelRegistry& registry, std::string_view endpointId);

// Takes the endpoint for a client about to be made, unless another client holds it. The
// check and the claim are one step: two clients arriving on two loops at once can't both
// win. Until attachClient, the endpoint counts as connected, and requests find no client.
bool claimEndpoint(TunnelRegistry& registry, const std::string& endpointId, const std::string& ingestId);
void attachClient(TunnelRegistry& registry, const std::string& endpointId, std::shared_ptr<TunnelClient> client);

// Frees the endpoint if `client` holds it (null: a claim without a client). Returns
// whether it did.
bool freeEndpoint(TunnelRegistry& registry, const std::string& endpointId, const std::string& ingestId,
                  const TunnelClient* client);

// Every connected client, at this moment.
std::vector<std::shared_ptr<TunnelClient>> connectedClients(const TunnelRegistry& registry);

// Up to `limit` connected endpoint ids in order, and how many there are in all.
std::pair<std::vector<std::string>, std::size_t> connectedEndpoints(const TunnelRegistry& registry, std::size_t limit);

// The endpoint a caller's ingest id names: the connected client's, or one seen lately
// (whose client is away); none for an ingest id the relay does not know.
std::optional<std::string> endpointOfIngest(const TunnelRegistry& registry, const IngestIds& ids,
                                            const std::string& ingestId);

// A request identifier that no other request of this process has had.
std::string newRequestId(TunnelRegistry& registry);

}  // namespace quorvane::relay
