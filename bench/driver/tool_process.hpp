#pragma once
// Running an outside tool (wrk, curl) to its end with its standard output captured.
#include <string>
#include <vector>

namespace quorvane::bench {

struct ToolOutput {
  std::string text;   // standard output
  std::string error;  // why it could not run, or how it ended badly
};

// Runs `arguments` on `cores` (all cores when empty) with standard output captured and
// standard error discarded, and waits for it.
ToolOutput runTool(const std::vector<std::string>& arguments, const std::vector<int>& cores);

}  // namespace quorvane::bench
