#pragma once
// The relay scenarios' runs: the real relay and the real client with the local server
// behind them, loaded at the relay's ingest side, and the same load straight at the
// local server.
#include <boost/asio/awaitable.hpp>

#include "bench/driver/bench_setup.hpp"
#include "bench/driver/run_result.hpp"
#include "bench/driver/scenarios.hpp"
#include "bench/driver/workload.hpp"

namespace quorvane::bench {

// Starts a relay and a client, sends the scenario's load through them, and stops both.
boost::asio::awaitable<RunResult> runThroughRelay(const Scenario& s, const Payload& body, const BenchSetup& setup);

// The same load straight at the local server.
RunResult runRelayDirect(const Scenario& s, const Payload& body, const BenchSetup& setup);

// relay-tunnels: many endpoints with a client each; the relay's memory when they are
// all idle, then one request through each of them.
boost::asio::awaitable<RunResult> runManyTunnels(const Scenario& s, const BenchSetup& setup);

}  // namespace quorvane::bench
