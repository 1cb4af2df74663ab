#pragma once
// The callers' connections as the front keeps count of them: how many are open
// (tunnels included), which wait for their next request, and whether the relay is
// shutting down. Freed memory goes back to the system as their number drops after a
// burst (subscribers, handshakes, heads).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>

#include "core/memory_return.hpp"
#include "relay/front/relay_stream.hpp"

namespace quorvane::relay {

// One event loop's connections: each loop keeps its own, and only it touches them.
struct Connections {
  // Connections waiting for their next request, with the time they began to wait;
  // shutdown closes them, and so does a lack of descriptors, oldest first.
  std::map<RelayStream*, std::chrono::steady_clock::time_point> idle;
  std::atomic<std::size_t> open = 0;  // shutdown, on another loop, waits until this drops to zero
  MemoryReturn memory;                // counts every open connection too
  bool shuttingDown = false;
};

// Counts a connection as open for as long as it is served: shutdown waits until the
// count drops to zero.
class OpenConnection {
 public:
  explicit OpenConnection(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { --count_; }

 private:
  std::atomic<std::size_t>& count_;
};

// Out of descriptors: the connections that have waited longest for their next
// request make room for new callers, as they would after their idle limit.
void closeLongestIdle(Connections& connections);

// Closes every connection waiting for its next request (the relay shuts down).
void closeIdle(Connections& connections);

}  // namespace quorvane::relay
