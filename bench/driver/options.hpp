#pragma once
// The driver's command line.
#include <optional>
#include <string>
#include <vector>

namespace quorvane::bench {

struct BenchOptions {
  std::string clientBinary = "build/release/cli/quorvane";
  std::string clientLog = "/dev/null";
  std::string relayBinary = "build/release/relay/quorvane-relay";
  std::string relayLog = "/dev/null";
  std::vector<std::string> scenarios;  // empty: all of them
  std::optional<int> runs;             // default 3, or 1 with --quick
  double scale = 1;
  bool quick = false;
  bool pin = true;
  bool wholeFrames = false;  // the service sends each message as one frame
  bool syscalls = false;     // count the client's system calls per MiB under strace
  bool help = false;
};

extern const char* const usageText;

// Returns the reason when the command line is not understood.
std::optional<BenchOptions> parseOptions(const std::vector<std::string>& arguments, std::string& error);

}  // namespace quorvane::bench
