#include "relay/front/connections.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvane::relay {
namespace {

// How many of the connections that have waited longest are closed at a time.
constexpr std::size_t idleClosedPerRefusal = 8;

}  // namespace

void closeLongestIdle(Connections& connections) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, RelayStream*>> idle;
  for (const auto& [stream, since] : connections.idle) idle.emplace_back(since, stream);
  std::size_t count = std::min(idle.size(), idleClosedPerRefusal);
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end());
  for (std::size_t i = 0; i < count; ++i) idle[i].second->close();
}

void closeIdle(Connections& connections) {
  auto idle = connections.idle;  // closing may change the map
  for (auto& [stream, since] : idle) stream->close();
}

}  // namespace quorvane::relay
