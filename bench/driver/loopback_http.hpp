#pragma once
// A blocking HTTP/1.0 GET to a port on 127.0.0.1, for the few requests the driver
// makes itself around the relay scenarios (is the relay up, which clients are in).
#include <chrono>
#include <optional>
#include <string>

namespace quorvane::bench {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Nothing when the connection failed, the answer did not come within `limit`, was
// not HTTP, or was over 4 MiB; `error` says which.
std::optional<HttpAnswer> httpGet(unsigned short port, const std::string& target, std::chrono::milliseconds limit,
                                  std::string& error);

}  // namespace quorvane::bench
