#pragma once
// What the relay counts for its operator: forwarded requests by the class of their
// status, the relay's own error answers by reason, body bytes in and out, and the
// requests waiting on a tunnel. Every event loop counts into one set of atomic counters,
// so that nothing on the request path waits for a reader of them. No label names an
// endpoint.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvane::relay {

// Why the relay answered a forwarded request itself.
enum class ErrorReason : std::size_t {
  noClient,
  clientGone,
  timeout,
  queueFull,
  memoryLimit,
  tooLarge,
  badResponse,
  shuttingDown,
  other,
};
inline constexpr std::size_t errorReasons = static_cast<std::size_t>(ErrorReason::other) + 1;

// The label of each reason, in the order above.
std::string_view reasonLabel(ErrorReason reason);

// The reason of one of the relay's own error answers, from its status and its text.
ErrorReason reasonOf(unsigned status, std::string_view error);

struct RelayMetrics {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::array<std::atomic<std::uint64_t>, 5> requestsByClass{};  // 1xx to 5xx
  std::array<std::atomic<std::uint64_t>, errorReasons> errorsByReason{};
  std::atomic<std::uint64_t> bodyBytesIn = 0;   // callers' request bodies
  std::atomic<std::uint64_t> bodyBytesOut = 0;  // answers' bodies
  std::atomic<std::int64_t> waiting = 0;        // forwarded requests waiting for their answer
};

// Counts one forwarded request's outcome.
void countForwarded(RelayMetrics& metrics, unsigned status, std::string_view error, std::uint64_t bytesIn,
                    std::uint64_t bytesOut);

}  // namespace quorvane::relay
