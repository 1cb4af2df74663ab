#pragma once
// One run of a scenario without the tunnel: the same requests, sent by the driver
// straight to the same local server over K keep-alive connections. This is the
// limit that the tunnel's figures are compared with.
#include <boost/asio/awaitable.hpp>

#include "bench/driver/bench_setup.hpp"
#include "bench/driver/run_result.hpp"
#include "bench/driver/scenarios.hpp"
#include "bench/driver/workload.hpp"

namespace quorvane::bench {

boost::asio::awaitable<RunResult> runDirect(const Scenario& s, const Payload& body, const BenchSetup& setup);

}  // namespace quorvane::bench
