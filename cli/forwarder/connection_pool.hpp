#pragma once
// Idle connections to local servers, kept for reuse per key (scheme, host and port).
// The connection released last is reused first: it is the one least likely to have
// been closed by the server meanwhile, and the others can time out at the server.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/net/stream.hpp"

namespace quorvane {

// Idle connections kept per key; enough for the concurrency a busy tunnel reaches,
// without holding thousands of sockets after a burst.
inline constexpr std::size_t maxIdlePerKey = 512;

template <class Connection>
class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t maxPerKey = maxIdlePerKey) : maxPerKey_(maxPerKey) {}

  // The idle connection for `key` released last that `stillUsable` accepts; the ones
  // it refuses on the way are closed. Null when none is left.
  template <class StillUsable>
  std::unique_ptr<Connection> take(const std::string& key, StillUsable&& stillUsable) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    while (!found->second.empty()) {
      std::unique_ptr<Connection> idle = std::move(found->second.back());
      found->second.pop_back();
      if (stillUsable(*idle)) return idle;
    }
    return nullptr;
  }

  // Keeps `connection` idle for `key`; closes it instead when the key has as many
  // idle connections as it may.
  void keep(const std::string& key, std::unique_ptr<Connection> connection) {
    auto& idle = idle_[key];
    if (idle.size() < maxPerKey_) idle.push_back(std::move(connection));
  }

  // Closes every idle connection.
  void clear() { idle_.clear(); }

 private:
  std::size_t maxPerKey_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

// Whether an idle connection is still as the last answer left it: open, with no byte
// waiting. A server that sent more than its answer (a body after a HEAD answer, bytes
// after the announced length) or closed it would otherwise hand the next request an
// answer that is not its own.
bool isQuiet(net::tcp::socket& socket);

}  // namespace quorvane
