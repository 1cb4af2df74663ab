#include "relay/front/dispatch.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "relay/front/access_log.hpp"
#include "relay/front/caller_address.hpp"
#include "relay/front/caller_answer.hpp"
#include "relay/front/host_names.hpp"
#include "relay/front/logged_value.hpp"
#include "relay/front/operator_answers.hpp"
#include "relay/front/request_rules.hpp"
#include "relay/inspector/api.hpp"
#include "relay/inspector/event_stream.hpp"
#include "relay/inspector/exchange_recording.hpp"
#include "relay/inspector/index_page.hpp"
#include "relay/state/ingest_ids.hpp"
#include "relay/tunnel/forwarding.hpp"
#include "relay/tunnel/session.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

constexpr std::string_view callerClosedNote = "the caller closed its connection before the answer";

constexpr std::size_t exposedIdMinimum = 22;

// Only for a handler that has written nothing to the stream: serveConnection writes this reply
// next, and may then keep the connection for another request.
Handled answered(Reply reply) { return Handled{.next = Handled::answer, .reply = std::move(reply)}; }

// The index page is rendered from the current tunnel registry at each request, so no-store keeps
// browsers from showing a stored, outdated list.
Reply htmlPage(std::string html) {
  return Reply{.status = 200,
               .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
               .body = std::move(html)};
}

// Whether the caller has closed its connection (or its sending side) while its request
// was on its way, so that the exchange is not recorded as answered. Bytes waiting
// unread do not hide a close.
bool callerClosed(RelayStream& stream) {
  pollfd watched{.fd = stream.socket().native_handle(), .events = POLLRDHUP, .revents = 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The caller's User-Agent, when it sent one.
std::optional<std::string_view> userAgentOf(const CallerRequest& caller) {
  auto field = caller.find(http::field::user_agent);
  if (field == caller.end()) return std::nullopt;
  return field->value();
}

std::string pathWithQuery(const Route& target) {
  return target.query.empty() ? target.path : target.path + "?" + target.query;
}

// A caller's request sent through its endpoint's tunnel, logged and stored.
asio::awaitable<Reply> forward(TunnelSide tunnel, RequestHistory& history, EventHub& events, RelayMetrics& metrics,
                               RelayStream& stream, CallerRequest& caller, BudgetShare& bodyHeld, const Route& target,
                               const std::string& endpointId) {
  ExchangeStart start;
  SentRequest request{std::string(caller.method_string()),
                      target.path,
                      target.query,
                      forwardedHeaders(caller.base()),
                      share(std::move(caller.body())),
                      0};
  ++metrics.waiting;
  Reply result = co_await sendThroughTunnel(tunnel, endpointId, request);
  --metrics.waiting;
  bodyHeld.release();
  if (auto sendable = checkSendable(result); !sendable)
    result = errorReply(502, "bad response from the client: " + sendable.error());
  sharedBodyOf(result);
  countForwarded(metrics, result.status, result.error, request.bodySize, result.sharedBody->size());

  std::string shownPath = pathWithQuery(target);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start.clock);
  bool closed = callerClosed(stream);
  logForwarded(ForwardedRequest{.ingestId = target.endpointId,
                                .method = request.method,
                                .path = shownPath,
                                .status = result.status,
                                .took = took,
                                .bytesIn = request.bodySize,
                                .bytesOut = result.sharedBody->size(),
                                .caller = callerAddressOf(tunnel.settings.trustedProxies, stream, caller.base()),
                                .userAgent = userAgentOf(caller),
                                .callerClosed = closed,
                                .error = result.error});
  ExchangeRecord record = makeRecord(std::move(request), result, start, 0);
  if (closed) record.error += (record.error.empty() ? "" : "; ") + std::string(callerClosedNote);
  recordExchange(history, events, endpointId, std::move(record));
  co_return result;
}

// /<ingest-id>/<rest> on the ingest side: forwarded to the endpoint the ingest id names.
asio::awaitable<Reply> forwardIngest(RelayState& relay, RelayStream& stream, CallerRequest& caller,
                                     BudgetShare& bodyHeld, const Route& target) {
  std::optional<std::string> endpointId = endpointOfIngest(relay.tunnels, relay.ingestIds, target.endpointId);
  if (!endpointId) {
    auto began = std::chrono::steady_clock::now();
    bodyHeld.release();
    std::string shownId = loggedValue(target.endpointId);
    Reply refusal = errorReply(502, "no client connected for endpoint " + shownId);
    countForwarded(relay.metrics, refusal.status, refusal.error, caller.body().size(), refusal.body.size());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::string shownPath = pathWithQuery(target);
    logForwarded(ForwardedRequest{.ingestId = target.endpointId,
                                  .method = caller.method_string(),
                                  .path = shownPath,
                                  .status = refusal.status,
                                  .took = took,
                                  .bytesIn = caller.body().size(),
                                  .bytesOut = refusal.body.size(),
                                  .caller = callerAddressOf(relay.settings.trustedProxies, stream, caller.base()),
                                  .userAgent = userAgentOf(caller),
                                  .callerClosed = callerClosed(stream),
                                  .error = refusal.error});
    co_return refusal;
  }
  co_return co_await forward(relay.tunnelSide(), relay.history, relay.events, relay.metrics, stream, caller, bodyHeld,
                             target, *endpointId);
}

// A client's id: bounded everywhere, and on an exposed relay long and random enough
// that nobody finds it by guessing (22 unreserved characters: about 128 bits).
Admission checkClientId(const Settings& settings, std::string_view endpointId) {
  if (endpointId.size() > endpointIdMaximum)
    return Refusal{403, "endpoint id longer than " + std::to_string(endpointIdMaximum) + " bytes"};
  if (!settings.exposed) return {};
  bool unreserved = std::all_of(endpointId.begin(), endpointId.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
  if (endpointId.size() < exposedIdMinimum || !unreserved)
    return Refusal{403, "this relay is exposed: an endpoint id must be at least " + std::to_string(exposedIdMinimum) +
                            " characters of A-Z, a-z, 0-9, '-', '.', '_' and '~' (open the relay's index page for a "
                            "new one)"};
  return {};
}

// /tunnel/<id>: a client's WebSocket upgrade, served as its tunnel unless the id is
// reserved or taken, or the relay is shutting down.
asio::awaitable<Handled> openTunnel(TunnelSide tunnel, EventHub& events, Connections& connections, RelayStream& stream,
                                    CallerRequest& caller, const Route& target) {
  if (!websocket::is_upgrade(caller))
    co_return answered(errorReply(426, "expected a WebSocket upgrade for the tunnel of endpoint " + target.endpointId));
  if (auto key = checkUpgradeKey(caller.base()); !key) co_return answered(errorReply(400, key.error()));
  unsigned status = 503;
  std::string message = "the relay is shutting down";
  std::string logged;
  Admission idChecked = checkClientId(tunnel.settings, target.endpointId);
  if (!idChecked) {
    status = idChecked.refusal().status;
    message = idChecked.refusal().message;
  } else if (isReservedId(target.endpointId)) {
    status = 409;
    message = "endpoint id " + target.endpointId + " is reserved by the relay; pick another id";
  } else if (!connections.shuttingDown) {
    // Claimed before the handshake's first suspension, and as one step with the check
    // on every loop, so that a second client arriving meanwhile is refused.
    std::string ingestId = ingestIdOf(tunnel.ingestIds, target.endpointId);
    if (claimEndpoint(tunnel.registry, target.endpointId, ingestId)) {
      std::shared_ptr<TunnelClient> client;
      try {
        client = std::make_shared<TunnelClient>(tunnel, events, std::move(stream), target.endpointId);
      } catch (...) {
        freeEndpoint(tunnel.registry, target.endpointId, ingestId, nullptr);
        throw;
      }
      attachClient(tunnel.registry, target.endpointId, client);
      // The session runs on its own, so that what served the upgrade (the request's
      // reader and parser, these frames) goes now rather than when the tunnel ends.
      auto session = [client, upgrade = http::request<http::string_body>(std::move(caller.base())),
                      open = std::make_unique<OpenConnection>(connections.open),
                      &connections]() mutable -> asio::awaitable<void> {
        MemoryReturn::Hold held(connections.memory, client->executor());
        co_await client->run(std::move(upgrade));
      };
      asio::co_spawn(client->executor(), std::move(session),
                     [](std::exception_ptr failure) { logException("tunnel session ended by an error", failure); });
      co_return Handled{.next = Handled::handedOver};
    }
    status = 409;
    message = "endpoint " + target.endpointId + " already has a connected client";
    logged = "it already has a connected client";
  }
  // The log names the endpoint by its ingest id: the endpoint id is its owner's secret.
  if (logged.empty()) logged = message;
  std::string shownId = idChecked ? loggedValue(ingestIdOf(tunnel.ingestIds, target.endpointId)) + " " : std::string();
  logEvent(shownId + "refused a client from " + stream.peer() + ": " + logged);
  Reply refusal = errorReply(status, message);
  co_await refuse(connections, stream, caller, std::move(refusal), AfterRefusal::close);
  co_return Handled{.next = Handled::closed};
}

// /_relay/api/<id>/events: the inspector's live stream, for as long as the caller reads.
asio::awaitable<Handled> streamEvents(EventHub& events, const TunnelRegistry& tunnels, Connections& connections,
                                      RelayStream& stream, CallerRequest& caller, BudgetShare& bodyHeld,
                                      const Route& target) {
  // An event stream can last as long as its reader stays, so the share is given back first rather
  // than counted against the memory limit all that time.
  bodyHeld.release();
  auto subscriber = subscribe(events, target.endpointId, stream.get_executor());
  if (subscriber) {
    // The connected state is read after subscribing, so that a change following this snapshot
    // already has a subscriber to reach.
    std::string start = eventStreamStart(isConnected(tunnels, target.endpointId));
    co_await serveEvents(events, stream, target.endpointId, subscriber, start);
    co_return Handled{.next = Handled::closed};
  }
  Reply refusal = inspectorError(503, "too many live inspectors are open; try again later");
  co_await refuse(connections, stream, caller, std::move(refusal), AfterRefusal::close);
  co_return Handled{.next = Handled::closed};
}

// A look at a stored exchange, a body download or a replay: who did it, to which
// endpoint (by its ingest id), with what outcome.
void logOwnerActionOf(const RelayState& relay, const RelayStream& stream, const CallerRequest& caller,
                      const Route& target, OwnerAction action, unsigned status) {
  std::string ingestId = ingestIdOf(relay.ingestIds, target.endpointId);
  logOwnerAction(OwnerActionDone{.action = action,
                                 .ingestId = ingestId,
                                 .exchange = target.number,
                                 .status = status,
                                 .caller = callerAddressOf(relay.settings.trustedProxies, stream, caller.base()),
                                 .userAgent = userAgentOf(caller)});
}

}  // namespace

Admission checkBeforeBody(const RelayState& relay, Side side, const http::request_header<>& head) {
  Route target = routeOf(head.target(), head.method(), side);
  if (target.kind != Route::forward || relay.tunnels.closing) return Admission{};
  std::optional<std::string> endpointId = endpointOfIngest(relay.tunnels, relay.ingestIds, target.endpointId);
  if (endpointId && isConnected(relay.tunnels, *endpointId)) return Admission{};
  return Refusal{502, "no client connected for endpoint " + loggedValue(target.endpointId)};
}

asio::awaitable<Handled> dispatch(RelayState& relay, Connections& connections, RelayStream& stream,
                                  CallerRequest& caller, BudgetShare& bodyHeld, const Route& target) {
  TunnelSide tunnel = relay.tunnelSide();
  const RequestHistory& history = relay.history;
  const Settings& settings = relay.settings;
  bool secure = stream.secure();
  bool ownerPage = target.kind != Route::forward && target.kind != Route::tunnel && target.kind != Route::notFound;
  if (ownerPage && !secure) {
    if (Admission named = checkHostName(settings, caller[http::field::host]); !named)
      co_return answered(inspectorError(named.refusal().status, named.refusal().message));
  }
  switch (target.kind) {
    case Route::forward: co_return answered(co_await forwardIngest(relay, stream, caller, bodyHeld, target));
    case Route::tunnel: co_return co_await openTunnel(tunnel, relay.events, connections, stream, caller, target);
    case Route::events:
      rememberEndpoint(relay.ingestIds, target.endpointId);
      co_return co_await streamEvents(relay.events, relay.tunnels, connections, stream, caller, bodyHeld, target);
    case Route::index: {
      IndexPageView view{.listEndpoints = settings.listEndpoints,
                         .origin = callerOrigin(settings, caller, secure),
                         .ingestOrigin = ingestOrigin(settings, caller, secure),
                         .newId = newEndpointId()};
      co_return answered(htmlPage(renderIndexPage(relay.tunnels, view)));
    }
    case Route::inspect: co_return answered(inspectorPageReply());
    case Route::exchangePage: {
      Reply reply = exchangePageReply(history, target);
      logOwnerActionOf(relay, stream, caller, target, OwnerAction::viewPage, reply.status);
      co_return answered(std::move(reply));
    }
    case Route::staticAsset: co_return answered(staticAssetReply(target.path));
    case Route::exchangeList: {
      rememberEndpoint(relay.ingestIds, target.endpointId);
      EndpointAddresses addresses = endpointAddresses(settings, relay.ingestIds, caller, secure, target.endpointId);
      co_return answered(exchangeListReply(history, relay.tunnels, target.endpointId, addresses));
    }
    case Route::exchange: {
      EndpointAddresses addresses = endpointAddresses(settings, relay.ingestIds, caller, secure, target.endpointId);
      Reply reply = exchangeReply(history, target, addresses.ingestUrl, relay.bodies);
      logOwnerActionOf(relay, stream, caller, target, OwnerAction::view, reply.status);
      co_return answered(std::move(reply));
    }
    case Route::requestBody:
    case Route::responseBody: {
      Reply reply = bodyReply(history, target);
      logOwnerActionOf(
          relay, stream, caller, target,
          target.kind == Route::requestBody ? OwnerAction::downloadRequestBody : OwnerAction::downloadResponseBody,
          reply.status);
      co_return answered(std::move(reply));
    }
    case Route::replay: {
      Reply reply = co_await replay(tunnel, relay.history, relay.events, target, caller, bodyHeld, secure);
      logOwnerActionOf(relay, stream, caller, target, OwnerAction::replay, reply.status);
      co_return answered(std::move(reply));
    }
    case Route::ingestOnly: {
      std::string ingestUrl = endpointAddresses(settings, relay.ingestIds, caller, secure, target.endpointId).ingestUrl;
      co_return answered(errorReply(404,
                                    "this address serves the inspector and the clients; callers send to the "
                                    "endpoint's ingest URL, " +
                                        ingestUrl + "/..."));
    }
    case Route::health: co_return answered(healthReply(relay));
    case Route::metrics: co_return answered(metricsReply(relay));
    case Route::wrongMethod: co_return answered(wrongMethodReply(target.allowed));
    case Route::badTarget: co_return answered(errorReply(400, "bad request target"));
    case Route::notFound: break;
  }
  if (target.side == Side::ingest)
    co_return answered(errorReply(404, "no endpoint in the path: send to /<ingest-id>/..."));
  co_return answered(
      errorReply(404,
                 "no endpoint in the path: use /<endpoint-id> to inspect an endpoint (callers send to the "
                 "ingest address)"));
}

}  // namespace quorvane::relay
