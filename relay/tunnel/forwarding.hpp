#pragma once
// One request sent through its endpoint's tunnel and answered: a caller's, or a
// replay of a stored one.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/byte_buffer.hpp"
#include "relay/front/reply.hpp"
#include "relay/tunnel/registry.hpp"

namespace quorvane::relay {

// A request as the client gets it: the path the local server sees, the raw query
// (without "?") and the fields to forward.
struct SentRequest {
  std::string method;
  std::string path;
  std::string query;
  FieldList headers;
  // The body, shared with the message and then with the history, which cuts it to its
  // bounds when it records the exchange.
  SharedBytes body;
  std::uint64_t bodySize = 0;  // the whole body's length
};

// Sends `request` to the client of `endpointId` as a "request" message and waits for
// its response. The answer is the client's response, or an error reply: 502 without a
// client or when the client goes away, 504 when no response comes within the reply
// timeout, 503 when the relay shuts down meanwhile or when the message would not fit
// in the client's queue. The caller's share of the memory limit keeps covering the body
// until the answer is in.
boost::asio::awaitable<Reply> sendThroughTunnel(TunnelSide tunnel, const std::string& endpointId, SentRequest& request);

}  // namespace quorvane::relay
