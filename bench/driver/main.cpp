// quorvane-bench: measures the client's speed and memory against the same load sent
// without it, and the relay and the client end to end. See README.md, "Performance".
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/driver/bench_setup.hpp"
#include "bench/driver/direct_run.hpp"
#include "bench/driver/independent_run.hpp"
#include "bench/driver/options.hpp"
#include "bench/driver/process_setup.hpp"
#include "bench/driver/relay_run.hpp"
#include "bench/driver/report.hpp"
#include "bench/driver/tunnel_run.hpp"

namespace asio = boost::asio;
using namespace quorvane::bench;

namespace {

// Picks from one of three tables, where --syscalls wins over --quick. The result keeps the table's
// order, not the order of the command line, and a name given twice still runs once. An empty list
// of names takes the whole table.
std::optional<std::vector<Scenario>> chooseScenarios(const BenchOptions& options, std::string& error) {
  std::vector<Scenario> all = options.syscalls ? syscallScenarios()
                              : options.quick  ? quickScenarios()
                                               : standardScenarios();
  std::vector<Scenario> chosen;
  for (const auto& s : all)
    if (options.scenarios.empty() ||
        std::find(options.scenarios.begin(), options.scenarios.end(), s.name) != options.scenarios.end())
      chosen.push_back(options.scale == 1 ? s : scaled(s, options.scale));
  if (options.wholeFrames)
    for (auto& s : chosen) s = wholeFrames(s);
  // Names are checked against the table in use, so one that exists only in the standard table is
  // unknown under --syscalls. One unknown name rejects the whole selection.
  for (const auto& name : options.scenarios)
    if (std::none_of(all.begin(), all.end(), [&](const Scenario& s) { return s.name == name; })) {
      error = "unknown scenario: " + name;
      return std::nullopt;
    }
  return chosen;
}

// Other work on the machine shows in every figure; the table says how much there was.
std::string loadAverage() {
  // The first two fields are the averages over one and five minutes: "0.52 0.58 0.59 1/389 4242"
  // gives "0.52 0.58". An unreadable file leaves just the blank between them.
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return one + " " + five;
}

// Tunnel and direct runs alternate, and swap places every other pair, so a drift
// of the machine's speed weighs on both modes alike.
asio::awaitable<void> runAll(std::vector<Scenario> scenarios, int runs, const BenchSetup& setup,
                             std::vector<ScenarioResults>& all) {
  // The scenarios were passed by value and live in the coroutine's frame. `setup` and `all` are
  // references, so the caller must keep both alive until the loop has finished.
  for (const auto& s : scenarios) {
    ScenarioResults results{s, {}, {}, {}};
    Payload body = makePayload(std::max(s.bodyBytes, s.answerBytes));
    // The relay scenarios' processes share both cores, the local server among them.
    if (s.throughRelay) pinToCores(setup.server.pid, bothCores(setup));
    for (int number = 1; number <= runs; ++number) {
      // Scenarios with many endpoints and idle ones have no direct counterpart: they fill only the
      // tunnel list and skip the pair below. The endpoint check comes first, so it decides when
      // both are set.
      if (s.endpoints > 0) {
        RunResult many = co_await runManyTunnels(s, setup);
        printProgress(std::cerr, s, many, number);
        results.tunnel.push_back(std::move(many));
        continue;
      }
      if (s.idleOnly) {
        RunResult idle = co_await runIdle(s, setup);
        printProgress(std::cerr, s, idle, number);
        results.tunnel.push_back(std::move(idle));
        continue;
      }
      for (int step = 0; step < 2; ++step) {
        bool tunnelFirst = number % 2 == 1;
        // In odd runs step 0 is the tunnel, in even runs step 1 is. Three runs therefore go
        // tunnel, direct; direct, tunnel; tunnel, direct.
        bool tunnelTurn = (step == 0) == tunnelFirst;
        RunResult run;
        if (tunnelTurn && s.throughRelay)
          run = co_await runThroughRelay(s, body, setup);
        else if (s.throughRelay)
          run = runRelayDirect(s, body, setup);
        else if (tunnelTurn)
          run = co_await runTunnel(s, body, setup);
        else
          run = co_await runDirect(s, body, setup);
        // Print before the push below, which moves the result away.
        printProgress(std::cerr, s, run, number);
        (tunnelTurn ? results.tunnel : results.direct).push_back(std::move(run));
      }
      if (!s.throughRelay && hasIndependentRun(s)) {
        // Both steps above have finished, so back() is the direct run with this same number, and
        // its duration is handed on. The call is not awaited: it holds up the loop's only thread
        // until it returns, as runRelayDirect does.
        RunResult independent = runIndependent(s, setup, results.direct.back().seconds);
        printProgress(std::cerr, s, independent, number);
        results.independent.push_back(std::move(independent));
      }
    }
    // Undoes the wider pinning from the top of the loop, so that a later scenario without the
    // relay finds the server on the load side again.
    if (s.throughRelay) pinToCores(setup.server.pid, loadCores(setup));
    printScenario(std::cout, results);
    std::cout.flush();
    all.push_back(std::move(results));
  }
}

}  // namespace

// Checks everything that can be refused before any process is started or any setting changed. The
// exit status is 2 for a bad command line or a missing binary, 1 when the server does not start,
// the run throws or the summary reports failure, and 0 otherwise.
int main(int argc, char** argv) {
  // A peer that goes away mid-write is an error result, not the end of the driver.
  std::signal(SIGPIPE, SIG_IGN);

  std::string error;
  auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::cerr << "quorvane-bench: " << error << "\n\n" << usageText;
    return 2;
  }
  if (options->help) {
    std::cout << usageText;
    return 0;
  }
  auto scenarios = chooseScenarios(*options, error);
  if (!scenarios) {
    std::cerr << "quorvane-bench: " << error << "\n";
    return 2;
  }
  if (access(options->clientBinary.c_str(), X_OK) != 0) {
    std::cerr << "quorvane-bench: client binary not found: " << options->clientBinary << " (see --client)\n";
    return 2;
  }
  // Looks at the chosen scenarios only, so a run without relay scenarios does not need a relay
  // binary.
  bool relayWanted =
      std::any_of(scenarios->begin(), scenarios->end(), [](const Scenario& s) { return s.throughRelay; });
  if (relayWanted && access(options->relayBinary.c_str(), X_OK) != 0) {
    std::cerr << "quorvane-bench: relay binary not found: " << options->relayBinary << " (see --relay)\n";
    return 2;
  }
  int runs = options->runs.value_or(options->quick || options->syscalls ? 1 : 3);

  BenchSetup setup;
  setup.clientBinary = options->clientBinary;
  setup.clientLog = options->clientLog;
  setup.relayBinary = options->relayBinary;
  setup.relayLog = options->relayLog;
  setup.countSyscalls = options->syscalls;
  // Keeps the soft limit from before the raise. The server forked below inherits the raised one.
  setup.clientOpenFileLimit = raiseOpenFileLimit();
  setup.cores = planCores(options->pin);
  // When the system refuses the pinning, the plan goes back to -1 for both sides and the whole
  // benchmark runs unpinned. With --no-pin the core is already -1, which pinToCore reports as
  // success.
  if (!pinToCore(0, setup.cores.load)) setup.cores = {};
  // Forked before the driver's own loop exists; it inherits the driver's core.
  auto server = startLocalServer(error);
  if (!server) {
    std::cerr << "quorvane-bench: local server: " << error << "\n";
    return 1;
  }
  setup.server = *server;

  std::cout << "quorvane benchmark: client " << setup.clientBinary << "; "
            << (setup.cores.client >= 0 ? "client on core " + std::to_string(setup.cores.client) +
                                              ", driver and local server on core " + std::to_string(setup.cores.load)
                                        : std::string("no core pinning"))
            << "; " << runs << (runs == 1 ? " run" : " runs") << " per mode" << (options->quick ? " (quick)" : "")
            << "; load average " << loadAverage() << "\n";
  std::cout.flush();

  std::vector<ScenarioResults> all;
  asio::io_context loop(1);
  bool crashed = false;
  // An exception that escapes runAll arrives here as a non-null pointer instead of leaving
  // loop.run(), so the server below is stopped in that case too.
  asio::co_spawn(loop, runAll(*scenarios, runs, setup, all),
                 [&](std::exception_ptr failure) { crashed = failure != nullptr; });
  loop.run();
  stopLocalServer(setup.server);
  if (crashed) {
    std::cerr << "quorvane-bench: the driver failed unexpectedly\n";
    return 1;
  }
  bool clean = printSummary(std::cout, all, options->quick || options->scale != 1);
  return clean ? 0 : 1;
}
