#include "bench/driver/scenarios.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::bench {

namespace {

constexpr std::size_t mebibyte = std::size_t(1) << 20;

scenario small(std::size_t requests) {
  scenario s;
  s.name = "small";
  s.method = "GET";
  s.answer = answerKind::small;
  s.requests = requests;
  s.inFlight = 64;
  s.limit = std::chrono::seconds(120);
  return s;
}

scenario echo(std::size_t requests) {
  scenario s;
  s.name = "echo-1MiB";
  s.method = "POST";
  s.answer = answerKind::echo;
  s.bodyBytes = mebibyte;
  s.requests = requests;
  s.inFlight = 8;
  s.limit = std::chrono::seconds(120);
  return s;
}

scenario big(std::size_t bodyBytes, std::size_t requests) {
  scenario s;
  s.name = "big";
  s.method = "POST";
  s.answer = answerKind::echo;
  s.bodyBytes = bodyBytes;
  s.requests = requests;
  s.inFlight = 1;
  s.limit = std::chrono::seconds(180);
  return s;
}

scenario fanout(std::size_t requests, int delayMs) {
  scenario s;
  s.name = "fanout";
  s.method = "GET";
  s.answer = answerKind::delayed;
  s.delayMs = delayMs;
  s.requests = requests;
  s.inFlight = requests;
  s.limit = std::chrono::seconds(90);
  return s;
}

// Many large local answers at once: the client reads them all concurrently.
scenario fanoutLarge(std::size_t requests) {
  scenario s;
  s.name = "fanout-1MiB";
  s.method = "GET";
  s.answer = answerKind::large;
  s.answerBytes = mebibyte;
  s.requests = requests;
  s.inFlight = requests;
  s.limit = std::chrono::seconds(90);
  return s;
}

scenario oneFramePerMessage(scenario s) {
  s.name += "-whole";
  s.serviceFrameBytes = 0;
  return s;
}

scenario idle(std::chrono::milliseconds wait) {
  scenario s;
  s.name = "idle";
  s.idleOnly = true;
  s.idleWait = wait;
  s.limit = std::chrono::seconds(20);
  return s;
}

void describe(scenario& s) {
  if (s.idleOnly) {
    s.description = "client RSS " + std::to_string(s.idleWait.count()) + " ms after connecting";
    return;
  }
  std::string what;
  switch (s.answer) {
    case answerKind::small:
      what = (s.bodyBytes > 0 ? std::to_string(s.bodyBytes / mebibyte) + " MiB body, " : std::string()) +
             "2-byte answer";
      break;
    case answerKind::echo: {
      std::size_t mib = s.bodyBytes / mebibyte;
      what = (mib > 0 && s.bodyBytes % mebibyte == 0 ? std::to_string(mib) + " MiB"
                                                     : std::to_string(s.bodyBytes) + "-byte") +
             " text body echoed";
      break;
    }
    case answerKind::delayed: what = "answer delayed " + std::to_string(s.delayMs) + " ms"; break;
    case answerKind::large: what = std::to_string(s.answerBytes / mebibyte) + " MiB answer"; break;
  }
  if (s.serviceFrameBytes == 0) what += ", one frame per service message";
  s.description = s.method + ", " + what + ", K=" + std::to_string(s.inFlight) + ", " +
                  std::to_string(s.requests) + " requests";
}

std::vector<scenario> described(std::vector<scenario> list) {
  for (auto& s : list) describe(s);
  return list;
}

}  // namespace

std::vector<scenario> standardScenarios() {
  return described({small(50'000), echo(300), oneFramePerMessage(echo(300)), big(64 * mebibyte, 3),
                    fanout(10'000, 2000), fanoutLarge(2000), idle(std::chrono::milliseconds(2000))});
}

std::vector<scenario> syscallScenarios() {
  scenario upload = echo(100);
  upload.name = "upload-1MiB";
  upload.answer = answerKind::small;
  scenario download = fanoutLarge(100);
  download.name = "download-1MiB";
  download.inFlight = 8;
  return described({upload, download});
}

std::vector<scenario> quickScenarios() {
  return described({small(2'000), echo(16), oneFramePerMessage(echo(16)), big(8 * mebibyte, 1), fanout(300, 200),
                    fanoutLarge(100), idle(std::chrono::milliseconds(300))});
}

scenario scaled(scenario base, double factor) {
  if (base.idleOnly) return base;
  bool allAtOnce = base.inFlight == base.requests;
  base.requests = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(base.requests * factor)));
  if (allAtOnce) base.inFlight = base.requests;
  describe(base);
  return base;
}

scenario wholeFrames(scenario base) {
  if (base.serviceFrameBytes == 0 || base.idleOnly) return base;
  base.serviceFrameBytes = 0;
  describe(base);
  return base;
}

std::string localPath(const scenario& s) {
  switch (s.answer) {
    case answerKind::small: return "/small";
    case answerKind::echo: return "/echo";
    case answerKind::delayed: return "/delay";
    case answerKind::large: return "/bytes";
  }
  return "/";
}

}  // namespace quorvane::bench
