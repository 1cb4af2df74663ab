#include "relay/state/metrics.hpp"

namespace quorvane::relay {

std::string_view reasonLabel(ErrorReason reason) {
  static constexpr std::string_view labels[errorReasons] = {"no_client",    "client_gone",   "timeout",
                                                            "queue_full",   "memory_limit",  "too_large",
                                                            "bad_response", "shutting_down", "other"};
  return labels[static_cast<std::size_t>(reason)];
}

ErrorReason reasonOf(unsigned status, std::string_view error) {
  auto says = [&](std::string_view text) { return error.find(text) != std::string_view::npos; };
  if (says("shutting down")) return ErrorReason::shuttingDown;
  if (status == 504) return ErrorReason::timeout;
  if (status == 413) return ErrorReason::tooLarge;
  if (says("not keeping up")) return ErrorReason::queueFull;
  if (says("memory")) return ErrorReason::memoryLimit;
  if (says("no client connected")) return ErrorReason::noClient;
  if (says("disconnect")) return ErrorReason::clientGone;
  if (says("response from the client")) return ErrorReason::badResponse;
  return ErrorReason::other;
}

void countForwarded(RelayMetrics& metrics, unsigned status, std::string_view error, std::uint64_t bytesIn,
                    std::uint64_t bytesOut) {
  if (status >= 100 && status < 600) ++metrics.requestsByClass[status / 100 - 1];
  if (!error.empty()) ++metrics.errorsByReason[static_cast<std::size_t>(reasonOf(status, error))];
  metrics.bodyBytesIn += bytesIn;
  metrics.bodyBytesOut += bytesOut;
}

}  // namespace quorvane::relay
