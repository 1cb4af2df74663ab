#pragma once
// CPU time and memory of a process, read from /proc, and of the driver itself.
#include <sys/types.h>

#include <optional>
#include <vector>

namespace quorvane::bench {

struct ProcessSample {
  double cpuSeconds = 0;  // utime + stime
  double peakRssMiB = 0;  // VmHWM
  double rssMiB = 0;      // VmRSS
};

// Nothing when the process is gone or its /proc entries cannot be read.
std::optional<ProcessSample> sampleProcess(pid_t pid);

// The driver's own user + system CPU time so far.
double ownCpuSeconds();

// CPU time spent by everything on the machine so far, all cores (from /proc/stat), so
// that the share of other processes during a run can be told apart from ours.
double machineBusySeconds();

// The same for some cores only (all of them when `cores` is empty).
double coresBusySeconds(const std::vector<int>& cores);

// User + system CPU time of this process's children that have been waited for.
double reapedChildrenCpuSeconds();

}  // namespace quorvane::bench
