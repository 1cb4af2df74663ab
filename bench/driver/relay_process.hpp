#pragma once
// Starting and stopping the real relay for the relay scenarios, on two free ports of
// 127.0.0.1, and asking it which clients are connected.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::bench {

struct RelayCommand {
  std::string binary;
  std::string logPath = "/dev/null";  // its standard error (a line per exchange)
  std::vector<int> cores;             // where it may run; all cores when empty
};

struct RelayProcess {
  pid_t pid = -1;
  unsigned short port = 0;        // the owner's side: inspector, API, tunnels
  unsigned short ingestPort = 0;  // the callers' side
};

// Starts the relay with its default settings and waits (up to 10 s) until it answers.
std::optional<RelayProcess> startRelay(const RelayCommand& command, std::string& error);

// SIGTERM, then SIGKILL after 5 s; reaps it. Returns "" after a clean exit.
std::string stopRelay(RelayProcess& relay);

// Whether the relay counts endpoint `id`'s client as connected.
bool clientConnected(const RelayProcess& relay, const std::string& id);

// How many clients of endpoints whose id starts with `prefix` are connected, from the
// relay's log at `logPath` (its index page lists only the first hundred, and asking the
// API about an endpoint makes the relay remember it, which would count in its memory).
std::size_t connectedInLog(const std::string& logPath, const std::string& prefix);

}  // namespace quorvane::bench
