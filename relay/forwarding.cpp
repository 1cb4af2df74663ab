#include "relay/forwarding.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/query.hpp"
#include "relay/tunnel_messages.hpp"
#include "relay/tunnel_side.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Fields that describe the caller's connection to the relay, not the request.
bool isHopByHop(const std::string& lowerName) {
  static const std::array<std::string_view, 8> names = {
      "connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade", "expect"};
  return std::find(names.begin(), names.end(), lowerName) != names.end();
}

// The first value of each field name, spelled as the caller sent it.
fieldList firstValues(const http::request<http::string_body>& request) {
  fieldList headers;
  std::unordered_set<std::string> seen;
  for (const auto& field : request) {
    std::string lower = lowerCase(field.name_string());
    if (isHopByHop(lower) || !seen.insert(lower).second) continue;
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

std::string seconds(std::chrono::milliseconds duration) {
  auto count = duration.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

}  // namespace

asio::awaitable<reply> forwardThroughTunnel(relayState& state, const std::string& endpointId,
                                            http::request<http::string_body>& request, std::string path,
                                            std::string_view query) {
  if (state.shuttingDown) co_return errorReply(503, "the relay is shutting down");
  auto client = state.clients.find(endpointId);
  if (client == state.clients.end()) co_return errorReply(502, "no client connected for endpoint " + endpointId);

  tunnelRequest message{newRequestId(state),
                        std::string(request.method_string()),
                        std::move(path),
                        parseQuery(query),
                        firstValues(request),
                        std::move(request.body())};
  auto call = std::make_shared<pendingCall>(co_await asio::this_coro::executor);
  call->client = client->second.get();
  std::string requestId = message.requestId;
  if (!client->second->send(encodeRequest(message)))
    co_return errorReply(502, "the client for endpoint " + endpointId + " is disconnecting");
  state.pending.emplace(requestId, call);

  call->wake.expires_after(state.config.replyTimeout);
  co_await call->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (call->answer) co_return std::move(*call->answer);
  state.pending.erase(requestId);
  co_return errorReply(504, "no response from the client for endpoint " + endpointId + " within " +
                                seconds(state.config.replyTimeout));
}

}  // namespace quorvane::relay
