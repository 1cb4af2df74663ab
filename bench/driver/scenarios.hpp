#pragma once
// The benchmark's scenarios: what each one sends, how much of it, how many requests
// stay in flight, and the hard time limit of one run.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quorvane::bench {

enum class AnswerKind { small, echo, delayed, large };

struct Scenario {
  std::string name;
  std::string description;
  std::string method;  // "GET" or "POST"
  AnswerKind answer = AnswerKind::small;
  std::size_t bodyBytes = 0;    // request body; the echo answers with the same bytes
  int delayMs = 0;              // how long the local server waits before a delayed answer
  std::size_t answerBytes = 0;  // the size of a large answer
  // Payload bytes per frame of the service's messages; 0 sends each message as one frame.
  std::size_t serviceFrameBytes = 4096;
  std::size_t requests = 0;
  std::size_t inFlight = 1;  // K: requests outstanding at once
  bool idleOnly = false;     // no load: the client's memory a while after connecting
  std::chrono::milliseconds idleWait{0};
  std::chrono::seconds limit{60};  // one run stops by itself after this
  // Through the real relay and client instead of the driver as the service; the load
  // comes from wrk (curl for a single large body) at the relay's ingest side.
  bool throughRelay = false;
  std::chrono::seconds loadTime{0};  // how long wrk sends (relay scenarios with wrk)
  std::size_t endpoints = 0;         // many endpoints, a client each, idle (relay-tunnels)
};

// The full-size scenarios, in the order they run.
std::vector<Scenario> standardScenarios();

// The body path one direction at a time, for counting system calls per MiB: 1 MiB
// request bodies with a 2-byte answer, then 1 MiB answers to bodiless requests.
std::vector<Scenario> syscallScenarios();

// The same scenarios cut down to a smoke run of a few seconds.
std::vector<Scenario> quickScenarios();

// The end-to-end scenarios through the relay and the client (full size or quick).
std::vector<Scenario> relayScenarios(bool quick);

// Multiplies the request counts (never below one request, never below K where every
// request is meant to be in flight at once).
Scenario scaled(Scenario base, double factor);

// Every scenario with one frame per service message instead of 4 KiB frames.
Scenario wholeFrames(Scenario base);

// The local server's path for the scenario's answer ("/small", "/echo", "/delay", "/bytes";
// "/stamp" for the relay scenarios' small answer).
std::string localPath(const Scenario& s);

}  // namespace quorvane::bench
