#pragma once
// The relay scenarios' load, sent by outside tools that check every answer: wrk with
// a Lua script that stamps each request and compares each answer with it, and curl for
// single large bodies, whose answers the driver compares. The same load goes to the
// relay's ingest side and straight to the local server.
#include <string>

#include "bench/driver/bench_setup.hpp"
#include "bench/driver/run_result.hpp"
#include "bench/driver/scenarios.hpp"
#include "bench/driver/workload.hpp"

namespace quorvane::bench {

// Where the load goes: a port on 127.0.0.1 and the path prefix in front of the local
// server's paths ("" straight to it, "/<ingest-id>" through the relay).
struct LoadTarget {
  unsigned short port = 0;
  std::string pathPrefix;
};

// wrk for the scenario's load time with K connections.
RunResult runCheckedWrk(const Scenario& s, const Payload& body, const BenchSetup& setup, const LoadTarget& target);

// The scenario's requests one after another, a curl each; the time is the sum of theirs.
RunResult runCurlEchoes(const Scenario& s, const Payload& body, const BenchSetup& setup, const LoadTarget& target);

}  // namespace quorvane::bench
