#include "bench/driver/checked_load.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "bench/driver/spread.hpp"
#include "bench/driver/tool_process.hpp"

namespace quorvane::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double mebibyte = 1024.0 * 1024.0;
constexpr std::size_t stampDigits = 10;

// A temporary file holding `text`; "" when it could not be written.
std::string writeTemporary(const char* pattern, int suffixLength, std::string_view text, std::string& error) {
  std::string path = pattern;
  int fd = mkstemps(path.data(), suffixLength);
  if (fd < 0) {
    error = std::string("temporary file: ") + std::strerror(errno);
    return {};
  }
  for (std::size_t written = 0; written < text.size();) {
    ssize_t wrote = write(fd, text.data() + written, text.size() - written);
    if (wrote <= 0) {
      if (wrote < 0 && errno == EINTR) continue;
      error = std::string("temporary file: ") + std::strerror(errno);
      close(fd);
      unlink(path.c_str());
      return {};
    }
    written += static_cast<std::size_t>(wrote);
  }
  close(fd);
  return path;
}

// Each request carries a stamp of ten digits (the body's first bytes, or the path of a
// GET); each answer must carry the stamp of a request sent and not yet answered, and
// the rest of the body must be the body sent. A status other than 200 is a request
// the relay did not get through (a lost one).
std::string checkingScript(const Scenario& s, const std::string& pathPrefix, const std::string& restPath) {
  std::ostringstream lua;
  lua << "local size = " << s.bodyBytes << "\n"
      << "local prefix = \"" << pathPrefix << "\"\n"
      << "local rest = \"\"\n"
      << "if size > 0 then\n"
      << "  local file = assert(io.open(\"" << restPath << "\", \"rb\"))\n"
      << "  rest = file:read(\"*a\")\n"
      << "  file:close()\n"
      << "end\n"
      << R"lua(local counter = 0
local outstanding = {}
local answered = {}
local bodyHeaders = {["Content-Type"] = "text/plain; charset=utf-8"}
sent, good, wrong, duplicated, refused = 0, 0, 0, 0, 0
first = ""

local function fault(what)
  if first == "" then first = what end
end

request = function()
  counter = counter + 1
  local stamp = string.format("%010d", counter)
  outstanding[stamp] = true
  sent = sent + 1
  if size > 0 then
    return wrk.format("POST", prefix .. "/echo", bodyHeaders, stamp .. rest)
  end
  return wrk.format("GET", prefix .. "/stamp/" .. stamp)
end

response = function(status, headers, body)
  if status ~= 200 then
    refused = refused + 1
    fault("status " .. status .. ": " .. string.sub(body, 1, 80))
    return
  end
  local stamp = string.sub(body, 1, 10)
  if answered[stamp] then
    duplicated = duplicated + 1
    fault("a second answer for request " .. stamp)
    return
  end
  if not outstanding[stamp] then
    wrong = wrong + 1
    fault("an answer to no request sent: " .. string.sub(body, 1, 40))
    return
  end
  outstanding[stamp] = nil
  answered[stamp] = true
  local right
  if size > 0 then
    right = #body == size and string.sub(body, 11) == rest
  else
    right = #body == 10
  end
  if right then
    good = good + 1
  else
    wrong = wrong + 1
    fault("request " .. stamp .. ": body of " .. #body .. " bytes differs from the one sent")
  end
end

local threads = {}
setup = function(thread)
  table.insert(threads, thread)
end

done = function(summary, latency, requests)
  local t = threads[1]
  io.write(string.format("check: %d %d %d %d %d\n", t:get("sent"), t:get("good"), t:get("wrong"),
                         t:get("duplicated"), t:get("refused")))
  local e = summary.errors
  io.write(string.format("errors: %d %d %d %d\n", e.connect, e.read, e.write, e.timeout))
  io.write(string.format("time: %d %d %d\n", summary.duration, latency:percentile(50), latency:percentile(99)))
  io.write("first: " .. t:get("first") .. "\n")
end
)lua";
  return lua.str();
}

std::vector<unsigned long long> numbersAfter(const std::string& text, const std::string& label) {
  std::vector<unsigned long long> numbers;
  auto at = text.find(label);
  if (at == std::string::npos) return numbers;
  std::istringstream line(text.substr(at + label.size(), text.find('\n', at) - at - label.size()));
  unsigned long long value = 0;
  while (line >> value) numbers.push_back(value);
  return numbers;
}

std::string baseUrl(const LoadTarget& target) { return "http://127.0.0.1:" + std::to_string(target.port) + "/"; }

bool readWhole(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

RunResult runCheckedWrk(const Scenario& s, const Payload& body, const BenchSetup& setup, const LoadTarget& target) {
  RunResult result;
  std::string restPath;
  if (s.bodyBytes > 0) {
    restPath =
        writeTemporary("/tmp/quorvane-bench-body-XXXXXX", 0,
                       std::string_view(body.text).substr(std::min(stampDigits, body.text.size())), result.failure);
    if (restPath.empty()) return result;
  }
  std::string scriptPath = writeTemporary("/tmp/quorvane-bench-check-XXXXXX.lua", 4,
                                          checkingScript(s, target.pathPrefix, restPath), result.failure);
  if (scriptPath.empty()) {
    if (!restPath.empty()) unlink(restPath.c_str());
    return result;
  }
  ToolOutput out =
      runTool({"wrk", "-t1", "-c" + std::to_string(s.inFlight), "-d" + std::to_string(s.loadTime.count()) + "s",
               "--timeout", "10s", "-s", scriptPath, baseUrl(target)},
              bothCores(setup));
  unlink(scriptPath.c_str());
  if (!restPath.empty()) unlink(restPath.c_str());
  if (!out.error.empty()) {
    result.failure = out.error;
    return result;
  }
  auto check = numbersAfter(out.text, "check: ");
  auto errors = numbersAfter(out.text, "errors: ");
  auto time = numbersAfter(out.text, "time: ");
  if (check.size() != 5 || errors.size() != 4 || time.size() != 3 || time[0] == 0) {
    result.failure = "wrk printed no check result";
    return result;
  }
  result.answered = check[1] + check[2];
  result.wrong = check[2];
  result.duplicated = check[3];
  // Refused requests, timeouts and broken connections: the request got no answer.
  result.lost = check[4] + errors[0] + errors[1] + errors[2] + errors[3];
  result.requests = result.answered + result.lost;
  auto first = out.text.find("first: ");
  if (first != std::string::npos)
    result.firstWrong = out.text.substr(first + 7, out.text.find('\n', first) - first - 7);
  result.seconds = static_cast<double>(time[0]) / 1e6;
  result.p50Ms = static_cast<double>(time[1]) / 1e3;
  result.p99Ms = static_cast<double>(time[2]) / 1e3;
  result.bodyMiB = static_cast<double>(check[1]) * static_cast<double>(s.bodyBytes) / mebibyte;
  return result;
}

RunResult runCurlEchoes(const Scenario& s, const Payload& body, const BenchSetup& setup, const LoadTarget& target) {
  RunResult result;
  result.requests = s.requests;
  std::vector<double> times;
  std::string url = "http://127.0.0.1:" + std::to_string(target.port) + target.pathPrefix + "/echo";
  for (std::size_t index = 0; index < s.requests && result.failure.empty(); ++index) {
    std::string sent = requestBody(s, body, index);
    std::string bodyPath = writeTemporary("/tmp/quorvane-bench-big-XXXXXX", 0, sent, result.failure);
    if (bodyPath.empty()) break;
    std::string answerPath = bodyPath + ".answer";
    auto started = Clock::now();
    ToolOutput out = runTool({"curl", "-q", "--silent", "--max-time", std::to_string(s.limit.count()), "-H",
                              "Expect:", "-H", "Content-Type: text/plain; charset=utf-8", "--data-binary",
                              "@" + bodyPath, "--output", answerPath, "--write-out", "%{http_code}", url},
                             bothCores(setup));
    times.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    unlink(bodyPath.c_str());
    std::string answer;
    bool read = readWhole(answerPath, answer);
    unlink(answerPath.c_str());
    if (!out.error.empty() || out.text != "200" || !read) {
      ++result.lost;
      if (result.firstWrong.empty())
        result.firstWrong =
            "request " + stamp(index) + ": curl " + (out.error.empty() ? "status " + out.text : out.error);
      continue;
    }
    ++result.answered;
    if (answer != sent) {
      ++result.wrong;
      if (result.firstWrong.empty())
        result.firstWrong = "request " + stamp(index) + ": body of " + std::to_string(answer.size()) +
                            " bytes differs from the one sent";
    } else {
      result.bodyMiB += static_cast<double>(answer.size()) / mebibyte;
    }
  }
  for (double t : times) result.seconds += t;
  Spread spread = spreadOf(times);
  result.p50Ms = spread.median * 1e3;
  result.p99Ms = spread.max * 1e3;
  return result;
}

}  // namespace quorvane::bench
