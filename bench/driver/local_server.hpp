#pragma once
// The local HTTP server that the client forwards to, and that the direct mode calls
// straight: a child process with one event loop, keep-alive, and these answers:
//   GET  /small          "ok"
//   POST /echo           the request body
//   GET  /delay?ms=N     "ok" after N milliseconds
//   GET  /bytes?n=N      N bytes of the benchmark's text
//   GET  /stamp/TEXT     TEXT (up to 32 bytes)
#include <sys/types.h>

#include <optional>
#include <string>

namespace quorvane::bench {

struct LocalServer {
  pid_t pid = -1;
  unsigned short port = 0;
  bool listensOnIpv6 = false;  // also on [::1], where the client tries "localhost" first
};

// Binds 127.0.0.1 (and [::1] on the same port where it can), then forks the server.
// Call before the driver creates its own event loop.
std::optional<LocalServer> startLocalServer(std::string& error);

// Ends the server process and reaps it.
void stopLocalServer(const LocalServer& server);

}  // namespace quorvane::bench
