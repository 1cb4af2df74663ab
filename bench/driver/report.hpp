#pragma once
// The benchmark's printed table: per scenario, each figure as the median of its
// runs with the range beside it, tunnel next to direct, then the targets.
#include <ostream>
#include <vector>

#include "bench/driver/targets.hpp"

namespace quorvane::bench {

void printScenario(std::ostream& out, const ScenarioResults& results);

// The closing summary: every target met or missed, and the reply faults of all runs.
// Returns false when any reply was lost, duplicated or wrong, or a run failed.
bool printSummary(std::ostream& out, const std::vector<ScenarioResults>& all, bool scaledDown);

// One line per finished run, for following a long benchmark as it goes.
void printProgress(std::ostream& out, const Scenario& s, const RunResult& run, std::size_t number);

}  // namespace quorvane::bench
