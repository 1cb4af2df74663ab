#pragma once
// Counting the client's system calls during the load with `strace -c -f`, attached
// once the tunnel is up and detached before the client is asked to stop, so only
// the body path is counted.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::bench {

// System call names with their counts, most frequent first.
using SyscallCounts = std::vector<std::pair<std::string, std::uint64_t>>;

struct SyscallTrace {
  pid_t tracer = -1;
  std::string summaryPath;
};

// Attaches strace to `pid` (and its threads) and waits until it is attached.
std::optional<SyscallTrace> startSyscallTrace(pid_t pid, std::string& error);

// Detaches and returns what strace counted.
std::optional<SyscallCounts> stopSyscallTrace(const SyscallTrace& trace, std::string& error);

}  // namespace quorvane::bench
