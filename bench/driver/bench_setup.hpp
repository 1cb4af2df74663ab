#pragma once
// What every run needs to know about the processes taking part.
#include <sys/resource.h>

#include <string>
#include <vector>

#include "bench/driver/local_server.hpp"
#include "bench/driver/process_setup.hpp"

namespace quorvane::bench {

struct BenchSetup {
  std::string clientBinary;
  std::string clientLog = "/dev/null";
  CorePlan cores;
  rlim_t clientOpenFileLimit = RLIM_INFINITY;
  LocalServer server;
  bool countSyscalls = false;  // run strace on the client during the load
  std::string relayBinary;
  std::string relayLog = "/dev/null";
};

// The load side's core, for the tools that run there.
inline std::vector<int> loadCores(const BenchSetup& setup) {
  return setup.cores.load >= 0 ? std::vector<int>{setup.cores.load} : std::vector<int>{};
}

// The relay scenarios' processes share both planned cores, as on a 2-core machine.
inline std::vector<int> bothCores(const BenchSetup& setup) {
  if (setup.cores.load < 0) return {};
  return {setup.cores.client, setup.cores.load};
}

}  // namespace quorvane::bench
