#pragma once
// Query strings of callers' requests, turned into the one-value-per-name map that
// the tunnel's request messages carry.
#include <string_view>

#include "relay/state/history.hpp"

namespace quorvane::relay {

// Splits "a=1&b=x%26y&a=2" into names and values exactly as the caller wrote them
// (still percent-encoded, "+" kept), keeping the first value of each name, in order
// of first appearance. A name without "=" gets an empty value. The client joins
// them as they are, so a query with one value per name reaches the local server
// byte for byte.
FieldList parseQuery(std::string_view query);

}  // namespace quorvane::relay
