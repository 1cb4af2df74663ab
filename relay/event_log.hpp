#pragma once
// The relay's log lines. Much of what it logs comes from callers and clients
// (endpoint ids, request ids, message types, close reasons), so every control byte
// is written as \xNN: no value can forge a log line or reach the terminal as an
// escape sequence.
#include <string>
#include <string_view>

namespace quorvane::relay {

void logEvent(std::string_view message);

// `text` with control bytes (C0, DEL, and C1 as UTF-8) written as \xNN.
std::string printable(std::string_view text);

// `text` cut to `limit` bytes (at a UTF-8 character boundary), marked with "…".
std::string truncated(std::string_view text, std::size_t limit);

}  // namespace quorvane::relay
