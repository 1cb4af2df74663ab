#include "cli/forwarder/forwarder.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>

#include "cli/forwarder/idle_memory.hpp"
#include "core/http_fields.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane {

namespace asio = boost::asio;

namespace {

bool isFramingField(std::string_view name) {
  namespace beast = boost::beast;
  return beast::iequals(name, "host") || beast::iequals(name, "content-length") ||
         beast::iequals(name, "transfer-encoding") || beast::iequals(name, "trailer");
}

// A field value may hold visible characters, spaces, tabs and bytes from 0x80 up;
// other control bytes (CR, LF and NUL among them) could split or smuggle a field.
bool isSafeFieldValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The HTTP layer keeps a field name or value in at most this many bytes.
constexpr std::size_t maxFieldBytes = 65533;

// Requests with many fields look up repeated names in a table; a handful are
// compared one by one, which is cheaper.
constexpr std::size_t fieldsWorthATable = 16;

// The work around the suspensions of a forward lives in plain functions: a
// coroutine keeps every local of its body in its frame, and thousands of forwards
// may be waiting at once.
ws::OutgoingMessage encodeReply(const std::string& requestId, LocalResponse answer,
                                const TunnelExtensions& extensions) {
  OutgoingResponse reply;
  reply.requestId = requestId;
  reply.status = answer.status;
  reply.headers = std::move(answer.headers);
  if (extensions.fieldLists) reply.headerLists = std::move(answer.headerLists);
  reply.body = std::move(answer.body);
  reply.bodyAsBase64 = extensions.binaryBodies;
  return encodeResponseFrames(std::move(reply));
}

// A name that may be tens of kilobytes long, cut for an error text.
std::string shortened(std::string_view text) {
  if (text.size() <= 64) return std::string(text);
  return std::string(text.substr(0, 64)) + "...";
}

std::string requestLine(const IncomingRequest& request, int status) {
  return "  " + printable(request.method) + " " + printable(request.path) + " → " + std::to_string(status) + "\n";
}

}  // namespace

Result<LocalRequest> buildLocalRequest(IncomingRequest& request, std::int64_t port) {
  if (!request.bodyDecoded) return Error{request.bodyDecoded.error()};
  LocalRequest out;
  out.followRedirects = !request.manualRedirects;
  out.method = request.method.empty() ? "GET" : request.method;
  if (!net::isToken(out.method)) return Error{"invalid method \"" + printable(out.method) + "\""};

  // The path can only name a path on the local server: it always starts with "/".
  std::string path = request.path;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  out.url.scheme = "http";
  out.url.host = "localhost";
  out.url.port = std::to_string(port);
  out.url.explicitPort = true;
  out.url.target = net::encodeTargetBytes(path);
  if (!request.queryParams.empty()) {
    // The path may bring a query of its own: the parameters join it.
    const std::size_t query = out.url.target.find('?');
    std::string_view separator = "?";
    if (query != std::string::npos) separator = query + 1 == out.url.target.size() ? "" : "&";
    for (const auto& [name, value] : request.queryParams) {
      out.url.target += separator;
      out.url.target += net::encodeTargetBytes(name);
      out.url.target += '=';
      out.url.target += net::encodeTargetBytes(value);
      separator = "&";
    }
  }

  if (request.body) out.body = std::move(*request.body);
  // What the local request took over is released now, not when the answer comes.
  request.body.reset();
  request.queryParams.clear();
  return out;
}

namespace {

// field-lists: a listed name sends each of its values on a line of its own, in order,
// in place of its one value from the field map. An empty list leaves that value.
Status takeFieldLists(IncomingRequest& request, LocalRequest& out) {
  for (auto& [name, values] : request.headerLists) {
    if (values.empty() || isFramingField(name)) continue;
    if (!net::isToken(name)) return Error{"invalid header field name \"" + printable(shortened(name)) + "\""};
    if (name.size() > maxFieldBytes)
      return Error{"header field name " + shortened(name) + " longer than " + std::to_string(maxFieldBytes) + " bytes"};
    std::string canonical = net::canonicalFieldName(name);
    for (const auto& value : values) {
      if (!isSafeFieldValue(value)) return Error{"invalid header field value for \"" + canonical + "\""};
      if (value.size() > maxFieldBytes)
        return Error{"header field " + canonical + " longer than " + std::to_string(maxFieldBytes) + " bytes"};
    }
    std::erase_if(out.fields, [&](const auto& field) { return field.first == canonical; });
    for (auto& value : values) out.fields.emplace_back(canonical, std::move(value));
  }
  request.headerLists.clear();
  return Status{};
}

}  // namespace

Status takeFields(IncomingRequest& request, LocalRequest& out) {
  std::unordered_map<std::string_view, std::size_t> index;
  const bool useIndex = request.headers.size() > fieldsWorthATable;
  if (useIndex) index.reserve(request.headers.size());
  out.fields.reserve(request.headers.size());
  for (auto& [name, value] : request.headers) {
    if (isFramingField(name)) continue;
    if (!net::isToken(name)) return Error{"invalid header field name \"" + printable(shortened(name)) + "\""};
    if (name.size() > maxFieldBytes)
      return Error{"header field name " + shortened(name) + " longer than " + std::to_string(maxFieldBytes) + " bytes"};
    std::string canonical = net::canonicalFieldName(name);
    if (!isSafeFieldValue(value)) return Error{"invalid header field value for \"" + canonical + "\""};
    if (value.size() > maxFieldBytes)
      return Error{"header field " + canonical + " longer than " + std::to_string(maxFieldBytes) + " bytes"};
    std::size_t found = out.fields.size();
    if (useIndex) {
      if (auto same = index.find(canonical); same != index.end()) found = same->second;
    } else {
      for (std::size_t i = 0; i < out.fields.size(); ++i)
        if (out.fields[i].first == canonical) found = i;
    }
    if (found != out.fields.size()) {
      out.fields[found].second = std::move(value);  // names differing only in case: the last one set
    } else {
      out.fields.emplace_back(std::move(canonical), std::move(value));
      if (useIndex) index.emplace(out.fields.back().first, found);
    }
  }
  request.headers.clear();
  return takeFieldLists(request, out);
}

namespace {

// Frees a request's memory at once (assigning an empty request instead would keep
// its strings' storage).
void discard(LocalRequest request) { static_cast<void>(request); }

// The local request for a tunnelled one, or the text of its error reply (logged here).
Result<LocalRequest> localRequestFor(IncomingRequest& request, std::int64_t port) {
  auto built = buildLocalRequest(request, port);
  if (!built) {
    logLine("[" + printable(request.requestId) + "] build request error: " + built.error());
    return built;
  }
  // A field the HTTP layer can't send fails the sending, like any other refusal.
  if (Status taken = takeFields(request, *built); !taken) {
    std::string why = built->method + " " + built->url.text() + ": " + taken.error();
    logLine("[" + printable(request.requestId) + "] forward error: " + why);
    return Error{std::move(why)};
  }
  return built;
}

}  // namespace

asio::awaitable<void> sendError(std::shared_ptr<WebSocket> tunnel, std::string requestId, std::string errorText) {
  OutgoingResponse reply;
  reply.requestId = std::move(requestId);
  reply.status = 502;
  reply.headers.emplace("content-type", "application/json");
  reply.body = errorBody(errorText);
  std::string message = encodeResponse(reply);
  co_await tunnel->writeText(std::move(message));
}

asio::awaitable<void> forward(std::shared_ptr<WebSocket> tunnel, std::shared_ptr<HttpClient> client,
                              IncomingRequest request, std::int64_t port, ReplyBudget::Awaited taken) {
  // The budget lives as long as `client`. Locals go before parameters, whose order of
  // destruction is the compiler's: as a local the request's place is given back while
  // the budget is still there, also when the run ends with this forward suspended.
  ReplyBudget::Awaited awaited = std::move(taken);
  RequestInFlight counted(co_await asio::this_coro::executor);
  // Thousands of forwards may wait at once: one error path, and the local request
  // lent to the client rather than moved through another frame, keep this frame small.
  std::string failure;
  Result<LocalRequest> built = localRequestFor(request, port);
  if (built) {
    built->keepFieldLists = tunnel->extensions().fieldLists;
    auto answer = co_await client->send(*built);
    awaited.answered();          // from here its reply, if any, holds its own share
    discard(std::move(*built));  // its body and fields are not needed for the reply
    if (answer) {
      const int status = answer->status;
      // The reply keeps its share of the budget until the tunnel has taken it.
      ReplyBudget::Charge charge = std::move(answer->charge);
      ws::OutgoingMessage message = encodeReply(request.requestId, std::move(*answer), tunnel->extensions());
      charge.hold(message.size());
      auto written = co_await tunnel->writeMessage(std::move(message));
      if (!written) {
        logLine("[" + printable(request.requestId) + "] write response error: " + written.error());
        co_return;
      }
      // Lines of the requests that finish in the same turn of the loop share one write.
      if (queueOut(requestLine(request, status))) asio::post(co_await asio::this_coro::executor, flushOut);
      co_return;
    }
    logLine("[" + printable(request.requestId) + "] forward error: " + answer.error());
    failure = answer.error();
  } else {
    failure = built.error();
  }
  co_await sendError(std::move(tunnel), std::move(request.requestId), std::move(failure));
}

}  // namespace quorvane
