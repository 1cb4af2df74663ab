#pragma once
// The figures the relay is meant to reach, end to end with the client behind it.
#include <vector>

#include "bench/driver/targets.hpp"

namespace quorvane::bench {

std::vector<TargetCheck> relayTargets(const ScenarioResults& results);

}  // namespace quorvane::bench
