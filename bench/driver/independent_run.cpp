#include "bench/driver/independent_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/driver/tool_process.hpp"
#include "bench/driver/workload.hpp"

namespace quorvane::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double mebibyte = 1024.0 * 1024.0;

std::string serverUrl(const BenchSetup& setup, const Scenario& s) {
  // A literal address spares the tool the name lookup and picks the family the server listens on.
  std::string url = (setup.server.listensOnIpv6 ? "http://[::1]:" : "http://127.0.0.1:") +
                    std::to_string(setup.server.port) + localPath(s);
  char separator = '?';
  for (const auto& parameter : requestQuery(s)) {
    url += separator + parameter.first + "=" + parameter.second;
    separator = '&';
  }
  return url;
}

// A wrk time such as "812.34us", "1.20ms" or "2.00s", in milliseconds.
std::optional<double> milliseconds(const std::string& text) {
  // strtod stops at the unit: "1.20ms" gives 1.2 and "ms", "812.34us" becomes 0.81234. Any other
  // unit yields no value.
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  std::string unit(end);
  if (unit == "us") return value / 1e3;
  if (unit == "ms") return value;
  if (unit == "s") return value * 1e3;
  if (unit == "m") return value * 60e3;
  return std::nullopt;
}

// The POST script; wrk sends the same body on every request.
std::string writeBodyScript(const Scenario& s, std::string& error) {
  char path[] = "/tmp/quorvane-bench-wrk-XXXXXX.lua";
  // The 4 is the length of ".lua", which stays while the X's are replaced.
  int fd = mkstemps(path, 4);
  if (fd < 0) {
    error = std::string("wrk script: ") + std::strerror(errno);
    return {};
  }
  close(fd);
  std::ofstream script(path);
  // The script builds the body itself from its length: 100 bytes are 6 times the 16 digits plus 4
  // times "x".
  script << "wrk.method = \"POST\"\n"
         << "wrk.headers[\"Content-Type\"] = \"text/plain; charset=utf-8\"\n"
         << "wrk.body = string.rep(\"0123456789abcdef\", " << s.bodyBytes / 16 << ") .. string.rep(\"x\", "
         << s.bodyBytes % 16 << ")\n";
  return path;
}

RunResult runWrk(const Scenario& s, const BenchSetup& setup, double seconds) {
  RunResult result;
  result.mode = RunMode::independent;
  std::vector<std::string> arguments = {"wrk",
                                        "-t1",
                                        "-c" + std::to_string(s.inFlight),
                                        "-d" + std::to_string(std::lround(std::clamp(seconds, 1.0, 10.0))) + "s",
                                        "--timeout",
                                        "60s",
                                        "--latency"};
  std::string script;
  if (s.bodyBytes > 0) {
    script = writeBodyScript(s, result.failure);
    if (script.empty()) return result;
    arguments.insert(arguments.end(), {"-s", script});
  }
  arguments.push_back(serverUrl(setup, s));
  ToolOutput out = runTool(arguments, loadCores(setup));
  if (!script.empty()) unlink(script.c_str());
  if (!out.error.empty()) {
    result.failure = out.error;
    return result;
  }
  std::istringstream lines(out.text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second, third, fourth;
    words >> first >> second >> third >> fourth;
    if (first == "50%") {
      result.p50Ms = milliseconds(second).value_or(0);
    } else if (first == "99%") {
      result.p99Ms = milliseconds(second).value_or(0);
    } else if (second == "requests" && third == "in") {
      result.answered = result.requests = std::strtoull(first.c_str(), nullptr, 10);
      result.seconds = milliseconds(fourth.substr(0, fourth.size() - 1)).value_or(0) / 1e3;
    } else if (line.find("Non-2xx") != std::string::npos) {
      result.wrong = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
      result.firstWrong = "answers other than 2xx";
    } else if (first == "Socket" && second == "errors:") {
      result.failure = "wrk " + line.substr(line.find_first_not_of(' '));
    }
  }
  if (result.seconds <= 0) result.failure = "wrk printed no result";
  std::size_t bodyBytes = s.answer == AnswerKind::echo ? s.bodyBytes : s.answerBytes;
  result.bodyMiB = static_cast<double>(result.answered) * static_cast<double>(bodyBytes) / mebibyte;
  return result;
}

// curl fetches each answer once, all of them asked for at once (curl caps how many
// transfers run at the same time: 300 in Debian 12's curl).
RunResult runCurlFanout(const Scenario& s, const BenchSetup& setup) {
  RunResult result;
  result.mode = RunMode::independent;
  result.requests = s.requests;
  char path[] = "/tmp/quorvane-bench-curl-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    result.failure = std::string("curl config: ") + std::strerror(errno);
    return result;
  }
  close(fd);
  {
    std::ofstream config(path);
    std::string url = serverUrl(setup, s);
    for (std::size_t i = 0; i < s.requests; ++i) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  auto started = Clock::now();
  ToolOutput out =
      runTool({"curl", "--silent", "--parallel", "--parallel-immediate", "--parallel-max", std::to_string(s.requests),
               "--write-out", "%{http_code} %{size_download}\\n", "--config", path},
              loadCores(setup));
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  unlink(path);
  std::istringstream lines(out.text);
  std::string expected = "200 " + std::to_string(s.answerBytes), line;
  while (std::getline(lines, line)) {
    if (line == expected)
      ++result.answered;
    else if (result.firstWrong.empty())
      result.firstWrong = "curl: " + line;
  }
  result.wrong = s.requests - std::min(s.requests, result.answered);
  if (!out.error.empty() && result.answered == 0) result.failure = out.error;
  result.bodyMiB = static_cast<double>(result.answered) * static_cast<double>(s.answerBytes) / mebibyte;
  return result;
}

}  // namespace

bool hasIndependentRun(const Scenario& s) { return !s.idleOnly && s.answer != AnswerKind::delayed; }

RunResult runIndependent(const Scenario& s, const BenchSetup& setup, double seconds) {
  // curl runs until its transfers are done, so `seconds` matters only to wrk.
  if (s.answer == AnswerKind::large) return runCurlFanout(s, setup);
  return runWrk(s, setup, seconds);
}

}  // namespace quorvane::bench
