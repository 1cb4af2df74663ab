#include "relay/tunnel/registry.hpp"

#include <cstdio>
#include <random>

namespace quorvane::relay {

bool isConnected(const TunnelRegistry& registry, std::string_view endpointId) {
  return registry.clients.contains(endpointId);
}

std::optional<std::string> endpointOfIngest(const TunnelRegistry& registry, const IngestIds& ids,
                                            const std::string& ingestId) {
  if (auto connected = registry.ingestClients.find(ingestId); connected != registry.ingestClients.end())
    return connected->second;
  return recentEndpoint(ids, ingestId);
}

std::string newRequestId(TunnelRegistry& registry) {
  if (registry.requestIdSeed == 0)
    registry.requestIdSeed = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  // A per-process random part keeps identifiers from different relay runs apart; the
  // counter keeps them unique within this one.
  char text[40];
  std::snprintf(text, sizeof text, "req_%016llx%08llx", static_cast<unsigned long long>(registry.requestIdSeed),
                static_cast<unsigned long long>(++registry.requestCount));
  return text;
}

bool answerCall(TunnelRegistry& registry, const TunnelClient& from, const std::string& requestId, Reply answer) {
  auto found = registry.pending.find(requestId);
  if (found == registry.pending.end() || found->second->client != &from) return false;
  auto call = found->second;
  registry.pending.erase(found);
  call->answer = std::move(answer);
  call->wake.cancel();
  return true;
}

void failCalls(TunnelRegistry& registry, const TunnelClient* client, const Reply& answer) {
  for (auto it = registry.pending.begin(); it != registry.pending.end();) {
    if (client != nullptr && it->second->client != client) {
      ++it;
      continue;
    }
    auto call = it->second;
    it = registry.pending.erase(it);
    call->answer = answer;
    call->wake.cancel();
  }
}

}  // namespace quorvane::relay
