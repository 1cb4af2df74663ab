#pragma once
// Copy as curl: a command line that sends a stored request again, every argument
// quoted for a POSIX shell, so that nothing in a path, field or body is ever run.
#include <string>
#include <string_view>

#include "relay/state/history.hpp"

namespace quorvane::relay {

// `text` as one POSIX shell word: in single quotes, each quote written as '\''.
std::string shellQuote(std::string_view text);

// The curl command for `record`'s request sent to `url`. A body that is not valid
// UTF-8, holds a NUL or was stored cut is read from `bodyFile` (the downloaded body)
// rather than written on the line. Host, Content-Length and the hop-by-hop fields are
// left to curl.
std::string curlCommand(const ExchangeRecord& record, std::string_view url, std::string_view bodyFile);

}  // namespace quorvane::relay
