#include "relay/front/dispatch.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "relay/front/caller_answer.hpp"
#include "relay/front/request_rules.hpp"
#include "relay/inspector/api.hpp"
#include "relay/inspector/event_stream.hpp"
#include "relay/inspector/exchange_recording.hpp"
#include "relay/inspector/index_page.hpp"
#include "relay/tunnel/forwarding.hpp"
#include "relay/tunnel/session.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Logged methods and paths are cut to this.
constexpr std::size_t loggedValueBytes = 2048;

std::string millisecondsText(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

Handled answered(Reply reply) { return Handled{.next = Handled::answer, .reply = std::move(reply)}; }

Reply htmlPage(std::string html) {
  return Reply{.status = 200,
               .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
               .body = std::move(html)};
}

// A caller's request sent through its endpoint's tunnel, logged and stored.
asio::awaitable<Reply> forward(TunnelSide tunnel, RequestHistory& history, EventHub& events, CallerRequest& caller,
                               BudgetShare& bodyHeld, const Route& target) {
  ExchangeStart start;
  SentRequest request{std::string(caller.method_string()),
                      target.path,
                      target.query,
                      forwardedHeaders(caller.base()),
                      std::move(caller.body()),
                      0};
  std::string endpointId = target.endpointId;
  Reply result = co_await sendThroughTunnel(tunnel, endpointId, request, bodyHeld);
  bodyHeld.release();
  if (auto sendable = checkSendable(result); !sendable)
    result = errorReply(502, "bad response from the client: " + sendable.error());
  result.sharedBody =
      result.sharedBody ? result.sharedBody : std::make_shared<const std::string>(std::move(result.body));

  std::string shownPath = target.query.empty() ? target.path : target.path + "?" + target.query;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start.clock);
  logEvent(endpointId + " " + truncated(request.method, loggedValueBytes) + " " +
           truncated(shownPath, loggedValueBytes) + " → " + std::to_string(result.status) + " (" +
           millisecondsText(took) + ")");
  recordExchange(history, events, endpointId, makeRecord(std::move(request), result, start, 0));
  co_return result;
}

// /tunnel/<id>: a client's WebSocket upgrade, served as its tunnel unless the id is
// reserved or taken, or the relay is shutting down.
asio::awaitable<Handled> openTunnel(TunnelSide tunnel, EventHub& events, Connections& connections, RelayStream& stream,
                                    CallerRequest& caller, const Route& target) {
  if (!websocket::is_upgrade(caller))
    co_return answered(errorReply(426, "expected a WebSocket upgrade for the tunnel of endpoint " + target.endpointId));
  unsigned status = 503;
  std::string message = "the relay is shutting down";
  if (isReservedId(target.endpointId)) {
    status = 409;
    message = "endpoint id " + target.endpointId + " is reserved by the relay; pick another id";
  } else if (!connections.shuttingDown) {
    if (!isConnected(tunnel.registry, target.endpointId)) {
      http::request<http::string_body> upgrade(std::move(caller.base()));
      co_await serveTunnel(tunnel, events, std::move(stream), std::move(upgrade), target.endpointId);
      co_return Handled{.next = Handled::handedOver};
    }
    status = 409;
    message = "endpoint " + target.endpointId + " already has a connected client";
  }
  logEvent(target.endpointId + " refused a client: " + message);
  Reply refusal = errorReply(status, message);
  co_await refuse(connections, stream, caller, std::move(refusal), AfterRefusal::close);
  co_return Handled{.next = Handled::closed};
}

// /_relay/api/<id>/events: the inspector's live stream, for as long as the caller reads.
asio::awaitable<Handled> streamEvents(EventHub& events, const TunnelRegistry& tunnels, Connections& connections,
                                      RelayStream& stream, CallerRequest& caller, BudgetShare& bodyHeld,
                                      const Route& target) {
  bodyHeld.release();
  auto subscriber = subscribe(events, target.endpointId, stream.get_executor());
  if (subscriber) {
    std::string start = eventStreamStart(isConnected(tunnels, target.endpointId));
    co_await serveEvents(events, stream, target.endpointId, subscriber, start);
    co_return Handled{.next = Handled::closed};
  }
  Reply refusal = inspectorError(503, "too many live inspectors are open; try again later");
  co_await refuse(connections, stream, caller, std::move(refusal), AfterRefusal::close);
  co_return Handled{.next = Handled::closed};
}

}  // namespace

asio::awaitable<Handled> dispatch(RelayState& relay, RelayStream& stream, CallerRequest& caller, BudgetShare& bodyHeld,
                                  const Route& target) {
  TunnelSide tunnel = relay.tunnelSide();
  const RequestHistory& history = relay.history;
  bool secure = stream.secure();
  switch (target.kind) {
    case Route::forward: {
      Reply reply = co_await forward(tunnel, relay.history, relay.events, caller, bodyHeld, target);
      co_return answered(std::move(reply));
    }
    case Route::tunnel: co_return co_await openTunnel(tunnel, relay.events, relay.connections, stream, caller, target);
    case Route::events:
      co_return co_await streamEvents(relay.events, relay.tunnels, relay.connections, stream, caller, bodyHeld, target);
    case Route::index: {
      std::string origin = callerOrigin(relay.settings, caller, secure);
      co_return answered(htmlPage(renderIndexPage(relay.tunnels, relay.settings.listEndpoints, origin)));
    }
    case Route::inspect: co_return answered(inspectorPageReply());
    case Route::exchangePage: co_return answered(exchangePageReply(history, target));
    case Route::staticAsset: co_return answered(staticAssetReply(target.path));
    case Route::exchangeList: {
      std::string origin = callerOrigin(relay.settings, caller, secure);
      co_return answered(exchangeListReply(history, relay.tunnels, target.endpointId, origin));
    }
    case Route::exchange: {
      std::string origin = callerOrigin(relay.settings, caller, secure);
      co_return answered(exchangeReply(history, target, origin, relay.bodies));
    }
    case Route::requestBody:
    case Route::responseBody: co_return answered(bodyReply(history, target));
    case Route::replay: {
      Reply reply = co_await replay(tunnel, relay.history, relay.events, target, caller, bodyHeld, secure);
      co_return answered(std::move(reply));
    }
    case Route::wrongMethod: co_return answered(wrongMethodReply(target.allowed));
    case Route::badTarget: co_return answered(errorReply(400, "bad request target"));
    case Route::notFound: break;
  }
  co_return answered(
      errorReply(404, "no endpoint in the path: use /<endpoint-id>/... (and /<endpoint-id> to inspect)"));
}

}  // namespace quorvane::relay
