#pragma once
// Text rules both programs share: how outside text is shown on the console and in logs.
#include <cstddef>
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

// `text` cut to `limit` bytes (at a UTF-8 character boundary), marked with "…".
std::string truncated(std::string_view text, std::size_t limit);

}  // namespace quorvane
