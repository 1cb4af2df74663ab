#pragma once
// Query strings of callers' requests, turned into the one-value-per-name map that
// the tunnel's request messages carry.
#include <string>
#include <string_view>

#include "relay/endpoints.hpp"

namespace quorvane::relay {

// Decodes %XX escapes (and "+" as a space when asked). A "%" that is not followed
// by two hex digits stays as it is.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// Splits "a=1&b=x+y&a=2" into decoded names and values, keeping the first value of
// each name, in order of first appearance. A name without "=" gets an empty value.
fieldList parseQuery(std::string_view query);

}  // namespace quorvane::relay
