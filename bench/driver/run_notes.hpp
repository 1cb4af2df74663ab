#pragma once
// What the printed tables say of a scenario's runs besides their figures: the replies
// that went wrong, and why a run was not as planned.
#include <ostream>
#include <string>
#include <vector>

#include "bench/driver/run_result.hpp"

namespace quorvane::bench {

// "lost / duplicated / wrong" over all `runs`; "-" without runs.
std::string faultsText(const std::vector<RunResult>& runs);

// A line for each failure, first wrong reply and unclean end of a client or relay.
void printRunNotes(std::ostream& out, const std::vector<RunResult>& runs, const char* mode);

}  // namespace quorvane::bench
