#pragma once
// The printed table of a relay scenario: through the relay and the client beside the
// same load straight at the local server, with both processes' cost.
#include <ostream>

#include "bench/driver/targets.hpp"

namespace quorvane::bench {

void printRelayScenario(std::ostream& out, const ScenarioResults& results);

}  // namespace quorvane::bench
