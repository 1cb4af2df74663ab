#pragma once
// What every run needs to know about the processes taking part.
#include <sys/resource.h>

#include <string>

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
};

}  // namespace quorvane::bench
