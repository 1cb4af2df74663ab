#pragma once
// One run of a scenario through the real client: the driver plays the tunnel
// service, keeps K requests outstanding and checks every reply.
#include <boost/asio/awaitable.hpp>

#include "bench/driver/bench_setup.hpp"
#include "bench/driver/run_result.hpp"
#include "bench/driver/scenarios.hpp"
#include "bench/driver/workload.hpp"

namespace quorvane::bench {

boost::asio::awaitable<runResult> runTunnel(const scenario& s, const payload& body, const benchSetup& setup);

// The idle scenario: the client's memory a while after it connected, with no load.
boost::asio::awaitable<runResult> runIdle(const scenario& s, const benchSetup& setup);

}  // namespace quorvane::bench
