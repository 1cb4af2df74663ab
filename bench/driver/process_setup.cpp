/*
 * Plans and applies CPU affinity and raises the open-file limit. Core -1 stands for "not pinned"
 * throughout, so callers can pass an unpinned plan on without a special case.
 */
#include "bench/driver/process_setup.hpp"

#include <sched.h>
#include <unistd.h>

namespace quorvane::bench {

CorePlan planCores(bool pinning) {
  if (!pinning || sysconf(_SC_NPROCESSORS_ONLN) < 2) return {};
  return {0, 1};
}

bool pinToCore(pid_t pid, int core) {
  if (core < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(pid, sizeof set, &set) == 0;
}

bool pinToCores(pid_t pid, const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  for (long core = 0; core < online && core < CPU_SETSIZE; ++core) CPU_SET(core, &set);
  if (!cores.empty()) {
    CPU_ZERO(&set);
    // Negative entries are skipped. If nothing remains, the mask is empty, the kernel refuses it
    // and the result is false.
    for (int core : cores)
      if (core >= 0) CPU_SET(core, &set);
  }
  return sched_setaffinity(pid, sizeof set, &set) == 0;
}

rlim_t raiseOpenFileLimit() {
  rlimit limit{};
  // An unreadable limit is reported as unlimited, and nothing is raised.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  rlim_t original = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return original;
}

}  // namespace quorvane::bench
