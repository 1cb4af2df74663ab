#include "relay/tunnel/forwarding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/tunnel/messages.hpp"
#include "relay/tunnel/query.hpp"
#include "relay/tunnel/session.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;

std::string seconds(std::chrono::milliseconds duration) {
  auto count = duration.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

// What the history may keep of a body sent: the rest goes as soon as the message holds it.
void keepForHistory(const HistoryLimits& limits, std::string& body) {
  std::size_t keep = limits.bytesPerEndpoint;
  if (body.size() <= keep) return;
  body.resize(keep);
  body.shrink_to_fit();
}

}  // namespace

asio::awaitable<Reply> sendThroughTunnel(TunnelSide tunnel, const std::string& endpointId, SentRequest& request,
                                         BudgetShare& bodyHeld) {
  const Settings& settings = tunnel.settings;
  TunnelRegistry& registry = tunnel.registry;
  request.bodySize = request.body.size();
  if (registry.closing) co_return errorReply(503, "the relay is shutting down");
  // Callers know the endpoint by its ingest id only.
  const std::string shownId = ingestIdOf(tunnel.ingestIds, endpointId);
  auto found = registry.clients.find(endpointId);
  if (found == registry.clients.end()) co_return errorReply(502, "no client connected for endpoint " + shownId);
  std::shared_ptr<TunnelClient> client = found->second;

  TunnelRequest message{newRequestId(registry),    request.method,  request.path,
                        parseQuery(request.query), request.headers, std::move(request.body)};
  // The message is measured before it is built: while it is built the body is held
  // twice, once as it came and once escaped.
  std::size_t size = encodedSize(message);
  auto giveBack = [&] { request.body = std::move(message.body); };
  if (size + bodyHeld.bytes() > settings.memoryLimit) {
    giveBack();
    co_return errorReply(413, "request too large: its tunnel message would take " + std::to_string(size) +
                                  " bytes, more than the relay's memory limit");
  }
  // One message always fits in an empty queue, however large.
  if (client->queuedBytes() > 0 && client->queuedBytes() + size > settings.queueLimit) {
    giveBack();
    co_return errorReply(503, "the client for endpoint " + shownId + " is not keeping up: its queue is full");
  }
  BudgetShare held(tunnel.bodies);
  if (!held.resize(size)) {
    giveBack();
    co_return errorReply(503, "the relay is busy: its memory for requests in flight is used up");
  }
  OutgoingMessage outgoing{message.requestId, encodeRequest(message, size), std::move(held)};
  giveBack();
  keepForHistory(settings.history, request.body);
  bodyHeld.resize(request.body.size());

  auto call = std::make_shared<PendingCall>(co_await asio::this_coro::executor);
  call->client = client.get();
  std::string requestId = message.requestId;
  if (!client->send(std::move(outgoing)))
    co_return errorReply(502, "the client for endpoint " + shownId + " is disconnecting");
  registry.pending.emplace(requestId, call);

  call->wake.expires_after(settings.replyTimeout);
  co_await call->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (call->answer) co_return std::move(*call->answer);
  registry.pending.erase(requestId);
  // The caller has given up: a request not yet written is not sent at all.
  client->withdraw(requestId);
  co_return errorReply(
      504, "no response from the client for endpoint " + shownId + " within " + seconds(settings.replyTimeout));
}

}  // namespace quorvane::relay
