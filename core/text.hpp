#pragma once
// Text rules both programs share: how outside text is shown on the console and in logs.
#include <string>
#include <string_view>

namespace quorvane {

// `text` in double quotes, with \" \\ and escapes for control and other
// non-printable characters (\n, \x01, \u00a0, ...); bytes that are not valid
// UTF-8 are written as \xNN.
std::string quoted(std::string_view text);

}  // namespace quorvane
