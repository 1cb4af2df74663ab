/*
 * Judges the relay scenarios' results against fixed bounds. relayTargets picks the checks by
 * scenario name and closes with the fault check, which is all that an unlisted name gets. The
 * helpers reduce the runs to a median for speed and CPU cost and to the worst run for memory, then
 * return the target's text, the measured text and whether it was met. A figure that no run
 * supplied counts as not met.
 */
#include "bench/driver/relay_targets.hpp"

#include <cstdio>
#include <optional>

#include "bench/driver/spread.hpp"

namespace quorvane::bench {

namespace {

// Text beyond 95 characters is cut off, but the result is still terminated.
std::string format(const char* pattern, double value) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string format(const char* pattern, double first, double second) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, first, second);
  return text;
}

// These are plain functions because shareOfDirect takes a function pointer.
double requestRate(const RunResult& r) { return r.requestsPerSecond(); }
double bodyRate(const RunResult& r) { return r.mibPerSecond(); }
double duration(const RunResult& r) { return r.seconds; }

// Medians over the runs through the relay of a figure both processes have.
struct CostPair {
  Spread relay;
  Spread client;
};

// A run counts only if it did not fail and has both CPU figures, so the two medians rest on the
// same runs. The relay's 1.2 s over 40,000 answers becomes 30 µs per request.
CostPair costs(const ScenarioResults& results, bool perMiB) {
  std::vector<double> relay, client;
  for (const auto& run : results.tunnel) {
    double units = perMiB ? run.bodyMiB : static_cast<double>(run.answered);
    if (!run.failure.empty() || units <= 0 || !run.relayCpuSeconds || !run.clientCpuSeconds) continue;
    double scale = perMiB ? 1e3 : 1e6;
    relay.push_back(*run.relayCpuSeconds * scale / units);
    client.push_back(*run.clientCpuSeconds * scale / units);
  }
  return {spreadOf(relay), spreadOf(client)};
}

// Ratios of 0.45, 0.55 and 0.6 have a median of 0.55, which meets a bound of 0.5 although one run
// fell below it.
TargetCheck shareOfDirect(const ScenarioResults& results, double (*figure)(const RunResult&), double bound) {
  Spread s = spreadOf(pairedRatios(results, figure));
  std::string target = "≥ " + format("%.2f", bound) + " of direct";
  if (s.empty) return {target, "no measurement", false};
  return {target, format("%.3f (median)", s.median), s.median >= bound};
}

// The bound moves with the client's own cost: at a factor of 1.5 and a client median of 40 µs, the
// relay may use up to 60 µs. A factor of 1 is left out of the text.
TargetCheck relayCost(const ScenarioResults& results, bool perMiB, double factor) {
  CostPair c = costs(results, perMiB);
  const char* unit = perMiB ? "ms/MiB" : "µs/request";
  std::string target =
      std::string("relay CPU ≤ ") + (factor == 1 ? "" : format("%.1fx ", factor)) + "client's (" + unit + ")";
  // costs adds to both lists together, so testing one for emptiness covers the client's as well.
  if (c.relay.empty) return {target, "no measurement", false};
  return {target,
          format(perMiB ? "relay %.2f, client %.2f" : "relay %.0f, client %.0f", c.relay.median, c.client.median),
          c.relay.median <= factor * c.client.median};
}

// The highest peak decides, so a single run over the bound misses the target. A body of 100 MiB
// allows 300 MiB.
TargetCheck bigMemory(const ScenarioResults& results) {
  double highest = 0;
  bool measured = false;
  for (const auto& run : results.tunnel)
    if (run.relayPeakRssMiB) {
      highest = std::max(highest, *run.relayPeakRssMiB);
      measured = true;
    }
  double bodyMiB = static_cast<double>(results.s.bodyBytes) / (1024.0 * 1024.0);
  std::string target = "relay peak RSS ≤ 3x the body (" + format("%.0f", 3 * bodyMiB) + " MiB)";
  if (!measured) return {target, "no measurement", false};
  return {target, format("%.0f MiB (highest)", highest), highest <= 3 * bodyMiB};
}

TargetCheck idlePerTunnel(const ScenarioResults& results) {
  std::vector<double> perTunnel;
  // A run counts only with both memory samples and at least one tunnel, which also keeps the
  // division off zero.
  for (const auto& run : results.tunnel)
    if (run.relayRssMiB && run.relayStartRssMiB && run.tunnels > 0)
      perTunnel.push_back((*run.relayRssMiB - *run.relayStartRssMiB) * 1024 / static_cast<double>(run.tunnels));
  Spread s = spreadOf(perTunnel);
  if (s.empty) return {"idle relay RSS ≤ 16 KiB per tunnel", "no measurement", false};
  // Judged by the worst run, not by the median.
  return {"idle relay RSS ≤ 16 KiB per tunnel", format("%.1f KiB (highest)", s.max), s.max <= 16};
}

}  // namespace

std::vector<TargetCheck> relayTargets(const ScenarioResults& results) {
  std::vector<TargetCheck> checks;
  const std::string& name = results.s.name;
  if (name == "relay-small") {
    checks.push_back(shareOfDirect(results, requestRate, 0.5));
    checks.push_back(relayCost(results, false, 1.5));
  } else if (name == "relay-echo-1MiB") {
    checks.push_back(shareOfDirect(results, bodyRate, 0.35));
    checks.push_back(relayCost(results, true, 1));
  } else if (name == "relay-big") {
    Spread s = spreadOf(pairedRatios(results, duration));
    // With no ratios the median would mean nothing, so an empty spread is ruled out before the
    // comparison.
    checks.push_back({"≤ 3x direct time", s.empty ? "no measurement" : format("%.2fx (median)", s.median),
                      !s.empty && s.median <= 3});
    checks.push_back(bigMemory(results));
  } else if (name == "relay-tunnels") {
    checks.push_back(idlePerTunnel(results));
    // The totals run over all runs: two runs wanting 1,000 tunnels each need 2,000 connected and
    // 2,000 right answers.
    std::size_t connected = 0, wanted = 0, right = 0;
    for (const auto& run : results.tunnel) {
      connected += run.tunnels;
      wanted += run.tunnelsWanted;
      // The min keeps this unsigned difference from wrapping should `wrong` ever exceed
      // `answered`.
      right += run.answered - std::min(run.answered, run.wrong);
    }
    // Without the test on `wanted`, a scenario with no runs would pass as 0 == 0.
    checks.push_back(
        {"every tunnel in and answered right",
         format("%.0f connected, %.0f answered right", static_cast<double>(connected), static_cast<double>(right)) +
             " of " + std::to_string(wanted),
         wanted > 0 && connected == wanted && right == wanted});
  }
  checks.push_back(faultCheck(results));
  return checks;
}

}  // namespace quorvane::bench
