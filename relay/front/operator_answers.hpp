#pragma once
// The operator's answers on the owner's side: /_relay/health, a JSON summary for a
// service manager or a load balancer, and /_relay/metrics in the Prometheus text format.
// Both are read from counters the request path only adds to.
#include "relay/front/reply.hpp"
#include "relay/relay_state.hpp"

namespace quorvane::relay {

Reply healthReply(const RelayState& relay);
Reply metricsReply(const RelayState& relay);

}  // namespace quorvane::relay
