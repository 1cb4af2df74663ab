#pragma once
// One run of a scenario through the real client: the driver plays the tunnel
// service, keeps K requests outstanding and checks every reply.
#include <boost/asio/awaitable.hpp>

#include "bench/driver/bench_setup.hpp"
#include "bench/driver/run_result.hpp"
#include "bench/driver/scenarios.hpp"
#include "bench/driver/workload.hpp"

namespace quorvane::bench {

boost::asio::awaitable<RunResult> runTunnel(const Scenario& s, const Payload& body, const BenchSetup& setup);

// The idle scenario: the client's memory a while after it connected, with no load.
boost::asio::awaitable<RunResult> runIdle(const Scenario& s, const BenchSetup& setup);

}  // namespace quorvane::bench
