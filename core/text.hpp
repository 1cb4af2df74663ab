#pragma once
// Text rules both programs share: how outside text is shown on the console and in logs,
// how sizes are named in messages, and how times are written. UTF-8 validity is core/utf8.hpp's, host[:port]
// and ports are core/host_port.hpp's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// `text` in double quotes, with \" \\ and escapes for control and other
// non-printable characters (\n, \x01, \u00a0, ...); bytes that are not valid
// UTF-8 are written as \xNN.
std::string quoted(std::string_view text);

// `text` with control bytes (C0, DEL, and C1 as UTF-8) written as \xNN: a value from
// outside can neither forge a log line nor reach the terminal as an escape sequence.
std::string printable(std::string_view text);

// A size for an error text: "64 MiB" when it is a whole number of mebibytes, else
// "1500 bytes", so that a limit is never shown rounded.
std::string sizeText(std::uint64_t bytes);

// `text` cut to `limit` bytes (at a UTF-8 character boundary), marked with "…".
std::string truncated(std::string_view text, std::size_t limit);

// "2026-12-15T15:30:00.123Z": UTC, RFC 3339 with milliseconds.
std::string utcTime(std::chrono::system_clock::time_point time);

}  // namespace quorvane
