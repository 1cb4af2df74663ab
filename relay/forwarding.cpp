/*
 * Carries one caller's request through a tunnel as a coroutine: it admits the message against the
 * memory and queue limits, queues it on the client, and sleeps on a timer until an answer or the
 * timeout. The memory share passes from the raw body to the encoded message on the way. The
 * PendingCall in state.pending links the sleeping coroutine to whoever fills in its answer.
 */
#include "relay/forwarding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/query.hpp"
#include "relay/request_rules.hpp"
#include "relay/tunnel_messages.hpp"
#include "relay/tunnel_side.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;

// Whole seconds are shortened, anything else stays exact: 30000 gives "30 s", 1500 gives "1500
// ms".
std::string seconds(std::chrono::milliseconds duration) {
  auto count = duration.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

}  // namespace

asio::awaitable<Reply> forwardThroughTunnel(RelayState& state, const std::string& endpointId, CallerRequest& request,
                                            BudgetShare& bodyHeld, std::string path, std::string_view query) {
  if (state.shuttingDown) co_return errorReply(503, "the relay is shutting down");
  auto found = state.clients.find(endpointId);
  if (found == state.clients.end()) co_return errorReply(502, "no client connected for endpoint " + endpointId);
  // This shared pointer keeps the client alive across the wait below, even if its entry leaves
  // state.clients meanwhile.
  std::shared_ptr<tunnelClient> client = found->second;

  TunnelRequest message{newRequestId(state), std::string(request.method_string()), std::move(path),
                        parseQuery(query),   forwardedHeaders(request.base()),     std::move(request.body())};
  // The message is measured before it is built: while it is built the body is held
  // twice, once as it came and once escaped.
  std::size_t size = encodedSize(message);
  // Both copies count at once: with 40 bytes held, a 70-byte message needs 110 and fails a limit
  // of 100, whatever other requests hold.
  if (size + bodyHeld.bytes() > state.config.memoryLimit)
    co_return errorReply(413, "request too large: its tunnel message would take " + std::to_string(size) +
                                  " bytes, more than the relay's memory limit");
  // One message always fits in an empty queue, however large.
  if (client->queuedBytes() > 0 && client->queuedBytes() + size > state.config.queueLimit)
    co_return errorReply(503, "the client for endpoint " + endpointId + " is not keeping up: its queue is full");
  BudgetShare held(state.bodies);
  if (!held.resize(size)) co_return errorReply(503, "the relay is busy: its memory for requests in flight is used up");
  OutgoingMessage outgoing{message.requestId, encodeRequest(message, size), std::move(held)};
  // Swapping with an empty string frees the buffer, which clear() could keep; only then is the
  // body's share given back.
  std::string().swap(message.body);
  bodyHeld.release();

  auto call = std::make_shared<PendingCall>(co_await asio::this_coro::executor);
  call->client = client.get();
  std::string requestId = message.requestId;
  if (!client->send(std::move(outgoing)))
    co_return errorReply(502, "the client for endpoint " + endpointId + " is disconnecting");
  // Nothing suspends between the send and this line, so the call is registered before the
  // coroutine yields. A failed send has left no entry to remove.
  state.pending.emplace(requestId, call);

  call->wake.expires_after(state.config.replyTimeout);
  // as_tuple turns a cancelled wait into a value instead of an exception. That value is ignored:
  // call->answer alone decides between reply and timeout.
  co_await call->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (call->answer) co_return std::move(*call->answer);
  state.pending.erase(requestId);
  // The caller has given up: a request not yet written is not sent at all.
  client->withdraw(requestId);
  co_return errorReply(
      504, "no response from the client for endpoint " + endpointId + " within " + seconds(state.config.replyTimeout));
}

}  // namespace quorvane::relay
