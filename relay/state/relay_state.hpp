#pragma once
// The relay's shared state: the connected client of each endpoint, the HTTP callers
// waiting for a response, and each endpoint's recent requests. Everything runs on one
// io_context thread, so the state is plain data without locks.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/front/relay_stream.hpp"
#include "relay/front/tls_server.hpp"
#include "relay/inspector/event_stream.hpp"
#include "relay/settings.hpp"
#include "relay/state/budget.hpp"
#include "relay/state/history.hpp"

namespace quorvane::relay {

class TunnelClient;

// What one HTTP caller gets back: its client's response or the relay's own error.
struct Reply {
  unsigned status = 502;
  FieldList headers;
  std::string body;
  // The body's share of the memory budget, held until the caller has it.
  std::shared_ptr<BudgetShare> held;
  // Why the relay answered itself; empty for the client's response.
  std::string error;
  // When set, the body instead of `body`: bytes the answer shares with a stored exchange.
  std::shared_ptr<const std::string> sharedBody;
};

// A JSON error reply: {"error":"<message>"} with content-type application/json.
Reply errorReply(unsigned status, std::string_view message);

// An HTTP caller waiting for the response to its request. The caller sleeps on
// `wake`; whoever fills `answer` cancels the timer to wake it.
struct PendingCall {
  explicit PendingCall(const boost::asio::any_io_executor& executor) : wake(executor) {}
  const TunnelClient* client = nullptr;
  boost::asio::steady_timer wake;
  std::optional<Reply> answer;
};

struct RelayState {
  Settings config;
  std::unique_ptr<TlsServer> tls;  // when every connection is TLS (https and wss)
  std::map<std::string, std::shared_ptr<TunnelClient>, std::less<>> clients;
  std::unordered_map<std::string, std::shared_ptr<PendingCall>> pending;
  RequestHistory history;
  EventHub events;           // the inspector's live subscribers
  MemoryBudget bodies;       // bodies and tunnel messages in flight
  MemoryBudget headerBytes;  // request heads being read
  // HTTP connections waiting for their next request, with the time they began to
  // wait; shutdown closes them, and so does a lack of descriptors, oldest first.
  std::map<RelayStream*, std::chrono::steady_clock::time_point> idleConnections;
  std::size_t openConnections = 0;  // caller connections, tunnels included
  bool shuttingDown = false;
  std::uint64_t requestCount = 0;
  std::uint64_t requestIdSeed = 0;
};

// A request identifier that no other request of this process has had.
std::string newRequestId(RelayState& state);

// Hands `answer` to the caller waiting on `requestId`, if `from` is the client that
// request was sent to. Returns false for unknown identifiers (late or foreign replies).
bool answerCall(RelayState& state, const TunnelClient& from, const std::string& requestId, Reply answer);

// Answers every caller waiting on `client` (or on any client, when null).
void failCalls(RelayState& state, const TunnelClient* client, const Reply& answer);

}  // namespace quorvane::relay
