/*
 * Console output written straight to file descriptors, without stdio buffering. Log lines are
 * stamped, built whole in one string and sent to standard error, while queued lines gather in one
 * pending string that flushOut sends to standard output. printOut and logFatal flush that string
 * first, so lines queued earlier come out ahead of theirs. The pending string has no lock, so
 * calls that touch it must not overlap.
 */
#include "core/log.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "core/text.hpp"

namespace quorvane {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing console
    }
    // A write may accept only part of the text; the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string& pendingOut() {
  static std::string pending;
  return pending;
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(stampLength + message.size() + 1);
  line.append(stamp, stampLength);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void logFatal(std::string_view message) {
  flushOut();
  logLine(message);
  std::exit(1);
}

void printOut(std::string_view text) {
  flushOut();
  writeAll(STDOUT_FILENO, text);
}

bool queueOut(std::string_view text) {
  std::string& pending = pendingOut();
  // Read before the append, so only the call that starts a batch returns true.
  bool first = pending.empty();
  pending.append(text);
  return first;
}

void flushOut() {
  std::string& pending = pendingOut();
  if (pending.empty()) return;
  writeAll(STDOUT_FILENO, pending);
  pending.clear();
  // clear() keeps the capacity, so memory from a large burst is given back here.
  if (pending.capacity() > 64 * 1024) pending.shrink_to_fit();
}
void printErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

void logEvent(std::string_view message) { logLine(printable(message)); }

void logException(std::string_view context, std::exception_ptr failure) {
  // Rethrowing a null exception_ptr is undefined, and null here means the task did not fail.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logEvent(std::string(context) + ": " + e.what());
  } catch (...) {
    logEvent(std::string(context) + ": an exception of unknown type");
  }
}

void logUnexpected(std::exception_ptr failure) { logException("unexpected failure", failure); }

}  // namespace quorvane
