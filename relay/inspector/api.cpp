#include "relay/inspector/api.hpp"

#include "core/host_port.hpp"
#include "core/http_fields.hpp"
#include "core/result.hpp"
#include "relay/front/public_url.hpp"
#include "relay/front/refusal.hpp"
#include "relay/front/request_rules.hpp"
#include "relay/inspector/assets.hpp"
#include "relay/inspector/exchange_json.hpp"
#include "relay/inspector/exchange_recording.hpp"
#include "relay/inspector/index_page.hpp"
#include "relay/inspector/replay_request.hpp"
#include "relay/tunnel/forwarding.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Whatever is not listed falls under 'none'. Inline scripts and styles do not run, so the pages
// must load theirs from the static route; connect-src 'self' is what lets the script reach the
// JSON API and the event stream.
constexpr std::string_view pagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

Reply page(unsigned status, std::string html) {
  return Reply{.status = status,
               .headers = {{"Content-Type", "text/html; charset=utf-8"},
                           {"Content-Security-Policy", std::string(pagePolicy)},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"Cache-Control", "no-store"}},
               .body = std::move(html)};
}

// The message can carry an id or file name from the request target, so it is escaped before it
// joins the markup.
Reply notFoundPage(std::string_view message) {
  return page(404,
              "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Not found</title>\n"
              "</head>\n<body>\n<h1>Not found</h1>\n<p>" +
                  escapeHtml(message) + "</p>\n</body>\n</html>\n");
}

Reply jsonLine(std::string line) {
  return Reply{.status = 200,
               .headers = {{"Content-Type", "application/json"},
                           {"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"}},
               .body = std::move(line)};
}

Reply jsonAnswer(std::string body) {
  body += '\n';
  return jsonLine(std::move(body));
}

// An exchange in full takes its bound from the memory budget before it is built and
// holds what it keeps until the caller has it, so that reads of large exchanges add up
// to no more than the memory limit. Fails when the budget has no room.
Result<Reply> budgetedExchange(MemoryBudget& budget, std::string_view endpointId, const ExchangeRecord& record,
                               std::string_view ingestUrl) {
  auto held = std::make_shared<BudgetShare>(budget);
  if (!held->resize(exchangeJsonBound(endpointId, record, ingestUrl) + 1))
    return Error{"the relay is busy: its memory for answers in flight is used up (try again)"};
  std::string json = exchangeJson(endpointId, record, ingestUrl);
  json += '\n';
  // The bound is well above what most exchanges take.
  if (json.capacity() - json.size() > 64 * 1024) json.shrink_to_fit();
  held->resize(json.capacity());
  Reply answer = jsonLine(std::move(json));
  answer.held = std::move(held);
  return answer;
}

Reply rawBody(std::string_view endpointId, std::uint64_t number, std::string_view side, const StoredBody& body) {
  Reply answer{
      .status = 200,
      .headers = {{"Content-Type", "application/octet-stream"},
                  {"Content-Disposition", "attachment; filename=\"" + bodyFileName(endpointId, number, side) + "\""},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Content-Security-Policy", "sandbox"},
                  {"Cache-Control", "no-store"}},
      .sharedBody = body.data ? body.data : share(ByteBuffer())};
  if (!body.complete())
    answer.headers.emplace_back("X-Quorvane-Body", "incomplete: " + std::to_string(body.stored()) + " of " +
                                                       std::to_string(body.size) + " bytes stored");
  return answer;
}

std::string noExchange(std::string_view endpointId, std::uint64_t number) {
  return "no exchange " + std::to_string(number) + " for endpoint " + std::string(endpointId) +
         " (never made, or dropped from the history)";
}

// "Application/JSON ; charset=utf-8" is cut at the semicolon, trimmed and lowered to
// "application/json". Without a semicolon, find gives npos and substr keeps the whole value.
std::string mediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return net::asciiLower(value);
}

// A replay comes from the inspector's own page or a script, never from another site:
// a cross-site form cannot send application/json, and a browser names the page's
// origin.
Admission checkReplaySource(const Settings& settings, const CallerRequest& caller, bool secure) {
  if (mediaType(caller[http::field::content_type]) != "application/json")
    return Refusal{415, "a replay needs Content-Type: application/json"};
  // Clients other than browsers usually send no Origin, so its absence is accepted; the content
  // type check above has already applied to them.
  auto origin = caller.find(http::field::origin);
  if (origin == caller.end()) return {};
  std::string given = net::asciiLower(origin->value());
  // Passing nullopt for the public URL yields the origin built from Host and scheme. The
  // configured URL is compared separately below, so a page opened at either address can replay.
  std::string own = net::asciiLower(publicOrigin(std::nullopt, caller[http::field::host], settings.listenText, secure));
  if (given == own || (settings.publicUrl && given == *settings.publicUrl)) return {};
  return Refusal{403, "a replay must come from the relay's own origin, not " + std::string(origin->value())};
}

}  // namespace

Reply inspectorError(unsigned status, std::string_view message) {
  Reply answer = errorReply(status, message);
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return answer;
}

std::string callerOrigin(const Settings& settings, const CallerRequest& caller, bool secure) {
  return publicOrigin(settings.publicUrl, caller[http::field::host], settings.listenText, secure);
}

std::string ingestOrigin(const Settings& settings, const CallerRequest& caller, bool secure) {
  if (settings.ingestPublicUrl) return *settings.ingestPublicUrl;
  std::string scheme = secure ? "https://" : "http://";
  // An ingest listener on an address of its own is named by it; otherwise callers
  // reach it under the name the owner used, on its own port.
  const auto& ingestAddress = settings.ingestListen.address();
  if (!ingestAddress.is_unspecified() && ingestAddress != settings.listen.address())
    return scheme + settings.ingestListenText;
  std::string_view authority = caller[http::field::host];
  if (authority.empty()) authority = settings.listenText;
  Result<HostPort> split = splitHostPort(authority);
  std::string host(split ? split->host : authority);
  return scheme + joinHostPort(host, std::to_string(settings.ingestListen.port()));
}

EndpointAddresses endpointAddresses(const Settings& settings, const IngestIds& ids, const CallerRequest& caller,
                                    bool secure, std::string_view endpointId) {
  return EndpointAddresses{
      .ingestUrl = ingestOrigin(settings, caller, secure) + "/" + ingestIdOf(ids, endpointId),
      .clientHost = clientHost(callerOrigin(settings, caller, secure)),
  };
}

Reply inspectorPageReply() { return page(200, inspectorPage()); }

Reply exchangePageReply(const RequestHistory& history, const Route& target) {
  std::lock_guard held(history.guard);
  if (findExchange(history, target.endpointId, target.number) == nullptr)
    return notFoundPage(noExchange(target.endpointId, target.number));
  return page(200, exchangePage());
}

// Unlike the other answers, an asset is sent with no-cache: a browser may keep a copy but must
// check back before using it.
Reply staticAssetReply(const std::string& name) {
  auto asset = staticAsset(name);
  if (!asset) return notFoundPage("no such file: " + name);
  return Reply{.status = 200,
               .headers = {{"Content-Type", std::string(asset->contentType)},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Cache-Control", "no-cache"}},
               .body = std::string(asset->body)};
}

Reply exchangeListReply(const RequestHistory& history, const TunnelRegistry& tunnels, const std::string& endpointId,
                        const EndpointAddresses& addresses) {
  bool connected = isConnected(tunnels, endpointId);
  std::lock_guard held(history.guard);
  return jsonAnswer(listJson(endpointId, connected, addresses, recordsOf(history, endpointId)));
}

Reply exchangeReply(const RequestHistory& history, const Route& target, std::string_view ingestUrl,
                    MemoryBudget& budget) {
  std::optional<ExchangeRecord> record = copyExchange(history, target.endpointId, target.number);
  if (!record) return inspectorError(404, noExchange(target.endpointId, target.number));
  auto answer = budgetedExchange(budget, target.endpointId, *record, ingestUrl);
  if (!answer) return inspectorError(503, answer.error());
  return std::move(*answer);
}

Reply bodyReply(const RequestHistory& history, const Route& target) {
  std::lock_guard held(history.guard);
  const ExchangeRecord* record = findExchange(history, target.endpointId, target.number);
  if (record == nullptr) return inspectorError(404, noExchange(target.endpointId, target.number));
  if (target.kind == Route::requestBody)
    return rawBody(target.endpointId, target.number, "request", record->requestBody);
  return rawBody(target.endpointId, target.number, "response", record->responseBody);
}

asio::awaitable<Reply> replay(TunnelSide tunnel, RequestHistory& history, EventHub& events, const Route& target,
                              CallerRequest& caller, BudgetShare& bodyHeld, bool secure) {
  const Settings& settings = tunnel.settings;
  if (auto source = checkReplaySource(settings, caller, secure); !source)
    co_return inspectorError(source.refusal().status, source.refusal().message);
  auto changes = parseReplayChanges(caller.body());
  if (!changes) co_return inspectorError(400, "bad replay: " + changes.error());
  std::optional<ExchangeRecord> stored = copyExchange(history, target.endpointId, target.number);
  if (!stored) co_return inspectorError(404, noExchange(target.endpointId, target.number));
  if (!changes->body && !stored->requestBody.complete())
    co_return inspectorError(409, "the stored request body is incomplete (" +
                                      std::to_string(stored->requestBody.stored()) + " of " +
                                      std::to_string(stored->requestBody.size) +
                                      " bytes kept): give the body to send with \"body\" or \"bodyBase64\"");
  SentRequest request{changes->method.value_or(stored->method),
                      changes->path.value_or(stored->path),
                      changes->query.value_or(stored->query),
                      changes->headers ? *changes->headers : stored->requestHeaders,
                      changes->body ? share(ByteBuffer(*changes->body)) : stored->requestBody.data,
                      0};
  if (changes->headers) {
    // Given fields are forwarded by the rules a caller's are.
    http::request_header<> head;
    for (const auto& field : request.headers) head.insert(field.first, field.second);
    request.headers = forwardedHeaders(head);
  }
  const std::size_t sentSize = request.body ? request.body->size() : 0;
  // A new body keeps the stored request's Content-Length honest (the exchange shows it).
  for (auto& [name, value] : request.headers)
    if (net::asciiLower(name) == "content-length") value = std::to_string(sentSize);
  if (sentSize > settings.bodyLimit) co_return inspectorError(413, "the replay's body is larger than the body limit");
  if (!isConnected(tunnel.registry, target.endpointId))
    co_return inspectorError(503, "no client is connected for endpoint " + target.endpointId + "; nothing was sent");
  // The replay's own body has been read; what counts now is the request to send.
  caller.body() = ByteBuffer();
  bodyHeld.release();
  BudgetShare held(tunnel.bodies);
  if (!held.resize(sentSize))
    co_return inspectorError(503, "the relay is busy: its memory for requests in flight is used up");

  ExchangeStart start;
  std::string endpointId = target.endpointId;
  std::uint64_t replayOf = target.number;
  Reply answer = co_await sendThroughTunnel(tunnel, endpointId, request);
  held.release();
  sharedBodyOf(answer);
  ExchangeRecord record = makeRecord(std::move(request), answer, start, replayOf);
  ExchangeRecord shown = record;
  std::uint64_t number = recordExchange(history, events, endpointId, std::move(record));
  std::optional<ExchangeRecord> kept = copyExchange(history, endpointId, number);
  if (!kept) {
    shown.number = number;
    kept = std::move(shown);
  }
  std::string ingestUrl = endpointAddresses(settings, tunnel.ingestIds, caller, secure, endpointId).ingestUrl;
  auto full = budgetedExchange(tunnel.bodies, endpointId, *kept, ingestUrl);
  // The replay went out and is stored: without room for it in full, its summary says so.
  if (!full) co_return jsonAnswer(summaryJson(endpointId, *kept));
  co_return std::move(*full);
}

// `allowed` goes unchanged into the Allow field, so it must be written in that field's form, such
// as "GET, HEAD".
Reply wrongMethodReply(const std::string& allowed) {
  Reply answer = inspectorError(405, "method not allowed here: use " + allowed);
  answer.headers.emplace_back("Allow", allowed);
  return answer;
}

}  // namespace quorvane::relay
