#include "relay/tunnel/forwarding.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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

// Builds the tunnel message of `request`: a request to send, or the error reply that
// takes its place. This runs on the caller's event loop, so that the callers' loops share
// the encoding between them.
std::variant<OutgoingMessage, Reply> buildMessage(TunnelSide tunnel, SentRequest& request, BudgetShare& bodyHeld) {
  const Settings& settings = tunnel.settings;
  TunnelRequest message{newRequestId(tunnel.registry), request.method,  request.path,
                        parseQuery(request.query),     request.headers, std::move(request.body)};
  // The message is measured before it is built: while it is built the body is held
  // twice, once as it came and once escaped.
  std::size_t size = encodedSize(message);
  auto giveBack = [&] { request.body = std::move(message.body); };
  if (size + bodyHeld.bytes() > settings.memoryLimit) {
    giveBack();
    return errorReply(413, "request too large: its tunnel message would take " + std::to_string(size) +
                               " bytes, more than the relay's memory limit");
  }
  BudgetShare held(tunnel.bodies);
  if (!held.resize(size)) {
    giveBack();
    return errorReply(503, "the relay is busy: its memory for requests in flight is used up");
  }
  OutgoingMessage outgoing{message.requestId, encodeRequest(message, size), std::move(held)};
  giveBack();
  keepForHistory(settings.history, request.body);
  bodyHeld.resize(request.body.size());
  return outgoing;
}

// Queues the message and waits for its answer, on the client's event loop: its queue
// and the callers waiting for its answers are that loop's.
asio::awaitable<Reply> sendOnClientLoop(const Settings& settings, std::shared_ptr<TunnelClient> client,
                                        const std::string& shownId, OutgoingMessage outgoing) {
  // One message always fits in an empty queue, however large.
  if (client->queuedBytes() > 0 && client->queuedBytes() + outgoing.text.size() > settings.queueLimit)
    co_return errorReply(503, "the client for endpoint " + shownId + " is not keeping up: its queue is full");
  auto call = std::make_shared<PendingCall>(client->executor());
  std::string requestId = outgoing.requestId;
  if (!client->send(std::move(outgoing)))
    co_return errorReply(502, "the client for endpoint " + shownId + " is disconnecting");
  client->expect(requestId, call);

  call->wake.expires_after(settings.replyTimeout);
  co_await call->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (call->answer) co_return std::move(*call->answer);
  client->forget(requestId);
  // The caller has given up: a request not yet written is not sent at all.
  client->withdraw(requestId);
  co_return errorReply(
      504, "no response from the client for endpoint " + shownId + " within " + seconds(settings.replyTimeout));
}

}  // namespace

asio::awaitable<Reply> sendThroughTunnel(TunnelSide tunnel, const std::string& endpointId, SentRequest& request,
                                         BudgetShare& bodyHeld) {
  request.bodySize = request.body.size();
  if (tunnel.registry.closing) co_return errorReply(503, "the relay is shutting down");
  // Callers know the endpoint by its ingest id only.
  const std::string shownId = ingestIdOf(tunnel.ingestIds, endpointId);
  std::shared_ptr<TunnelClient> client = clientOf(tunnel.registry, endpointId);
  if (!client) co_return errorReply(502, "no client connected for endpoint " + shownId);
  auto built = buildMessage(tunnel, request, bodyHeld);
  if (auto* refused = std::get_if<Reply>(&built)) co_return std::move(*refused);
  OutgoingMessage outgoing = std::move(std::get<OutgoingMessage>(built));
  auto executor = client->executor();
  if (executor == co_await asio::this_coro::executor)
    co_return co_await sendOnClientLoop(tunnel.settings, std::move(client), shownId, std::move(outgoing));
  // The caller's loop waits while the client's loop sends and collects the answer.
  co_return co_await asio::co_spawn(executor,
                                    sendOnClientLoop(tunnel.settings, std::move(client), shownId, std::move(outgoing)),
                                    asio::use_awaitable);
}

}  // namespace quorvane::relay
