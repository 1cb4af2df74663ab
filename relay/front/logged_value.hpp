#pragma once
// How a value from outside (an endpoint id, a method, a path, a message's type or
// request identifier) appears in a log line: cut to 2 KiB and marked with "…", so that
// a peer can never make the relay write a line of the size it chooses.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace quorvane::relay {

inline constexpr std::size_t loggedValueBytes = 2048;

inline std::string loggedValue(std::string_view text) { return truncated(text, loggedValueBytes); }

}  // namespace quorvane::relay
