#pragma once
// Copy as curl: a command line that sends a stored request again, every argument
// quoted for a POSIX shell, so that nothing in a path, field or body is ever run, and
// no argument that curl would read as a file name, a glob or a config: the command
// reads no file but the downloaded body it names, and no ~/.curlrc.
#include <cstddef>
#include <string>
#include <string_view>

#include "relay/state/history.hpp"

namespace quorvane::relay {

// Bodies up to this size go on the command line. Linux refuses a single argument over
// 128 KiB to exec, and a command much longer than this is no longer one to paste into
// a terminal; larger bodies are read from their download.
inline constexpr std::size_t commandLineBodyBytes = 64 * 1024;

// `text` as one POSIX shell word: in single quotes, each quote written as '\''.
std::string shellQuote(std::string_view text);

// Whether `body` goes on the command line (as --data-raw): stored whole, at most
// commandLineBodyBytes, UTF-8 text whose only control characters are tab and line
// feed (a terminal pastes those unchanged, and no escape sequence reaches it), and no
// bidirectional controls that would make the command read otherwise than it runs.
bool bodyOnCommandLine(const StoredBody& body);

// The curl command for `record`'s request sent to `url`. A body that can't go on the
// line is read from `bodyFile` (the downloaded body) with --data-binary. Host,
// Content-Length and the hop-by-hop fields are left to curl; a field whose name is not
// a token or whose value holds a control character or is not UTF-8 is left out (no
// command line carries it faithfully). The URL's bytes that curl would not send as
// they are (controls, space, "#", bytes over 0x7F) are percent-encoded.
std::string curlCommand(const ExchangeRecord& record, std::string_view url, std::string_view bodyFile);

}  // namespace quorvane::relay
