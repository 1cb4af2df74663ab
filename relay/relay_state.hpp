#pragma once
// The composition root: everything the relay keeps while it runs, owned by main and
// handed out piece by piece. Each piece belongs to the room that uses it: the tunnel
// registry to tunnel/, the history and the live subscribers to the inspector, the
// memory budgets here, the connection count to front/.
#include <memory>

#include "relay/front/connections.hpp"
#include "relay/front/tls_server.hpp"
#include "relay/inspector/event_stream.hpp"
#include "relay/settings.hpp"
#include "relay/state/budget.hpp"
#include "relay/state/history.hpp"
#include "relay/state/ingest_ids.hpp"
#include "relay/tunnel/registry.hpp"

namespace quorvane::relay {

struct RelayState {
  explicit RelayState(Settings given) : settings(std::move(given)) {
    bodies.limit = settings.memoryLimit;
    headerBytes.limit = settings.headerMemory;
    history.limits = settings.history;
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
  Connections connections;
};

}  // namespace quorvane::relay
