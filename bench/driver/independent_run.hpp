#pragma once
// The direct load sent by an independent tool instead of the driver: `wrk` for a
// steady load (a small Lua script makes it POST bodies), `curl --parallel` for the
// large fan-out. Its figure beside the driver's own direct one shows whether that
// ceiling is honest.
#include <optional>

#include "bench/driver/bench_setup.hpp"
#include "bench/driver/run_result.hpp"
#include "bench/driver/scenarios.hpp"

namespace quorvane::bench {

// Whether the scenario has an independent ceiling (not the delayed fan-out or idle).
bool hasIndependentRun(const Scenario& s);

// Runs the tool once on the load core, for about `seconds` where it runs for a time
// (wrk), or for the scenario's requests (curl). Blocks until the tool is done.
RunResult runIndependent(const Scenario& s, const BenchSetup& setup, double seconds);

}  // namespace quorvane::bench
