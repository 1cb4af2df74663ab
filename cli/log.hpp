#pragma once
// Console output. Log lines go to standard error, stamped with the local date and
// time ("2006/01/02 15:04:05 "); each line is one write so that lines from
// concurrent tasks never interleave. printOut writes to standard output unbuffered,
// so the status display and the per-request lines appear as they happen.
#include <string_view>

namespace quorvane {

void logLine(std::string_view message);
[[noreturn]] void logFatal(std::string_view message);
void printOut(std::string_view text);
void printErr(std::string_view text);

}  // namespace quorvane
