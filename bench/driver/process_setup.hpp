#pragma once
// Process-wide settings of the benchmark: CPU pinning and the open-file limit.
#include <sys/resource.h>
#include <sys/types.h>

#include <vector>

namespace quorvane::bench {

// Cores the client and the load side run on, or -1 each when pinning is off
// (one core only, or turned off by the user).
struct CorePlan {
  int client = -1;
  int load = -1;
};

CorePlan planCores(bool pinning);

// Pins a process (0: this one) to one core; false when the system refuses.
bool pinToCore(pid_t pid, int core);

// Lets a process (0: this one) run on any of `cores`; all of them when empty.
bool pinToCores(pid_t pid, const std::vector<int>& cores);

// Raises this process's soft open-file limit to the hard one: the fan-out holds
// ten thousand connections. Returns the soft limit it had, which the client gets
// back so that it has to raise its own.
rlim_t raiseOpenFileLimit();

}  // namespace quorvane::bench
