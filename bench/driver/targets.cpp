/*
 * Judges a scenario's runs against fixed bounds. checkTargets() picks the bounds by scenario name,
 * gathers values either as tunnel-to-other ratios or from the client's own measurements, and
 * passes them to atLeast() or atMost(), which produce the text and the verdict together. A target
 * whose values are all missing counts as missed with "no measurement". Renaming a scenario
 * therefore silently changes what it is judged by.
 */
#include "bench/driver/targets.hpp"

#include <algorithm>
#include <cstdio>

#include "bench/driver/relay_targets.hpp"
#include "bench/driver/spread.hpp"

namespace quorvane::bench {

namespace {

// A core this busy has no room left: requests are not waiting anywhere but on it.
constexpr double saturatedCore = 0.90;

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

double requestRate(const RunResult& r) { return r.requestsPerSecond(); }
double bodyRate(const RunResult& r) { return r.mibPerSecond(); }
double duration(const RunResult& r) { return r.seconds; }

// Keeps tunnel runs that did not fail and have a client CPU figure. The helpers below that
// dereference clientCpuSeconds rely on this filter and must not be called on other runs.
std::vector<double> clientFigure(const ScenarioResults& results, double (*figure)(const RunResult&)) {
  std::vector<double> values;
  for (const auto& run : results.tunnel)
    if (run.clientCpuSeconds && run.failure.empty()) values.push_back(figure(run));
  return values;
}

// For example, 0.6 s of client CPU over 50,000 answers is 12 µs per request.
double microsecondsPerRequest(const RunResult& r) {
  return r.answered ? *r.clientCpuSeconds * 1e6 / static_cast<double>(r.answered) : 0;
}
double millisecondsPerMiB(const RunResult& r) { return r.bodyMiB > 0 ? *r.clientCpuSeconds * 1e3 / r.bodyMiB : 0; }
double peakRss(const RunResult& r) { return r.clientPeakRssMiB.value_or(0); }
double clientBusy(const RunResult& r) { return r.seconds > 0 ? *r.clientCpuSeconds / r.seconds : 0; }
double rss(const RunResult& r) { return r.clientRssMiB.value_or(0); }

// `scale` affects the printed text only; the bound is compared with the unscaled median. A median
// of 0.72 with scale 100 prints as 72% and meets a bound of 0.70.
TargetCheck atLeast(std::string target, const std::vector<double>& values, double bound, const char* pattern,
                    double scale = 1) {
  Spread s = spreadOf(values);
  if (s.empty) return {std::move(target), "no measurement", false};
  return {std::move(target), format(pattern, s.median * scale) + " (median)", s.median >= bound};
}

// With `worst` the highest run is judged instead of the median: peaks of 180, 185 and 200 MiB miss
// a bound of 192, although their median of 185 would meet it.
TargetCheck atMost(std::string target, const std::vector<double>& values, double bound, const char* pattern,
                   bool worst = false) {
  Spread s = spreadOf(values);
  if (s.empty) return {std::move(target), "no measurement", false};
  double value = worst ? s.max : s.median;
  return {std::move(target), format(pattern, value) + (worst ? " (highest)" : " (median)"), value <= bound};
}

}  // namespace

// Divides run i of `over` by run i of `under`; surplus runs on the longer side are ignored. A pair
// is dropped whole when either run failed or the divisor is not positive, so the remaining pairs
// still match by index.
std::vector<double> pairedRatios(const std::vector<RunResult>& over, const std::vector<RunResult>& under,
                                 double (*figure)(const RunResult&)) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < over.size() && i < under.size(); ++i) {
    double top = figure(over[i]);
    double bottom = figure(under[i]);
    if (bottom > 0 && over[i].failure.empty() && under[i].failure.empty()) ratios.push_back(top / bottom);
  }
  return ratios;
}

// Tunnel over direct, so for rates a higher ratio is better and for times a lower one: 6 s against
// 2 s gives 3.
std::vector<double> pairedRatios(const ScenarioResults& results, double (*figure)(const RunResult&)) {
  return pairedRatios(results.tunnel, results.direct, figure);
}

// Adds up the tunnel and direct runs; those of an independent tool do not count against the
// target.
TargetCheck faultCheck(const ScenarioResults& results) {
  std::size_t faults = 0;
  for (const auto* runs : {&results.tunnel, &results.direct})
    for (const auto& run : *runs) faults += run.lost + run.duplicated + run.wrong;
  return {"no lost, duplicated or wrong reply", std::to_string(faults) + " faulty", faults == 0};
}

std::vector<TargetCheck> checkTargets(const ScenarioResults& results) {
  if (results.s.throughRelay) return relayTargets(results);
  std::vector<TargetCheck> checks;
  const std::string& name = results.s.name;
  if (name == "small") {
    // Where the share is not reached, the client's own core must be the limit, not a wait.
    TargetCheck share = atLeast("≥ 70% of direct req/s, or the client's core saturated",
                                pairedRatios(results, requestRate), 0.70, "%.0f%%", 100);
    // The second way to meet this target applies only when the ratio fell short. A tunnel at 60%
    // of direct still passes if the client used 0.93 of a core by the median, and the text then
    // shows both numbers.
    if (Spread busy = spreadOf(clientFigure(results, clientBusy)); !share.met && !busy.empty) {
      share.measured += format(", client core %.0f%% busy (median)", busy.median * 100);
      share.met = busy.median >= saturatedCore;
    }
    checks.push_back(std::move(share));
    checks.push_back(
        atMost("≤ 15 µs client CPU per request", clientFigure(results, microsecondsPerRequest), 15, "%.1f µs"));
  } else if (name.starts_with("echo-1MiB")) {
    checks.push_back(atLeast("≥ 35% of direct MiB/s", pairedRatios(results, bodyRate), 0.35, "%.0f%%", 100));
    checks.push_back(atMost("≤ 2.5 ms client CPU per MiB", clientFigure(results, millisecondsPerMiB), 2.5, "%.2f ms"));
  } else if (name == "big") {
    checks.push_back(atMost("≤ 3x direct time", pairedRatios(results, duration), 3, "%.2fx"));
    checks.push_back(atMost("client peak RSS ≤ 192 MiB", clientFigure(results, peakRss), 192, "%.1f MiB", true));
  } else if (name == "fanout-1MiB") {
    std::size_t answered = 0, expected = 0;
    for (const auto& run : results.tunnel) {
      // Wrong replies are taken off the answered ones. The subtraction is capped because the
      // counts are unsigned: 5 answered and 7 wrong give 0 instead of wrapping to a huge number.
      answered += run.answered - std::min(run.answered, run.wrong);
      expected += run.requests;
    }
    // The target names the requests of one run, while the measured text sums the runs, so 2,000
    // requests in three runs read as "of 6000". Without tunnel runs `expected` is 0 and the target
    // is missed.
    checks.push_back({"all " + std::to_string(results.s.requests) + " answered correctly",
                      std::to_string(answered) + " of " + std::to_string(expected) + " over all runs",
                      expected > 0 && answered == expected});
    // Compared with the independent runs, not the direct ones, so without them this target reads
    // "no measurement" and is missed.
    checks.push_back(
        atMost("completion ≤ 2x curl's", pairedRatios(results.tunnel, results.independent, duration), 2, "%.2fx"));
  } else if (name == "fanout") {
    // Counts every answer, right or wrong; wrong ones show up in the fault check at the end.
    std::size_t answered = 0, expected = 0;
    for (const auto& run : results.tunnel) {
      answered += run.answered;
      expected += run.requests;
    }
    checks.push_back({"all " + std::to_string(results.s.requests) + " answered",
                      std::to_string(answered) + " of " + std::to_string(expected) + " over all runs",
                      expected > 0 && answered == expected});
    checks.push_back(atMost("completion ≤ 1.2x direct", pairedRatios(results, duration), 1.2, "%.2fx"));
    checks.push_back(atMost("client peak RSS ≤ 80 MiB", clientFigure(results, peakRss), 80, "%.1f MiB", true));
  } else if (name == "idle") {
    checks.push_back(atMost("idle RSS ≤ 4 MiB", clientFigure(results, rss), 4, "%.2f MiB", true));
  }
  // Added for each scenario that does not go through the relay, and the only check for names
  // without a branch above, such as "upload-1MiB".
  checks.push_back(faultCheck(results));
  return checks;
}

}  // namespace quorvane::bench
