/*
 * Prints a relay scenario as a text table: a heading, rows of figures, the target checks, then the
 * notes on the runs. Each row pairs a name with a Figure, a function that reads one value, or
 * none, out of a RunResult. The values of all runs are gathered into a spread, and its description
 * becomes the cell, once for the relay runs and once for the direct ones. Runs lacking a value
 * therefore drop out of a row instead of counting as zero.
 */
#include "bench/driver/relay_report.hpp"

#include <functional>
#include <optional>
#include <string>

#include "bench/driver/run_notes.hpp"
#include "bench/driver/spread.hpp"
#include "bench/driver/table_text.hpp"

namespace quorvane::bench {

namespace {

using Figure = std::function<std::optional<double>(const RunResult&)>;

// With three runs giving 4, nothing and 6, the spread covers just 4 and 6.
Spread over(const std::vector<RunResult>& runs, const Figure& f) {
  std::vector<double> values;
  for (const auto& run : runs)
    if (auto value = f(run)) values.push_back(*value);
  return spreadOf(values);
}

// Headings and figures both pass through here, which keeps the columns aligned; the last column
// needs no padding.
void row(std::ostream& out, const std::string& name, const std::string& relay, const std::string& direct = "") {
  out << "  " << pad(name, 26) << pad(relay, 30) << direct << "\n";
}

void figureRow(std::ostream& out, const ScenarioResults& results, const std::string& name, const Figure& f) {
  row(out, name, describe(over(results.tunnel, f)), describe(over(results.direct, f)));
}

// The caller works out `value` before this test runs. A percentage divided by zero seconds is then
// an infinity or NaN, which is dropped here and never reaches a spread.
std::optional<double> whenLoaded(const RunResult& r, double value) {
  if (r.answered == 0 || r.seconds <= 0) return std::nullopt;
  return value;
}

// The scale picks the unit: 2 CPU seconds over 50,000 requests at 1e6 give 40 µs per request, and
// 2 CPU seconds over 10 s of wall time at 100 give 20 %. A process busy on several cores can pass
// 100 %.
std::optional<double> per(const std::optional<double>& cpuSeconds, double units, double scale) {
  if (!cpuSeconds || units <= 0) return std::nullopt;
  return *cpuSeconds * scale / units;
}

void manyTunnelRows(std::ostream& out, const ScenarioResults& results) {
  row(out, "", "relay");
  figureRow(out, results, "tunnels connected", [](const RunResult& r) { return static_cast<double>(r.tunnels); });
  figureRow(out, results, "relay RSS MiB, no tunnel", [](const RunResult& r) { return r.relayStartRssMiB; });
  figureRow(out, results, "relay RSS MiB, all idle", [](const RunResult& r) { return r.relayRssMiB; });
  // The return type is spelled out because the two returns, nullopt and a double, would not deduce
  // to one type. Growth from 20 to 36 MiB with 1,024 tunnels comes to 16 KiB each; the memory of
  // the empty relay is not charged to the tunnels.
  figureRow(out, results, "relay KiB per tunnel", [](const RunResult& r) -> std::optional<double> {
    if (!r.relayRssMiB || !r.relayStartRssMiB || r.tunnels == 0) return std::nullopt;
    return (*r.relayRssMiB - *r.relayStartRssMiB) * 1024 / static_cast<double>(r.tunnels);
  });
  figureRow(out, results, "relay peak RSS MiB", [](const RunResult& r) { return r.relayPeakRssMiB; });
  figureRow(out, results, "client RSS MiB (median)", [](const RunResult& r) { return r.clientRssMiB; });
  figureRow(out, results, "one GET each: time s", [](const RunResult& r) { return whenLoaded(r, r.seconds); });
  figureRow(out, results, "latency p50 ms", [](const RunResult& r) { return whenLoaded(r, r.p50Ms); });
  // For this scenario runManyTunnels stores the highest latency in p99Ms, hence the label.
  figureRow(out, results, "latency max ms", [](const RunResult& r) { return whenLoaded(r, r.p99Ms); });
  row(out, "lost / dup / wrong", faultsText(results.tunnel));
}

void loadRows(std::ostream& out, const ScenarioResults& results) {
  const Scenario& s = results.s;
  bool bodies = s.bodyBytes > 0;
  // The same test on loadTime makes the run use curl instead of wrk, so the labels below follow
  // the tool that produced the figures.
  bool single = s.loadTime.count() == 0;  // one request at a time: the time is the figure
  row(out, "", "relay + client", "direct");
  figureRow(out, results, "requests/s", [](const RunResult& r) { return whenLoaded(r, r.requestsPerSecond()); });
  if (bodies) figureRow(out, results, "body MiB/s", [](const RunResult& r) { return whenLoaded(r, r.mibPerSecond()); });
  figureRow(out, results, "time s", [](const RunResult& r) { return whenLoaded(r, r.seconds); });
  figureRow(out, results, single ? "request time median ms" : "latency p50 ms",
            [](const RunResult& r) { return whenLoaded(r, r.p50Ms); });
  // One field serves both labels: p99Ms is shown as a maximum for single requests and as a
  // percentile under load.
  figureRow(out, results, single ? "request time max ms" : "latency p99 ms",
            [](const RunResult& r) { return whenLoaded(r, r.p99Ms); });
  figureRow(out, results, "relay CPU µs/request",
            [](const RunResult& r) { return per(r.relayCpuSeconds, static_cast<double>(r.answered), 1e6); });
  figureRow(out, results, "client CPU µs/request",
            [](const RunResult& r) { return per(r.clientCpuSeconds, static_cast<double>(r.answered), 1e6); });
  // Cost per MiB has no meaning without bodies, so these rows go the way of the body rate above.
  if (bodies) {
    figureRow(out, results, "relay CPU ms/MiB",
              [](const RunResult& r) { return per(r.relayCpuSeconds, r.bodyMiB, 1e3); });
    figureRow(out, results, "client CPU ms/MiB",
              [](const RunResult& r) { return per(r.clientCpuSeconds, r.bodyMiB, 1e3); });
  }
  // Relay and client CPU are optional and go through per, which passes a missing sample on as no
  // value; the server, tool and other figures below are plain numbers and need only whenLoaded.
  figureRow(out, results, "relay CPU % of wall",
            [](const RunResult& r) { return per(r.relayCpuSeconds, r.seconds, 100); });
  figureRow(out, results, "client CPU % of wall",
            [](const RunResult& r) { return per(r.clientCpuSeconds, r.seconds, 100); });
  figureRow(out, results, "server CPU % of wall",
            [](const RunResult& r) { return whenLoaded(r, r.serverCpuSeconds * 100 / r.seconds); });
  figureRow(out, results, std::string(single ? "curl" : "wrk") + " CPU % of wall",
            [](const RunResult& r) { return whenLoaded(r, r.toolCpuSeconds * 100 / r.seconds); });
  figureRow(out, results, "others on the cores, %",
            [](const RunResult& r) { return whenLoaded(r, r.otherCpuSeconds * 100 / r.seconds); });
  figureRow(out, results, "relay peak RSS MiB", [](const RunResult& r) { return r.relayPeakRssMiB; });
  figureRow(out, results, "client peak RSS MiB", [](const RunResult& r) { return r.clientPeakRssMiB; });
  row(out, "lost / dup / wrong", faultsText(results.tunnel), faultsText(results.direct));
  // Each lambda has a type of its own, so the choice is made between two calls and not between two
  // arguments. The ratios read in opposite directions: for time, above 1 means the relay is
  // slower; for requests per second, below 1 does.
  auto ratios = single ? pairedRatios(results, [](const RunResult& r) { return r.seconds; })
                       : pairedRatios(results, [](const RunResult& r) { return r.requestsPerSecond(); });
  if (!ratios.empty()) row(out, single ? "relay/direct time" : "relay/direct req/s", describe(spreadOf(ratios)));
}

}  // namespace

void printRelayScenario(std::ostream& out, const ScenarioResults& results) {
  const Scenario& s = results.s;
  out << "\n"
      << s.name << " — " << s.description << " (" << results.tunnel.size()
      << (results.tunnel.size() == 1 ? " run" : " runs; median [min–max]") << ")\n";
  // A scenario that names endpoints gets the many-tunnels table, which has no heading for a direct
  // column.
  if (s.endpoints > 0)
    manyTunnelRows(out, results);
  else
    loadRows(out, results);
  for (const auto& check : checkTargets(results))
    out << "  target " << pad(check.target, 40) << pad(check.met ? "met" : "MISSED", 8) << check.measured << "\n";
  printRunNotes(out, results.tunnel, "relay");
  printRunNotes(out, results.direct, "direct");
}

}  // namespace quorvane::bench
