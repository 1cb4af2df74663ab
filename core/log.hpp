#pragma once
// Console output. Log lines go to standard error, stamped with the local date and
// time ("2006/01/02 15:04:05 "); each line is one write so that lines from
// concurrent tasks never interleave. printOut writes to standard output unbuffered,
// so the status display and the per-request lines appear as they happen.
#include <exception>
#include <string_view>

namespace quorvane {

void logLine(std::string_view message);
// A log line of which parts came from outside (ids, paths, close reasons): every
// control byte is written as \xNN (see printable in core/text.hpp).
void logEvent(std::string_view message);
// Logs "<context>: <what()>" when `failure` holds an exception, so that a task nobody
// waits for never ends silently; it is the completion handler of such tasks.
void logException(std::string_view context, std::exception_ptr failure);
// logException with the context "unexpected failure".
void logUnexpected(std::exception_ptr failure);
[[noreturn]] void logFatal(std::string_view message);
void printOut(std::string_view text);
void printErr(std::string_view text);

// Per-request console lines: queued, and written together by flushOut, so that a
// busy tunnel spends one write on many lines. Returns true when the queue was
// empty, that is when the caller must arrange a flushOut soon. printOut and the
// end of the process flush first, so lines keep their order.
bool queueOut(std::string_view text);
void flushOut();

}  // namespace quorvane
