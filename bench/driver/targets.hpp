#pragma once
// The figures the client is meant to reach, checked against one scenario's runs.
#include <string>
#include <vector>

#include "bench/driver/run_result.hpp"
#include "bench/driver/scenarios.hpp"

namespace quorvane::bench {

struct ScenarioResults {
  Scenario s;
  std::vector<RunResult> tunnel;
  std::vector<RunResult> direct;       // paired with tunnel by index; empty for idle
  std::vector<RunResult> independent;  // wrk or curl, paired by index where the scenario has it
};

struct TargetCheck {
  std::string target;    // "≥ 70% of direct req/s"
  std::string measured;  // "62% (median of 3 paired runs)"
  bool met = false;
};

std::vector<TargetCheck> checkTargets(const ScenarioResults& results);

// Every scenario's last target: no reply lost, duplicated or wrong in any run.
TargetCheck faultCheck(const ScenarioResults& results);

// Per-pair ratios tunnel/direct of one figure, so that drift of the machine's speed
// between runs cancels out.
std::vector<double> pairedRatios(const ScenarioResults& results, double (*figure)(const RunResult&));

// The same for two other columns, e.g. direct/independent.
std::vector<double> pairedRatios(const std::vector<RunResult>& over, const std::vector<RunResult>& under,
                                 double (*figure)(const RunResult&));

}  // namespace quorvane::bench
