#pragma once
// The composition root: everything the relay keeps while it runs, owned by main and
// handed out piece by piece. Each piece belongs to the room that uses it: the tunnel
// registry to tunnel/, the history and the live subscribers to the inspector, the
// memory budgets here, the connections to front/. The relay runs one event loop per
// thread: a loop's connections are its own; what the loops share guards itself (a lock
// or an atomic count) and is named so.
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "relay/front/connections.hpp"
#include "relay/front/tls_server.hpp"
#include "relay/inspector/event_stream.hpp"
#include "relay/settings.hpp"
#include "relay/state/budget.hpp"
#include "relay/state/history.hpp"
#include "relay/state/ingest_ids.hpp"
#include "relay/state/metrics.hpp"
#include "relay/tunnel/registry.hpp"

namespace quorvane::relay {

// One event loop, run by one thread, and the connections it serves.
struct EventLoop {
  boost::asio::io_context io{1};
  Connections connections;
};

struct RelayState {
  explicit RelayState(Settings given) : settings(std::move(given)) {
    bodies.limit = settings.memoryLimit;
    headerBytes.limit = settings.headerMemory;
    history.limits = settings.history;
    events.events.limit = bodies.limit / eventShareOfMemory;
    for (unsigned i = 0; i < settings.threads; ++i) loops.push_back(std::make_unique<EventLoop>());
  }
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  TunnelSide tunnelSide() { return TunnelSide{settings, tunnels, bodies, ingestIds}; }

  const Settings settings;
  std::unique_ptr<TlsServer> tls;  // when every connection is TLS (https and wss)
  MemoryBudget bodies;             // bodies and tunnel messages in flight
  MemoryBudget headerBytes;        // request heads being read
  IngestIds ingestIds;             // the key, and the endpoints seen lately
  TunnelRegistry tunnels;
  RequestHistory history;
  EventHub events{bodies};  // the inspector's live subscribers
  RelayMetrics metrics;
  std::vector<std::unique_ptr<EventLoop>> loops;
};

}  // namespace quorvane::relay
