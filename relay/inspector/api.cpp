#include "relay/inspector/api.hpp"

#include "core/http_fields.hpp"
#include "relay/front/public_url.hpp"
#include "relay/inspector/assets.hpp"
#include "relay/inspector/exchange_json.hpp"
#include "relay/inspector/index_page.hpp"
#include "relay/inspector/replay_request.hpp"
#include "relay/state/exchange_recording.hpp"
#include "relay/tunnel/forwarding.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view pagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

Reply page(unsigned status, std::string html) {
  return Reply{status,
               {{"Content-Type", "text/html; charset=utf-8"},
                {"Content-Security-Policy", std::string(pagePolicy)},
                {"X-Content-Type-Options", "nosniff"},
                {"Referrer-Policy", "no-referrer"},
                {"Cache-Control", "no-store"}},
               std::move(html),
               nullptr,
               {},
               nullptr};
}

Reply notFoundPage(std::string_view message) {
  return page(404,
              "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Not found</title>\n"
              "</head>\n<body>\n<h1>Not found</h1>\n<p>" +
                  escapeHtml(message) + "</p>\n</body>\n</html>\n");
}

Reply jsonAnswer(std::string body) {
  body += '\n';
  return Reply{
      200,
      {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}},
      std::move(body),
      nullptr,
      {},
      nullptr};
}

Reply rawBody(std::string_view endpointId, std::uint64_t number, std::string_view side, const StoredBody& body) {
  Reply answer{200,
               {{"Content-Type", "application/octet-stream"},
                {"Content-Disposition", "attachment; filename=\"" + bodyFileName(endpointId, number, side) + "\""},
                {"X-Content-Type-Options", "nosniff"},
                {"Content-Security-Policy", "sandbox"},
                {"Cache-Control", "no-store"}},
               {},
               nullptr,
               {},
               nullptr};
  answer.sharedBody = body.data ? body.data : std::make_shared<const std::string>();
  if (!body.complete())
    answer.headers.emplace_back("X-Quorvane-Body", "incomplete: " + std::to_string(body.stored()) + " of " +
                                                       std::to_string(body.size) + " bytes stored");
  return answer;
}

std::string noExchange(std::string_view endpointId, std::uint64_t number) {
  return "no exchange " + std::to_string(number) + " for endpoint " + std::string(endpointId) +
         " (never made, or dropped from the history)";
}

std::string mediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return net::asciiLower(value);
}

// A replay comes from the inspector's own page or a script, never from another site:
// a cross-site form cannot send application/json, and a browser names the page's
// origin.
std::optional<Reply> refuseForeignReplay(const RelayState& state, const CallerRequest& caller, bool secure) {
  if (mediaType(caller[http::field::content_type]) != "application/json")
    return inspectorError(415, "a replay needs Content-Type: application/json");
  auto origin = caller.find(http::field::origin);
  if (origin == caller.end()) return std::nullopt;
  std::string given = net::asciiLower(origin->value());
  std::string own =
      net::asciiLower(publicOrigin(std::nullopt, caller[http::field::host], state.config.listenText, secure));
  if (given == own || (state.config.publicUrl && given == *state.config.publicUrl)) return std::nullopt;
  return inspectorError(403, "a replay must come from the relay's own origin, not " + std::string(origin->value()));
}

asio::awaitable<Reply> replay(RelayState& state, const Route& target, CallerRequest& caller, BudgetShare& bodyHeld,
                              bool secure) {
  if (auto refusal = refuseForeignReplay(state, caller, secure)) co_return std::move(*refusal);
  auto changes = parseReplayChanges(caller.body());
  if (!changes) co_return inspectorError(400, "bad replay: " + changes.error());
  const ExchangeRecord* stored = findExchange(state.history, target.endpointId, target.number);
  if (stored == nullptr) co_return inspectorError(404, noExchange(target.endpointId, target.number));
  if (!changes->body && !stored->requestBody.complete())
    co_return inspectorError(409, "the stored request body is incomplete (" +
                                      std::to_string(stored->requestBody.stored()) + " of " +
                                      std::to_string(stored->requestBody.size) +
                                      " bytes kept): give the body to send with \"body\" or \"bodyBase64\"");
  SentRequest request{changes->method.value_or(stored->method),
                      changes->path.value_or(stored->path),
                      changes->query.value_or(stored->query),
                      changes->headers ? *changes->headers : stored->requestHeaders,
                      changes->body ? std::move(*changes->body) : std::string(stored->requestBody.bytes()),
                      0};
  if (changes->headers) {
    // Given fields are forwarded by the rules a caller's are.
    http::request_header<> head;
    for (const auto& field : request.headers) head.insert(field.first, field.second);
    request.headers = forwardedHeaders(head);
  }
  // A new body keeps the stored request's Content-Length honest (the exchange shows it).
  for (auto& [name, value] : request.headers)
    if (net::asciiLower(name) == "content-length") value = std::to_string(request.body.size());
  if (request.body.size() > state.config.bodyLimit)
    co_return inspectorError(413, "the replay's body is larger than the body limit");
  if (!state.clients.contains(target.endpointId))
    co_return inspectorError(503, "no client is connected for endpoint " + target.endpointId + "; nothing was sent");
  // The replay's own body has been read; what counts now is the request to send.
  std::string().swap(caller.body());
  bodyHeld.release();
  BudgetShare held(state.bodies);
  if (!held.resize(request.body.size()))
    co_return inspectorError(503, "the relay is busy: its memory for requests in flight is used up");

  ExchangeStart start;
  std::string endpointId = target.endpointId;
  std::uint64_t replayOf = target.number;
  Reply answer = co_await sendThroughTunnel(state, endpointId, request, held);
  held.release();
  auto body = answer.sharedBody ? answer.sharedBody : std::make_shared<const std::string>(std::move(answer.body));
  answer.sharedBody = body;
  ExchangeRecord record = makeRecord(std::move(request), answer, start, replayOf);
  ExchangeRecord shown = record;
  std::uint64_t number = recordExchange(state, endpointId, std::move(record));
  const ExchangeRecord* kept = findExchange(state.history, endpointId, number);
  if (kept == nullptr) {
    shown.number = number;
    kept = &shown;
  }
  co_return jsonAnswer(exchangeJson(endpointId, *kept, callerOrigin(state, caller, secure)));
}

}  // namespace

Reply inspectorError(unsigned status, std::string_view message) {
  Reply answer = errorReply(status, message);
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return answer;
}

std::string callerOrigin(const RelayState& state, const CallerRequest& caller, bool secure) {
  return publicOrigin(state.config.publicUrl, caller[http::field::host], state.config.listenText, secure);
}

asio::awaitable<Reply> answerInspector(RelayState& state, const Route& target, CallerRequest& caller,
                                       BudgetShare& bodyHeld, bool secure) {
  const std::string& id = target.endpointId;
  switch (target.kind) {
    case Route::inspect: co_return page(200, inspectorPage(id));
    case Route::exchangePage:
      if (findExchange(state.history, id, target.number) == nullptr)
        co_return notFoundPage(noExchange(id, target.number));
      co_return page(200, exchangePage(id, target.number));
    case Route::staticAsset: {
      auto asset = staticAsset(target.path);
      if (!asset) co_return notFoundPage("no such file: " + target.path);
      co_return Reply{200,
                      {{"Content-Type", std::string(asset->contentType)},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Cache-Control", "no-cache"}},
                      std::string(asset->body),
                      nullptr,
                      {},
                      nullptr};
    }
    case Route::exchangeList:
      co_return jsonAnswer(
          listJson(id, state.clients.contains(id), callerOrigin(state, caller, secure), recordsOf(state.history, id)));
    case Route::exchange:
    case Route::requestBody:
    case Route::responseBody: {
      const ExchangeRecord* record = findExchange(state.history, id, target.number);
      if (record == nullptr) co_return inspectorError(404, noExchange(id, target.number));
      if (target.kind == Route::exchange)
        co_return jsonAnswer(exchangeJson(id, *record, callerOrigin(state, caller, secure)));
      if (target.kind == Route::requestBody) co_return rawBody(id, target.number, "request", record->requestBody);
      co_return rawBody(id, target.number, "response", record->responseBody);
    }
    case Route::replay: co_return co_await replay(state, target, caller, bodyHeld, secure);
    case Route::wrongMethod: {
      Reply answer = inspectorError(405, "method not allowed here: use " + target.allowed);
      answer.headers.emplace_back("Allow", target.allowed);
      co_return answer;
    }
    default: break;
  }
  co_return inspectorError(404, "no such inspector route");
}

}  // namespace quorvane::relay
