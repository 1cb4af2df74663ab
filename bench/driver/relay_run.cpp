/*
 * Carries out the relay scenarios and fills a RunResult for each run. The relay comes up first,
 * because clients are given its port, and clients are reaped before the relay is stopped. Process
 * and core counters are sampled on both sides of a load, and their differences become the CPU
 * cost; the direct run does the same without relay or client. The many-tunnels run brings its
 * clients up in batches, reads memory while they idle, then sends one request through each.
 * Failures are reported in the result's text fields.
 */
#include "bench/driver/relay_run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/driver/checked_load.hpp"
#include "bench/driver/client_process.hpp"
#include "bench/driver/loopback_http.hpp"
#include "bench/driver/proc_stats.hpp"
#include "bench/driver/relay_process.hpp"
#include "bench/driver/spread.hpp"

namespace quorvane::bench {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto connectLimit = std::chrono::seconds(10);
constexpr auto closeLimit = std::chrono::milliseconds(5'000);
// Each batch of clients gets this long to connect, cut short by the scenario's own limit.
constexpr auto batchLimit = std::chrono::seconds(30);
constexpr std::size_t clientsPerBatch = 100;
constexpr auto idleWait = std::chrono::seconds(2);
const std::string endpointId = "benchrelay";
// This starts each client's id in runManyTunnels and is also what connectedInLog looks for, so the
// two uses must stay the same.
const std::string manyPrefix = "benchtunnel";
// Clients stop being started when the machine has less than this left: it is shared.
constexpr double keptFreeMiB = 4096;

// Suspends the coroutine without blocking its thread. With as_tuple the wait hands back its error
// instead of throwing, so a cancelled timer merely ends the pause early.
asio::awaitable<void> pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reads name, number and unit in threes. Lines without a unit, such as HugePages_Total, would put
// that out of step, but they come after MemAvailable. The 0 returned when nothing is found reads
// as too little memory, so no clients are started.
double availableMiB() {
  std::ifstream file("/proc/meminfo");
  std::string name;
  double kibibytes = 0;
  std::string unit;
  while (file >> name >> kibibytes >> unit)
    if (name == "MemAvailable:") return kibibytes / 1024;
  return 0;
}

ClientCommand clientFor(const BenchSetup& setup, const RelayProcess& relay, const std::string& id) {
  ClientCommand command;
  command.binary = setup.clientBinary;
  command.endpointId = id;
  command.logPath = setup.clientLog;
  command.servicePort = relay.port;
  command.localPort = setup.server.port;
  command.cores = bothCores(setup);
  command.openFileLimit = setup.clientOpenFileLimit;
  return command;
}

RelayCommand relayFor(const BenchSetup& setup) { return {setup.relayBinary, setup.relayLog, bothCores(setup)}; }

// CPU time so far of the cores the scenario runs on, of the driver, and of the tools it
// has waited for (only wrk or curl end during a load).
struct CoreUse {
  double cores = 0;
  double driver = 0;
  double tool = 0;
};

// The counters only ever grow, so a single snapshot means little and callers subtract two. A child
// enters the tool figure once it has been waited for; relay and client are still running at the
// second snapshot and so stay out of it.
CoreUse coreUse(const BenchSetup& setup) {
  return {coresBusySeconds(bothCores(setup)), ownCpuSeconds(), reapedChildrenCpuSeconds()};
}

// A scenario with a load time runs wrk for that long; zero means single requests with curl.
RunResult load(const Scenario& s, const Payload& body, const BenchSetup& setup, const LoadTarget& target) {
  return s.loadTime.count() > 0 ? runCheckedWrk(s, body, setup, target) : runCurlEchoes(s, body, setup, target);
}

}  // namespace

asio::awaitable<RunResult> runThroughRelay(const Scenario& s, const Payload& body, const BenchSetup& setup) {
  RunResult result;
  std::string error;
  auto relay = startRelay(relayFor(setup), error);
  if (!relay) {
    result.failure = "relay: " + error;
    co_return result;
  }
  auto client = startClient(clientFor(setup, *relay, endpointId), error);
  if (!client) {
    result.failure = "client: " + error;
    // RelayProcess has no destructor that ends the process, so a return after a successful start
    // must stop the relay itself.
    result.relayEnd = stopRelay(*relay);
    co_return result;
  }
  auto giveUp = Clock::now() + connectLimit;
  bool connected = false;
  // The assignment comes first in the condition, so `connected` holds the latest answer whichever
  // test ends the loop. A client that has exited ends the wait early.
  while (!(connected = clientConnected(*relay, endpointId)) && Clock::now() < giveUp && !hasExited(*client))
    co_await pause(std::chrono::milliseconds(20));
  if (connected) {
    auto relayBefore = sampleProcess(relay->pid);
    auto clientBefore = sampleProcess(*client);
    auto serverBefore = sampleProcess(setup.server.pid);
    CoreUse before = coreUse(setup);
    RunResult measured = load(s, body, setup, {relay->ingestPort, "/" + endpointId});
    CoreUse after = coreUse(setup);
    auto relayAfter = sampleProcess(relay->pid);
    auto clientAfter = sampleProcess(*client);
    auto serverAfter = sampleProcess(setup.server.pid);
    // This replaces the whole result, so the costs and the mode have to be filled in afterwards or
    // they would be overwritten.
    result = std::move(measured);
    result.toolCpuSeconds = after.tool - before.tool;
    // Without both samples the cost stays unset, and the report leaves the run out of that row
    // instead of showing zero.
    if (relayBefore && relayAfter) {
      result.relayCpuSeconds = relayAfter->cpuSeconds - relayBefore->cpuSeconds;
      result.relayPeakRssMiB = relayAfter->peakRssMiB;
    }
    if (clientBefore && clientAfter) {
      result.clientCpuSeconds = clientAfter->cpuSeconds - clientBefore->cpuSeconds;
      result.clientPeakRssMiB = clientAfter->peakRssMiB;
    }
    if (serverBefore && serverAfter) result.serverCpuSeconds = serverAfter->cpuSeconds - serverBefore->cpuSeconds;
    // What remains of the cores' busy time once the known processes are taken off: 12 s busy less
    // driver 1, tool 3, server 2, relay 3 and client 2 leaves 1 s for others. The samples are not
    // taken at one instant, so a small negative remainder is possible and is raised to 0. The
    // other costs must be set before this line.
    result.otherCpuSeconds = std::max(
        0.0, after.cores - before.cores - (after.driver - before.driver) - result.toolCpuSeconds -
                 result.serverCpuSeconds - result.relayCpuSeconds.value_or(0) - result.clientCpuSeconds.value_or(0));
  } else {
    result.failure = "the client did not connect to the relay within 10 s";
  }
  result.mode = RunMode::tunnel;
  // The client is asked to end while the relay is still up, so clientEnd tells of its own shutdown
  // and not of a lost relay.
  signalClient(*client, SIGINT);
  result.clientEnd = co_await reapClient(*client, closeLimit);
  result.relayEnd = stopRelay(*relay);
  co_return result;
}

RunResult runRelayDirect(const Scenario& s, const Payload& body, const BenchSetup& setup) {
  auto serverBefore = sampleProcess(setup.server.pid);
  CoreUse before = coreUse(setup);
  // The path prefix is empty because the local server is reached directly, with no endpoint id in
  // front.
  RunResult result = load(s, body, setup, {setup.server.port, ""});
  CoreUse after = coreUse(setup);
  auto serverAfter = sampleProcess(setup.server.pid);
  if (serverBefore && serverAfter) result.serverCpuSeconds = serverAfter->cpuSeconds - serverBefore->cpuSeconds;
  result.toolCpuSeconds = after.tool - before.tool;
  result.otherCpuSeconds = std::max(0.0, after.cores - before.cores - (after.driver - before.driver) -
                                             result.toolCpuSeconds - result.serverCpuSeconds);
  result.mode = RunMode::direct;
  return result;
}

asio::awaitable<RunResult> runManyTunnels(const Scenario& s, const BenchSetup& setup) {
  RunResult result;
  result.mode = RunMode::tunnel;
  result.tunnelsWanted = s.endpoints;
  std::string error;
  // The clients coming in are read from the relay's log.
  RelayCommand command = relayFor(setup);
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char logPath[] = "/tmp/quorvane-bench-relay-XXXXXX";
  int logFd = mkstemp(logPath);
  if (logFd < 0) {
    result.failure = "relay log: cannot make a temporary file";
    co_return result;
  }
  // Only the name is needed; the relay opens the file itself for appending.
  close(logFd);
  command.logPath = logPath;
  auto relay = startRelay(command, error);
  if (!relay) {
    unlink(logPath);
    result.failure = "relay: " + error;
    co_return result;
  }
  // Lets the relay settle before its memory is read as the baseline that the per-tunnel figure
  // subtracts.
  co_await pause(std::chrono::milliseconds(500));
  if (auto start = sampleProcess(relay->pid)) result.relayStartRssMiB = start->rssMiB;

  // The id takes the stamp without its first six characters; the request below sends the whole
  // stamp.
  auto idOf = [](std::size_t index) { return manyPrefix + stamp(index).substr(6); };
  std::vector<pid_t> clients;
  clients.reserve(s.endpoints);
  // One deadline covers both the connecting and the requests, so slow connecting leaves less time
  // for the requests.
  auto scenarioEnd = Clock::now() + s.limit;
  // A failure ends the starting of clients but not the run: those already started are still
  // measured, asked and reaped.
  while (clients.size() < s.endpoints && result.failure.empty()) {
    if (availableMiB() < keptFreeMiB) {
      result.failure = "stopped at " + std::to_string(clients.size()) + " clients: the machine has under 4 GiB left";
      break;
    }
    // With 250 endpoints the batches end at 100, 200 and 250.
    std::size_t batchEnd = std::min(s.endpoints, clients.size() + clientsPerBatch);
    while (clients.size() < batchEnd) {
      auto client = startClient(clientFor(setup, *relay, idOf(clients.size())), error);
      if (!client) {
        result.failure = "client " + std::to_string(clients.size()) + ": " + error;
        break;
      }
      clients.push_back(*client);
    }
    auto giveUp = std::min(scenarioEnd, Clock::now() + batchLimit);
    // The count is compared with all clients started so far, not just this batch, so an earlier
    // client that dropped out also holds it back.
    while ((result.tunnels = connectedInLog(logPath, manyPrefix)) < clients.size() && Clock::now() < giveUp)
      co_await pause(std::chrono::milliseconds(50));
    if (result.tunnels < clients.size())
      result.failure = "only " + std::to_string(result.tunnels) + " of " + std::to_string(clients.size()) +
                       " clients connected within 30 s";
  }
  co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(idleWait));
  // Counted again after the idle wait, since this number divides the memory growth and clients may
  // have left meanwhile.
  result.tunnels = connectedInLog(logPath, manyPrefix);
  auto relayIdle = sampleProcess(relay->pid);
  if (relayIdle) result.relayRssMiB = relayIdle->rssMiB;
  std::vector<double> clientRss;
  // Samples clients spread evenly over the list: 1,000 clients give a step of 50 and 20 samples.
  // Below 20 the division yields 0, and the max keeps the step at 1 so that the loop advances.
  for (std::size_t i = 0; i < clients.size(); i += std::max<std::size_t>(1, clients.size() / 20))
    if (auto sample = sampleProcess(clients[i])) clientRss.push_back(sample->rssMiB);
  if (!clientRss.empty()) result.clientRssMiB = spreadOf(clientRss).median;

  // One request through each tunnel, each answer naming its request.
  result.requests = clients.size();
  auto started = Clock::now();
  std::vector<double> latencies;
  // Requests go out one after another. Those not sent by the deadline were already counted in
  // `requests`, so they end up as lost.
  for (std::size_t index = 0; index < clients.size() && Clock::now() < scenarioEnd; ++index) {
    std::string digits = stamp(index);
    auto sent = Clock::now();
    auto answer = httpGet(relay->ingestPort, "/" + idOf(index) + "/stamp/" + digits, std::chrono::seconds(10), error);
    // Recorded before the answer is judged, so failed requests and timeouts weigh on the latencies
    // too.
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    if (!answer || answer->status != 200) {
      if (result.firstWrong.empty())
        result.firstWrong = idOf(index) + ": " + (answer ? "status " + std::to_string(answer->status) : error);
      continue;
    }
    ++result.answered;
    // An answer with another request's stamp shows a mix-up between tunnels. It counts as answered
    // and as wrong, so `wrong` is a part of `answered`.
    if (answer->body != digits) {
      ++result.wrong;
      if (result.firstWrong.empty()) result.firstWrong = idOf(index) + ": answered " + answer->body.substr(0, 40);
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // With 1,000 requests and 990 answers of status 200, 10 are lost.
  result.lost = result.requests - result.answered;
  Spread spread = spreadOf(latencies);
  result.p50Ms = spread.median;
  result.p99Ms = spread.max;
  // This CPU figure covers the relay's whole life, connecting included, unlike the difference
  // taken around the load in runThroughRelay.
  if (auto relayEnd = sampleProcess(relay->pid)) {
    result.relayPeakRssMiB = relayEnd->peakRssMiB;
    result.relayCpuSeconds = relayEnd->cpuSeconds;
  }

  // All clients are signalled before the first is waited for, so they shut down side by side and
  // the closing times do not add up.
  for (pid_t client : clients) signalClient(client, SIGINT);
  for (pid_t client : clients) {
    std::string end = co_await reapClient(client, closeLimit);
    if (!end.empty() && result.clientEnd.empty()) result.clientEnd = end;
  }
  result.relayEnd = stopRelay(*relay);
  // The relay has ended by now, so its log is complete when it is appended to the configured one.
  if (setup.relayLog != "/dev/null") {
    std::ifstream from(logPath);
    std::ofstream to(setup.relayLog, std::ios::app);
    to << from.rdbuf();
  }
  unlink(logPath);
  co_return result;
}

}  // namespace quorvane::bench
