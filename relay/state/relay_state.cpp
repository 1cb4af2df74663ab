/*
 * Builds error replies and request identifiers, and ends the wait of HTTP callers. answerCall ends
 * one wait and failCalls those of one client or of all; both take the call out of pending before
 * they fill answer and cancel wake, so a second reply to the same identifier finds nothing.
 */
#include "relay/state/relay_state.hpp"

#include <cstdio>
#include <random>

#include "core/json.hpp"

namespace quorvane::relay {

Reply errorReply(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  json::appendString(body, message);
  body += "}\n";
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body), nullptr, std::string(message), nullptr};
}

std::string newRequestId(RelayState& state) {
  if (state.requestIdSeed == 0)
    state.requestIdSeed = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  // A per-process random part keeps identifiers from different relay runs apart; the
  // counter keeps them unique within this one.
  char text[40];
  // Even a counter of 16 digits fits: 4 + 16 + 16 characters and the terminator are 37 bytes.
  std::snprintf(text, sizeof text, "req_%016llx%08llx", static_cast<unsigned long long>(state.requestIdSeed),
                static_cast<unsigned long long>(++state.requestCount));
  return text;
}

bool answerCall(RelayState& state, const TunnelClient& from, const std::string& requestId, Reply answer) {
  auto found = state.pending.find(requestId);
  if (found == state.pending.end() || found->second->client != &from) return false;
  // Holds the call alive once its map entry is erased.
  auto call = found->second;
  state.pending.erase(found);
  call->answer = std::move(answer);
  call->wake.cancel();
  return true;
}

void failCalls(RelayState& state, const TunnelClient* client, const Reply& answer) {
  for (auto it = state.pending.begin(); it != state.pending.end();) {
    if (client != nullptr && it->second->client != client) {
      ++it;
      continue;
    }
    auto call = it->second;
    it = state.pending.erase(it);
    call->answer = answer;
    call->wake.cancel();
  }
}

}  // namespace quorvane::relay
