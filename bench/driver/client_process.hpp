#pragma once
// Starting, stopping and reaping the real client binary.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvane::bench {

struct ClientCommand {
  std::string binary;
  std::string endpointId = "bench";
  std::string logPath = "/dev/null";  // the client's standard error; standard output always goes to /dev/null
  unsigned short servicePort = 0;
  unsigned short localPort = 0;
  int core = -1;                         // the core it is pinned to, -1 for none
  std::vector<int> cores;                // or the cores it may run on, when not pinned to one
  rlim_t openFileLimit = RLIM_INFINITY;  // the soft limit it starts with
};

// Starts `binary <endpoint id> --host localhost:<service> --port <local>` with default signal
// dispositions, no blocked signals and no proxy settings. It dies with the driver.
std::optional<pid_t> startClient(const ClientCommand& command, std::string& error);

// Sends a signal to a client this driver started and has not reaped yet; does
// nothing for an unset pid (never a broadcast).
void signalClient(pid_t pid, int signal);

// Whether the client has exited, without reaping it.
bool hasExited(pid_t pid);

// Waits for the client to exit, up to `limit`, then kills it. Returns "" after a
// clean exit with status 0, otherwise how it ended.
boost::asio::awaitable<std::string> reapClient(pid_t pid, std::chrono::milliseconds limit);

}  // namespace quorvane::bench
