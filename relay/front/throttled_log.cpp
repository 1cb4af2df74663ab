#include "relay/front/throttled_log.hpp"

#include <string>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::relay {
namespace {

constexpr auto logInterval = std::chrono::seconds(1);

}  // namespace

void logThrottled(ThrottledLog& log, std::string_view message) {
  std::lock_guard held(log.guard);
  ++log.unlogged;
  auto now = std::chrono::steady_clock::now();
  if (now - log.lastLogged < logInterval) return;
  std::string line(message);
  if (log.unlogged > 1) line += " (" + std::to_string(log.unlogged) + " times since the last report)";
  logEvent(line);
  log.lastLogged = now;
  log.unlogged = 0;
}

}  // namespace quorvane::relay
