#pragma once
// Log lines that can come in floods (failed accepts when descriptors run out, failed
// TLS handshakes from scanners or plain-HTTP callers): at most one a second is written,
// and it says how many happened since the last one written.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace quorvane::relay {

struct ThrottledLog {
  std::mutex guard;  // the event loops share one log of each kind
  std::chrono::steady_clock::time_point lastLogged{};
  std::size_t unlogged = 0;
};

// Logs `message` (with control bytes escaped) unless a line went out less than a second ago.
void logThrottled(ThrottledLog& log, std::string_view message);

}  // namespace quorvane::relay
