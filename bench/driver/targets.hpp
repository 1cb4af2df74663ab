#pragma once
// The figures the client is meant to reach, checked against one scenario's runs.
#include <string>
#include <vector>

#include "bench/driver/run_result.hpp"
#include "bench/driver/scenarios.hpp"

namespace quorvane::bench {

struct scenarioResults {
  scenario s;
  std::vector<runResult> tunnel;
  std::vector<runResult> direct;       // paired with tunnel by index; empty for idle
  std::vector<runResult> independent;  // wrk or curl, paired by index where the scenario has it
};

struct targetCheck {
  std::string target;    // "≥ 70% of direct req/s"
  std::string measured;  // "62% (median of 3 paired runs)"
  bool met = false;
};

std::vector<targetCheck> checkTargets(const scenarioResults& results);

// Per-pair ratios tunnel/direct of one figure, so that drift of the machine's speed
// between runs cancels out.
std::vector<double> pairedRatios(const scenarioResults& results, double (*figure)(const runResult&));

// The same for two other columns, e.g. direct/independent.
std::vector<double> pairedRatios(const std::vector<runResult>& over, const std::vector<runResult>& under,
                                 double (*figure)(const runResult&));

}  // namespace quorvane::bench
