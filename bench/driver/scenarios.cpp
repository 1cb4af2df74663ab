/*
 * Builds the lists of scenarios and the path each asks of the local server. Small builders fill in
 * a Scenario, modifiers such as throughRelay() take a copy and change it, and describe() then
 * writes the text from the finished fields. That order matters, since the description quotes
 * counts and sizes: code that changes them afterwards has to call describe() again, as scaled()
 * and wholeFrames() do. relayScenarios() returns its list already described, so the standard and
 * quick lists append it as it is.
 */
#include "bench/driver/scenarios.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::bench {

namespace {

constexpr std::size_t mebibyte = std::size_t(1) << 20;

Scenario small(std::size_t requests) {
  Scenario s;
  s.name = "small";
  s.method = "GET";
  s.answer = AnswerKind::small;
  s.requests = requests;
  s.inFlight = 64;
  s.limit = std::chrono::seconds(120);
  return s;
}

Scenario echo(std::size_t requests) {
  Scenario s;
  s.name = "echo-1MiB";
  s.method = "POST";
  s.answer = AnswerKind::echo;
  s.bodyBytes = mebibyte;
  s.requests = requests;
  s.inFlight = 8;
  s.limit = std::chrono::seconds(120);
  return s;
}

Scenario big(std::size_t bodyBytes, std::size_t requests) {
  Scenario s;
  s.name = "big";
  s.method = "POST";
  s.answer = AnswerKind::echo;
  s.bodyBytes = bodyBytes;
  s.requests = requests;
  s.inFlight = 1;
  s.limit = std::chrono::seconds(180);
  return s;
}

// Putting every request in flight at once makes `inFlight` equal to `requests`, and scaled()
// recognises this kind of scenario by that equality.
Scenario fanout(std::size_t requests, int delayMs) {
  Scenario s;
  s.name = "fanout";
  s.method = "GET";
  s.answer = AnswerKind::delayed;
  s.delayMs = delayMs;
  s.requests = requests;
  s.inFlight = requests;
  s.limit = std::chrono::seconds(90);
  return s;
}

// Many large local answers at once: the client reads them all concurrently.
Scenario fanoutLarge(std::size_t requests) {
  Scenario s;
  s.name = "fanout-1MiB";
  s.method = "GET";
  s.answer = AnswerKind::large;
  s.answerBytes = mebibyte;
  s.requests = requests;
  s.inFlight = requests;
  s.limit = std::chrono::seconds(90);
  return s;
}

// The changed name keeps both echo variants apart in the tables. It still begins with "echo-1MiB",
// which is what checkTargets looks for, so the same targets apply.
Scenario oneFramePerMessage(Scenario s) {
  s.name += "-whole";
  s.serviceFrameBytes = 0;
  return s;
}

Scenario idle(std::chrono::milliseconds wait) {
  Scenario s;
  s.name = "idle";
  s.idleOnly = true;
  s.idleWait = wait;
  s.limit = std::chrono::seconds(20);
  return s;
}

// A `loadTime` above zero means a load that lasts for a time, and the request count is then not
// used in the description. Zero keeps the fixed count of requests.
Scenario throughRelay(Scenario s, std::chrono::seconds loadTime) {
  s.name = "relay-" + s.name;
  s.throughRelay = true;
  s.loadTime = loadTime;
  return s;
}

// One request per endpoint, so `requests` follows `endpoints`. The answer kind stays at its
// default, small, which localPath() maps to "/stamp" for a relay scenario.
Scenario manyTunnels(std::size_t endpoints) {
  Scenario s;
  s.name = "relay-tunnels";
  s.throughRelay = true;
  s.endpoints = endpoints;
  s.requests = endpoints;
  s.method = "GET";
  s.limit = std::chrono::seconds(300);
  return s;
}

// The cases go from the most special to the general. A scenario with endpoints also has
// throughRelay set, and a timed relay load would match the plain relay case too, so swapping them
// would give the wrong text.
void describe(Scenario& s) {
  if (s.endpoints > 0) {
    s.description = std::to_string(s.endpoints) +
                    " endpoints with a client each: relay RSS when idle, then one GET to each of them";
    return;
  }
  if (s.throughRelay && s.loadTime.count() > 0) {
    std::string what = s.bodyBytes > 0 ? std::to_string(s.bodyBytes / mebibyte) + " MiB text body echoed"
                                       : std::string("10-byte answer naming its request");
    s.description = "wrk at the relay's ingest URL, " + s.method + ", " + what + ", " + std::to_string(s.inFlight) +
                    " connections, " + std::to_string(s.loadTime.count()) + " s";
    return;
  }
  if (s.throughRelay) {
    s.description = "curl at the relay's ingest URL, one " + std::to_string(s.bodyBytes / mebibyte) +
                    " MiB text body echoed, " + std::to_string(s.requests) + " requests one after another";
    return;
  }
  if (s.idleOnly) {
    s.description = "client RSS " + std::to_string(s.idleWait.count()) + " ms after connecting";
    return;
  }
  std::string what;
  switch (s.answer) {
    case AnswerKind::small:
      what =
          (s.bodyBytes > 0 ? std::to_string(s.bodyBytes / mebibyte) + " MiB body, " : std::string()) + "2-byte answer";
      break;
    case AnswerKind::echo: {
      std::size_t mib = s.bodyBytes / mebibyte;
      // Sizes that are not whole MiB are written in bytes, because the division would cut them:
      // 1,572,864 bytes would otherwise read as 1 MiB.
      what = (mib > 0 && s.bodyBytes % mebibyte == 0 ? std::to_string(mib) + " MiB"
                                                     : std::to_string(s.bodyBytes) + "-byte") +
             " text body echoed";
      break;
    }
    case AnswerKind::delayed: what = "answer delayed " + std::to_string(s.delayMs) + " ms"; break;
    case AnswerKind::large: what = std::to_string(s.answerBytes / mebibyte) + " MiB answer"; break;
  }
  if (s.serviceFrameBytes == 0) what += ", one frame per service message";
  s.description =
      s.method + ", " + what + ", K=" + std::to_string(s.inFlight) + ", " + std::to_string(s.requests) + " requests";
}

std::vector<Scenario> described(std::vector<Scenario> list) {
  for (auto& s : list) describe(s);
  return list;
}

}  // namespace

std::vector<Scenario> standardScenarios() {
  auto list = described({small(50'000), echo(300), oneFramePerMessage(echo(300)), big(64 * mebibyte, 3),
                         fanout(10'000, 2000), fanoutLarge(2000), idle(std::chrono::milliseconds(2000))});
  for (auto& s : relayScenarios(false)) list.push_back(s);
  return list;
}

std::vector<Scenario> syscallScenarios() {
  Scenario upload = echo(100);
  upload.name = "upload-1MiB";
  // The echo becomes a pure upload by changing the answer alone: 1 MiB still goes in, but a short
  // answer comes back.
  upload.answer = AnswerKind::small;
  Scenario download = fanoutLarge(100);
  download.name = "download-1MiB";
  // Lowers the fan-out's 100 requests at once to 8, the same as the upload.
  download.inFlight = 8;
  return described({upload, download});
}

std::vector<Scenario> quickScenarios() {
  auto list = described({small(2'000), echo(16), oneFramePerMessage(echo(16)), big(8 * mebibyte, 1), fanout(300, 200),
                         fanoutLarge(100), idle(std::chrono::milliseconds(300))});
  for (auto& s : relayScenarios(true)) list.push_back(s);
  return list;
}

std::vector<Scenario> relayScenarios(bool quick) {
  auto seconds = std::chrono::seconds(quick ? 1 : 10);
  // The zero request counts are placeholders, since these two loads run for `seconds`. The big
  // body has no load time and keeps its count.
  return described({throughRelay(small(0), seconds), throughRelay(echo(0), seconds),
                    throughRelay(big((quick ? 8 : 64) * mebibyte, quick ? 1 : 3), std::chrono::seconds(0)),
                    manyTunnels(quick ? 20 : 2000)});
}

Scenario scaled(Scenario base, double factor) {
  // Idle and many-tunnel scenarios are returned unchanged by any factor.
  if (base.idleOnly || base.endpoints > 0) return base;
  if (base.throughRelay && base.loadTime.count() > 0) {
    // Rounds to whole seconds but keeps at least one: 10 s at 0.25 becomes 3 s, and at 0.01 it
    // becomes 1 s, not 0, which would turn the scenario into one without a load time.
    base.loadTime = std::chrono::seconds(std::max<long long>(1, std::llround(base.loadTime.count() * factor)));
    describe(base);
    return base;
  }
  // Has to be read before `requests` changes. A fan-out of 2,000 at 0.1 becomes 200 requests with
  // 200 in flight, while an echo of 300 becomes 30 and keeps its 8.
  bool allAtOnce = base.inFlight == base.requests;
  base.requests = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(base.requests * factor)));
  if (allAtOnce) base.inFlight = base.requests;
  describe(base);
  return base;
}

// Unlike oneFramePerMessage() this keeps the name, so targets chosen by name still apply. Idle and
// relay scenarios come back as they were.
Scenario wholeFrames(Scenario base) {
  if (base.serviceFrameBytes == 0 || base.idleOnly || base.throughRelay) return base;
  base.serviceFrameBytes = 0;
  describe(base);
  return base;
}

std::string localPath(const Scenario& s) {
  if (s.throughRelay && s.answer == AnswerKind::small) return "/stamp";
  switch (s.answer) {
    case AnswerKind::small: return "/small";
    case AnswerKind::echo: return "/echo";
    case AnswerKind::delayed: return "/delay";
    case AnswerKind::large: return "/bytes";
  }
  // The switch covers every answer kind, so this is reached only by a value outside the enum.
  return "/";
}

}  // namespace quorvane::bench
