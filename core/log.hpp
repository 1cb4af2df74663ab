#pragma once
// Console output. Log lines go to standard error, stamped with the local date and
// time ("2006/01/02 15:04:05 "); each line is one write, made under a lock, so that
// lines from concurrent tasks and threads never interleave. printOut writes to standard
// output unbuffered, so the status display and the per-request lines appear as they
// happen.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane {

// How log lines are stamped and shaped. The client keeps the default, its fixed format;
// the relay sets one of the others before its first line.
enum class LogStyle {
  localTime,  // "2006/01/02 15:04:05 message"
  utcText,    // "2027-01-01T07:34:04.123Z message": UTC, RFC 3339 with milliseconds
  utcJson,    // {"time":"2027-01-01T07:34:04.123Z","message":"...",...}: one object per line
};
void setLogStyle(LogStyle style);
LogStyle logStyle();

void logLine(std::string_view message);
// A log line of which parts came from outside (ids, paths, close reasons): every
// control byte is written as \xNN (see printable in core/text.hpp).
void logEvent(std::string_view message);

// A member of a log line that only the JSON style writes: a string (JSON-escaped, DEL
// and the C1 controls too), a whole number or a boolean.
struct LogField {
  std::string_view name;
  std::variant<std::string, std::uint64_t, bool> value;
};
// logEvent with members: the text styles write `message` alone, the JSON style writes
// the members after "time" and "message", in this order.
void logEvent(std::string_view message, const std::vector<LogField>& fields);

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
