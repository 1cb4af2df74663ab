#include "relay/tunnel/registry.hpp"

#include <cstdio>
#include <random>

namespace quorvane::relay {
namespace {

std::uint64_t randomSeed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

}  // namespace

TunnelRegistry::TunnelRegistry() : requestIdSeed(randomSeed()) {}

bool isConnected(const TunnelRegistry& registry, std::string_view endpointId) {
  std::lock_guard held(registry.guard);
  return registry.clients.contains(endpointId);
}

std::shared_ptr<TunnelClient> clientOf(const TunnelRegistry& registry, std::string_view endpointId) {
  std::lock_guard held(registry.guard);
  auto found = registry.clients.find(endpointId);
  return found == registry.clients.end() ? nullptr : found->second;
}

bool claimEndpoint(TunnelRegistry& registry, const std::string& endpointId, const std::string& ingestId) {
  std::lock_guard held(registry.guard);
  if (!registry.clients.emplace(endpointId, nullptr).second) return false;
  registry.ingestClients[ingestId] = endpointId;
  return true;
}

void attachClient(TunnelRegistry& registry, const std::string& endpointId, std::shared_ptr<TunnelClient> client) {
  std::lock_guard held(registry.guard);
  registry.clients[endpointId] = std::move(client);
}

bool freeEndpoint(TunnelRegistry& registry, const std::string& endpointId, const std::string& ingestId,
                  const TunnelClient* client) {
  std::lock_guard held(registry.guard);
  auto mapped = registry.clients.find(endpointId);
  if (mapped == registry.clients.end() || mapped->second.get() != client) return false;
  registry.clients.erase(mapped);
  registry.ingestClients.erase(ingestId);
  return true;
}

std::vector<std::shared_ptr<TunnelClient>> connectedClients(const TunnelRegistry& registry) {
  std::lock_guard held(registry.guard);
  std::vector<std::shared_ptr<TunnelClient>> clients;
  clients.reserve(registry.clients.size());
  for (const auto& [endpointId, client] : registry.clients)
    if (client) clients.push_back(client);
  return clients;
}

std::pair<std::vector<std::string>, std::size_t> connectedEndpoints(const TunnelRegistry& registry, std::size_t limit) {
  std::lock_guard held(registry.guard);
  std::vector<std::string> listed;
  for (const auto& [endpointId, client] : registry.clients) {
    if (listed.size() == limit) break;
    listed.push_back(endpointId);
  }
  return {std::move(listed), registry.clients.size()};
}

std::optional<std::string> endpointOfIngest(const TunnelRegistry& registry, const IngestIds& ids,
                                            const std::string& ingestId) {
  {
    std::lock_guard held(registry.guard);
    if (auto connected = registry.ingestClients.find(ingestId); connected != registry.ingestClients.end())
      return connected->second;
  }
  return recentEndpoint(ids, ingestId);
}

std::string newRequestId(TunnelRegistry& registry) {
  // A per-process random part keeps identifiers from different relay runs apart; the
  // counter keeps them unique within this one.
  char text[40];
  std::snprintf(text, sizeof text, "req_%016llx%08llx", static_cast<unsigned long long>(registry.requestIdSeed),
                static_cast<unsigned long long>(++registry.requestCount));
  return text;
}

}  // namespace quorvane::relay
