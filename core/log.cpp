#include "core/log.hpp"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "core/json.hpp"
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

std::atomic<LogStyle> chosenStyle{LogStyle::localTime};

// The relay logs from every event loop's thread; a line of many kilobytes is more than
// a pipe takes in one piece, so without the lock two of them could mix.
void writeLogLine(std::string_view line) {
  static std::mutex guard;
  std::lock_guard held(guard);
  writeAll(STDERR_FILENO, line);
}

// "2006/01/02 15:04:05 " in local time: the client's format.
std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return {stamp, length};
}

// A JSON string as core/json writes one, with DEL and the C1 controls (U+0080..U+009F,
// CSI among them) escaped as well: a terminal that shows the log acts on no byte of it.
void appendLogString(std::string& out, std::string_view text) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  json::StringSink sink(out);
  sink.write("\"", 1);
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    bool control = c == 0x7F || (c == 0xC2 && next >= 0x80 && next < 0xA0);
    if (!control) continue;
    json::appendStringCharacters(sink, text.substr(run, i - run));
    unsigned value = c == 0x7F ? c : next;
    const char escape[] = {'\\', 'u', '0', '0', hexDigits[value >> 4], hexDigits[value & 0xF]};
    sink.write(escape, sizeof escape);
    if (c == 0xC2) ++i;
    run = i + 1;
  }
  json::appendStringCharacters(sink, text.substr(run));
  sink.write("\"", 1);
  sink.flush();
}

void appendMember(std::string& out, std::string_view name) {
  out += ',';
  appendLogString(out, name);
  out += ':';
}

void appendValue(std::string& out, const LogField& field) {
  if (const auto* text = std::get_if<std::string>(&field.value)) {
    appendLogString(out, *text);
  } else if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
    out += std::to_string(*number);
  } else {
    out += std::get<bool>(field.value) ? "true" : "false";
  }
}

// One line in the chosen style; in the text styles `fields` are not written.
void writeLine(std::string_view message, const std::vector<LogField>& fields) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  LogStyle style = chosenStyle.load(std::memory_order_relaxed);
  if (style == LogStyle::utcJson) {
    line = "{\"time\":\"" + utcTime(std::chrono::system_clock::now()) + "\"";
    appendMember(line, "message");
    appendLogString(line, message);
    for (const LogField& field : fields) {
      appendMember(line, field.name);
      appendValue(line, field);
    }
    line += '}';
  } else {
    line = style == LogStyle::utcText ? utcTime(std::chrono::system_clock::now()) + " " : localStamp();
    line.append(message);
  }
  line.push_back('\n');
  writeLogLine(line);
}

}  // namespace

void setLogStyle(LogStyle style) { chosenStyle.store(style, std::memory_order_relaxed); }

LogStyle logStyle() { return chosenStyle.load(std::memory_order_relaxed); }

void logLine(std::string_view message) { writeLine(message, {}); }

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

void logEvent(std::string_view message) { logEvent(message, {}); }

// The JSON style escapes every control byte itself, and keeps the message as it came.
void logEvent(std::string_view message, const std::vector<LogField>& fields) {
  if (chosenStyle.load(std::memory_order_relaxed) == LogStyle::utcJson) {
    writeLine(message, fields);
  } else {
    writeLine(printable(message), fields);
  }
}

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
