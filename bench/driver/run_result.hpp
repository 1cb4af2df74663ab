#pragma once
// What one run of a scenario measured, in either mode, and the bookkeeping of the
// replies it received.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::bench {

// direct: the driver's own load; independent: the same load from wrk or curl.
enum class RunMode { tunnel, direct, independent };

struct RunResult {
  RunMode mode = RunMode::tunnel;
  std::string failure;  // why the run could not be carried out as planned; "" when it was
  std::size_t requests = 0;
  std::size_t answered = 0;
  std::size_t lost = 0;        // no reply by the end
  std::size_t duplicated = 0;  // a second reply for the same request
  std::size_t wrong = 0;       // wrong status or body, or an unknown request identifier
  std::string firstWrong;      // what the first wrong reply looked like
  double seconds = 0;          // from the first request sent to the last reply received
  double bodyMiB = 0;          // answer bodies received, one direction
  double p50Ms = 0;
  double p99Ms = 0;
  // The client's figures (tunnel mode only).
  std::optional<double> clientCpuSeconds;
  std::optional<double> clientPeakRssMiB;
  std::optional<double> clientRssMiB;
  std::string clientEnd;  // how the client ended when it did not exit cleanly
  // The client's system calls during the load, most frequent first (--syscalls).
  std::vector<std::pair<std::string, std::uint64_t>> clientSyscalls;
  // The relay's figures (relay scenarios, through the relay only).
  std::optional<double> relayCpuSeconds;
  std::optional<double> relayPeakRssMiB;
  std::optional<double> relayRssMiB;       // relay-tunnels: with every tunnel in, idle
  std::optional<double> relayStartRssMiB;  // relay-tunnels: before the first tunnel
  std::size_t tunnels = 0;                 // relay-tunnels: tunnels connected at once
  std::size_t tunnelsWanted = 0;
  std::string relayEnd;       // how the relay ended when it did not exit cleanly
  double toolCpuSeconds = 0;  // wrk or curl (relay scenarios)
  // The load side on its own core.
  double driverCpuSeconds = 0;
  double serverCpuSeconds = 0;
  // Everything else on the machine (other users of the cores) during the run.
  double otherCpuSeconds = 0;

  double requestsPerSecond() const { return seconds > 0 ? answered / seconds : 0; }
  double mibPerSecond() const { return seconds > 0 ? bodyMiB / seconds : 0; }
};

// Counts replies by request index and keeps their latencies.
class ReplyTally {
 public:
  explicit ReplyTally(std::size_t requests);

  void sent(std::size_t index);
  // For a request whose Clock started earlier, e.g. with the connection it waited for.
  void sent(std::size_t index, std::chrono::steady_clock::time_point at);
  bool wasSent(std::size_t index) const { return index < sentAt_.size() && sentAt_[index] != Clock::time_point(); }
  // Returns false for a duplicate (which is counted).
  bool answered(std::size_t index, bool correct, std::size_t bodyBytes, const std::string& whatWasWrong);
  void unknown(const std::string& what);

  std::size_t outstanding() const { return sentCount_ - answeredCount_; }
  std::size_t answeredCount() const { return answeredCount_; }
  bool complete() const { return answeredCount_ == sentAt_.size(); }

  // Fills the reply counts, body volume and latency percentiles of `result`.
  void fill(RunResult& result) const;

 private:
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> sentAt_;
  std::vector<std::uint8_t> replies_;
  std::vector<double> latencyMs_;
  std::size_t sentCount_ = 0;
  std::size_t answeredCount_ = 0;
  std::size_t duplicated_ = 0;
  std::size_t wrong_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::string firstWrong_;
};

}  // namespace quorvane::bench
