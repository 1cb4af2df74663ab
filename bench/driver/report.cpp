/*
 * Turns finished runs into text: a block of rows per scenario, a closing summary, and one progress
 * line per run. A figure travels as a small function from a run to an optional number; over()
 * collects the values that exist, spreadOf() reduces them to median and range, and describe()
 * writes the cell, with "-" where no run had a value. Relay scenarios leave printScenario early
 * for their own table. Targets are not stored anywhere: printScenario and printSummary both work
 * them out from the same results through checkTargets.
 */
#include "bench/driver/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "bench/driver/relay_report.hpp"
#include "bench/driver/run_notes.hpp"
#include "bench/driver/spread.hpp"
#include "bench/driver/table_text.hpp"

namespace quorvane::bench {

namespace {

using Figure = std::function<std::optional<double>(const RunResult&)>;

// A run for which `f` gives no value is left out rather than counted as zero, so with three runs
// of which one measured nothing the median is that of the other two. With no value left the Spread
// stays empty and prints as "-".
Spread over(const std::vector<RunResult>& runs, const Figure& f) {
  std::vector<double> values;
  for (const auto& run : runs)
    if (auto value = f(run)) values.push_back(*value);
  return spreadOf(values);
}

// An empty `independent` means the table has no third column, and `direct` then ends the line
// without padding. The widths count characters, and pad() adds one space even to text that is too
// long, so neighbouring cells do not run together.
void row(std::ostream& out, const std::string& name, const std::string& tunnel, const std::string& direct,
         const std::string& independent = "") {
  out << "  " << pad(name, 24) << pad(tunnel, 30) << (independent.empty() ? direct : pad(direct, 30) + independent)
      << "\n";
}

// The third cell depends on whether independent runs exist, not on whether they have this figure:
// with such runs but no values it shows "-", which keeps the column in place under its heading.
void figureRow(std::ostream& out, const ScenarioResults& results, const std::string& name, const Figure& f) {
  row(out, name, describe(over(results.tunnel, f)), describe(over(results.direct, f)),
      results.independent.empty() ? "" : describe(over(results.independent, f)));
}

const char* toolName(const Scenario& s) { return s.answer == AnswerKind::large ? "curl" : "wrk"; }

// Relay scenarios know two names only, so there whatever is not a tunnel run is called "direct".
const char* modeName(const Scenario& s, RunMode mode) {
  if (s.throughRelay) return mode == RunMode::tunnel ? "relay" : "direct";
  return mode == RunMode::tunnel ? "tunnel" : mode == RunMode::direct ? "direct" : toolName(s);
}

// The driver's direct figure is the ceiling the targets are judged against; an
// independent tool's figure beside it keeps it honest.
void ceilingCheck(std::ostream& out, const ScenarioResults& results) {
  if (results.independent.empty()) return;
  bool timed = results.s.answer == AnswerKind::large;
  // The two cases divide in opposite order so that a value below 1 means in both that the driver
  // is slower. For times it is the tool's seconds over the driver's: curl 4 s and driver 5 s give
  // 0.8. For rates it is the driver's over the tool's: 40,000 against 50,000 req/s also gives 0.8.
  auto ratios = timed ? pairedRatios(results.independent, results.direct, [](const RunResult& r) { return r.seconds; })
                      : pairedRatios(results.direct, results.independent,
                                     [](const RunResult& r) { return r.requestsPerSecond(); });
  if (ratios.empty()) return;
  Spread s = spreadOf(ratios);
  row(out, std::string("direct/") + toolName(results.s) + (timed ? " speed" : " req/s"), describe(s), "");
  // The warning turns the ratio into a shortfall: a median of 0.75 is reported as 25% below the
  // tool. Exactly 0.8 does not warn.
  if (s.median < 0.8)
    out << "  ! the driver's direct figure is " << number((1 - s.median) * 100) << "% below " << toolName(results.s)
        << "'s: the ceiling is too low\n";
}

// Drops the value of a run that answered nothing or has no duration, because a zero rate or
// latency from it would pull the median down as if it had been measured.
std::optional<double> whenLoaded(const RunResult& r, double value) {
  if (r.answered == 0 || r.seconds <= 0) return std::nullopt;
  if (r.mode == RunMode::independent && value == 0) return std::nullopt;  // curl reports no latencies
  return value;
}

// The load side's CPU is measured for the driver's own runs only.
std::optional<double> loadShare(const RunResult& r, double cpuSeconds) {
  if (r.mode == RunMode::independent) return std::nullopt;
  return whenLoaded(r, cpuSeconds * 100 / r.seconds);
}

// Client CPU per unit of work, with `scale` choosing the printed unit: 0.5 s over 50,000 requests
// at 1e6 gives 10 µs per request, and 3 s over 10 s of wall time at 100 gives 30%. Runs without a
// client measurement, such as direct ones, yield nothing, as do zero units, which could not be
// divided by.
std::optional<double> clientPer(const RunResult& r, double units, double scale) {
  if (!r.clientCpuSeconds || units <= 0) return std::nullopt;
  return *r.clientCpuSeconds * scale / units;
}

}  // namespace

// The relay check comes before the heading is written, so printRelayScenario is handed the whole
// block. The target lines and run notes at the end serve both the idle and the load table.
void printScenario(std::ostream& out, const ScenarioResults& results) {
  const Scenario& s = results.s;
  if (s.throughRelay) {
    printRelayScenario(out, results);
    return;
  }
  out << "\n"
      << s.name << " — " << s.description << " (" << results.tunnel.size()
      << (results.tunnel.size() == 1 ? " run" : " runs; median [min–max]") << ")\n";
  // An idle scenario sends no load, so it gets just the client's memory and CPU, and its direct
  // cells are left blank by the heading row.
  if (s.idleOnly) {
    row(out, "", "tunnel", "");
    figureRow(out, results, "client RSS MiB", [](const RunResult& r) { return r.clientRssMiB; });
    figureRow(out, results, "client peak RSS MiB", [](const RunResult& r) { return r.clientPeakRssMiB; });
    figureRow(out, results, "client CPU ms", [](const RunResult& r) {
      return r.clientCpuSeconds ? std::optional<double>(*r.clientCpuSeconds * 1e3) : std::nullopt;
    });
  } else {
    row(out, "", "tunnel", "direct", results.independent.empty() ? "" : toolName(s));
    figureRow(out, results, "requests/s", [](const RunResult& r) { return whenLoaded(r, r.requestsPerSecond()); });
    if (s.bodyBytes > 0)
      figureRow(out, results, "body MiB/s", [](const RunResult& r) { return whenLoaded(r, r.mibPerSecond()); });
    figureRow(out, results, "time s", [](const RunResult& r) { return whenLoaded(r, r.seconds); });
    figureRow(out, results, "latency p50 ms", [](const RunResult& r) { return whenLoaded(r, r.p50Ms); });
    figureRow(out, results, "latency p99 ms", [](const RunResult& r) { return whenLoaded(r, r.p99Ms); });
    figureRow(out, results, "client CPU µs/request",
              [](const RunResult& r) { return clientPer(r, static_cast<double>(r.answered), 1e6); });
    if (s.bodyBytes > 0)
      figureRow(out, results, "client CPU ms/MiB", [](const RunResult& r) { return clientPer(r, r.bodyMiB, 1e3); });
    figureRow(out, results, "client CPU % of wall", [](const RunResult& r) { return clientPer(r, r.seconds, 100); });
    figureRow(out, results, "client peak RSS MiB", [](const RunResult& r) { return r.clientPeakRssMiB; });
    figureRow(out, results, "driver CPU % of wall",
              [](const RunResult& r) { return loadShare(r, r.driverCpuSeconds); });
    figureRow(out, results, "server CPU % of wall",
              [](const RunResult& r) { return loadShare(r, r.serverCpuSeconds); });
    figureRow(out, results, "others' CPU % of wall",
              [](const RunResult& r) { return loadShare(r, r.otherCpuSeconds); });
    // Bodies moved in the one direction that carries them.
    auto bodyMiB = [&s](const RunResult& r) {
      // The larger of the two body sizes stands for the transfer, so an echo of 1 MiB counts once,
      // not twice: 300 answered echoes are 300 MiB. It is computed from the answered count and the
      // scenario, not from the run's own bodyMiB.
      return static_cast<double>(r.answered) * static_cast<double>(std::max(s.bodyBytes, s.answerBytes)) /
             (1024.0 * 1024.0);
    };
    // Sums the counts of every call name and divides by the MiB moved: 5,000 calls for 100 MiB
    // give 50. Without counts or without bodies there is no figure, which also keeps the divisor
    // above zero.
    auto syscalls = [&bodyMiB](const RunResult& r) -> std::optional<double> {
      std::uint64_t calls = 0;
      for (const auto& counted : r.clientSyscalls) calls += counted.second;
      if (r.clientSyscalls.empty() || bodyMiB(r) <= 0) return std::nullopt;
      return static_cast<double>(calls) / bodyMiB(r);
    };
    // The first tunnel run decides whether the system call rows appear at all.
    if (!results.tunnel.empty() && !results.tunnel.front().clientSyscalls.empty()) {
      figureRow(out, results, "client syscalls/MiB", syscalls);
      const RunResult& first = results.tunnel.front();
      std::string most;
      // The counts arrive with the most frequent call first, so stopping after six keeps the
      // largest ones. They come from the first run alone and are not medians.
      for (std::size_t i = 0; i < first.clientSyscalls.size() && i < 6; ++i)
        most += (i ? ", " : "") + first.clientSyscalls[i].first + " " +
                number(static_cast<double>(first.clientSyscalls[i].second) / bodyMiB(first));
      row(out, "  per MiB (run 1)", most, "");
    }
    row(out, "lost / dup / wrong", faultsText(results.tunnel), faultsText(results.direct),
        results.independent.empty() ? "" : faultsText(results.independent));
    // The fixed parameter type converts each lambda to a plain function pointer. Both list
    // elements then have the same pair type, which the braced list in the loop needs, since two
    // lambdas never share a type.
    auto ratio = [](const char* name, double (*f)(const RunResult&)) { return std::make_pair(name, f); };
    for (auto [name, f] : {ratio("tunnel/direct req/s", [](const RunResult& r) { return r.requestsPerSecond(); }),
                           ratio("tunnel/direct time", [](const RunResult& r) { return r.seconds; })}) {
      // The ratio is taken per pair of runs and then summarised, so its median can differ from the
      // quotient of the two medians printed further up.
      auto ratios = pairedRatios(results, f);
      if (!ratios.empty()) row(out, name, describe(spreadOf(ratios)), "");
    }
    ceilingCheck(out, results);
  }
  for (const auto& check : checkTargets(results))
    out << "  target " << pad(check.target, 36) << pad(check.met ? "met" : "MISSED", 8) << check.measured << "\n";
  printRunNotes(out, results.tunnel, "tunnel");
  printRunNotes(out, results.direct, "direct");
  printRunNotes(out, results.independent, toolName(s));
}

// The result speaks of replies and runs, not of targets: a benchmark with missed targets but clean
// runs still returns true.
bool printSummary(std::ostream& out, const std::vector<ScenarioResults>& all, bool scaledDown) {
  out << "\nTargets" << (scaledDown ? " (counts scaled down: indicative only)" : "") << "\n";
  std::size_t met = 0, total = 0, replies = 0, lost = 0, duplicated = 0, wrong = 0, failedRuns = 0;
  for (const auto& results : all) {
    for (const auto& check : checkTargets(results)) {
      out << "  " << pad(results.s.name, 11) << pad(check.target, 36) << pad(check.met ? "met" : "MISSED", 8)
          << check.measured << "\n";
      met += check.met;
      ++total;
    }
    // Independent runs are left out of these totals, so a fault that wrk or curl reported does not
    // change the result.
    for (const auto* runs : {&results.tunnel, &results.direct})
      for (const auto& run : *runs) {
        replies += run.requests;
        lost += run.lost;
        duplicated += run.duplicated;
        wrong += run.wrong;
        // The three reasons are joined before adding, so a run with both a failure and an unclean
        // client end counts as one failed run.
        failedRuns += !run.failure.empty() || !run.clientEnd.empty() || !run.relayEnd.empty();
      }
  }
  out << "  " << met << " of " << total << " targets met\n";
  out << "replies: " << replies << " expected, " << lost << " lost, " << duplicated << " duplicated, " << wrong
      << " wrong; " << failedRuns << " failed runs\n";
  return lost == 0 && duplicated == 0 && wrong == 0 && failedRuns == 0;
}

// The order of the cases matters: a scenario with many endpoints reports its tunnels and relay
// memory, an idle one the client's memory, and the rest their load. A memory figure that was not
// measured shows as "?".
void printProgress(std::ostream& out, const Scenario& s, const RunResult& run, std::size_t runNumber) {
  out << "  " << pad(s.name, 10) << " run " << runNumber << " " << modeName(s, run.mode) << ": ";
  if (s.endpoints > 0) {
    out << run.tunnels << "/" << run.tunnelsWanted << " tunnels in, relay RSS "
        << (run.relayRssMiB ? number(*run.relayRssMiB) : std::string("?")) << " MiB; " << run.answered << "/"
        << run.requests << " answered";
  } else if (s.idleOnly) {
    out << "RSS " << (run.clientRssMiB ? number(*run.clientRssMiB) : std::string("?")) << " MiB";
  } else {
    out << run.answered << "/" << run.requests << " answered in " << number(run.seconds) << " s, "
        << number(run.requestsPerSecond()) << " req/s";
    if (run.relayCpuSeconds) out << ", relay CPU " << number(*run.relayCpuSeconds) << " s";
    if (run.clientCpuSeconds) out << ", client CPU " << number(*run.clientCpuSeconds) << " s";
  }
  if (!run.failure.empty()) out << " (" << run.failure << ")";
  // endl flushes, so the line is visible as soon as the run is over even when the output is
  // buffered.
  out << std::endl;
}

}  // namespace quorvane::bench
