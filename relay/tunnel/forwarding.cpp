#include "relay/tunnel/forwarding.hpp"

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

// Queues the message and waits for its answer, on the client's event loop: its queue
// and the callers waiting for its answers are that loop's.
asio::awaitable<Reply> sendOnClientLoop(const Settings& settings, std::shared_ptr<TunnelClient> client,
                                        const std::string& shownId, OutgoingMessage outgoing) {
  // One message always fits in an empty queue, however large.
  if (client->queuedBytes() > 0 && client->queuedBytes() + unescapedSize(*outgoing.request) > settings.queueLimit)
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
  Reply late = errorReply(
      504, "no response from the client for endpoint " + shownId + " within " + seconds(settings.replyTimeout));
  late.extensions = call->extensions;
  co_return late;
}

}  // namespace

asio::awaitable<Reply> sendThroughTunnel(TunnelSide tunnel, const std::string& endpointId, SentRequest& request) {
  request.bodySize = request.body ? request.body->size() : 0;
  if (tunnel.registry.closing) co_return errorReply(503, "the relay is shutting down");
  // Callers know the endpoint by its ingest id only.
  const std::string shownId = ingestIdOf(tunnel.ingestIds, endpointId);
  std::shared_ptr<TunnelClient> client = clientOf(tunnel.registry, endpointId);
  if (!client) co_return errorReply(502, "no client connected for endpoint " + shownId);
  std::string requestId = newRequestId(tunnel.registry);
  OutgoingMessage outgoing{.requestId = requestId,
                           .request = TunnelRequest{requestId, request.method, request.path, parseQuery(request.query),
                                                    request.headers, request.body, tunnel.settings.passRedirects}};
  auto executor = client->executor();
  if (executor == co_await asio::this_coro::executor)
    co_return co_await sendOnClientLoop(tunnel.settings, std::move(client), shownId, std::move(outgoing));
  // The caller's loop waits while the client's loop sends and collects the answer.
  co_return co_await asio::co_spawn(executor,
                                    sendOnClientLoop(tunnel.settings, std::move(client), shownId, std::move(outgoing)),
                                    asio::use_awaitable);
}

}  // namespace quorvane::relay
