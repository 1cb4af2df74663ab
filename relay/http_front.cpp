#include "relay/http_front.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "cli/log.hpp"
#include "relay/forwarding.hpp"
#include "relay/inspect_page.hpp"
#include "relay/tunnel_side.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using request = http::request<http::string_body>;
using response = http::response<http::string_body>;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Bounds that only protect memory and idle sockets; 100 MiB bodies pass.
constexpr std::uint64_t bodyLimit = std::uint64_t{1} << 30;
constexpr std::uint32_t headerLimit = 1 << 20;
constexpr auto idleLimit = std::chrono::minutes(5);
constexpr auto transferLimit = std::chrono::minutes(5);

struct route {
  enum { index, inspect, forward, tunnel, notFound, badTarget } kind;
  std::string endpointId;
  std::string path;   // what the local server sees, without the query
  std::string query;  // without "?"
};

route routeOf(std::string_view target, http::verb method) {
  if (!target.starts_with('/')) return {route::badTarget, {}, {}, {}};
  auto questionMark = target.find('?');
  std::string_view path = target.substr(0, questionMark);
  std::string query(questionMark == std::string_view::npos ? std::string_view{} : target.substr(questionMark + 1));
  if (path == "/") return {method == http::verb::get || method == http::verb::head ? route::index : route::notFound, {}, {}, {}};

  auto slash = path.find('/', 1);
  std::string id(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  if (id.empty()) return {route::notFound, {}, {}, {}};
  if (id == "tunnel" && slash != std::string_view::npos) {
    std::string tunnelId(path.substr(slash + 1));
    if (tunnelId.empty() || tunnelId.find('/') != std::string::npos) return {route::notFound, {}, {}, {}};
    return {route::tunnel, std::move(tunnelId), {}, {}};
  }
  if (slash == std::string_view::npos) {
    if (method == http::verb::get || method == http::verb::head) return {route::inspect, std::move(id), {}, {}};
    return {route::forward, std::move(id), "/", std::move(query)};
  }
  return {route::forward, std::move(id), std::string(path.substr(slash)), std::move(query)};
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isToken(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Fields a client may not set: the relay frames its own messages to the caller,
// and a name or value that would break the header block is dropped.
bool acceptable(std::string_view name, std::string_view value) {
  static const std::string_view framing[] = {"content-length", "transfer-encoding", "connection", "keep-alive",
                                             "proxy-connection", "te", "trailer", "upgrade"};
  std::string lower = lowerCase(name);
  if (std::find(std::begin(framing), std::end(framing), lower) != std::end(framing)) return false;
  return isToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

response toHttp(reply answer, const request& caller) {
  response out;
  out.version(caller.version());
  out.result(answer.status);
  out.set(http::field::server, "quorvane-relay");
  std::optional<std::string> declaredLength;
  for (auto& [name, value] : answer.headers) {
    if (lowerCase(name) == "content-length") declaredLength = value;
    if (acceptable(name, value)) out.set(name, value);
  }
  bool bodiless = answer.status == 204 || answer.status == 304;
  if (bodiless) return out;
  if (caller.method() == http::verb::head) {
    // No body goes out, but the length says what a GET would have brought.
    std::uint64_t length = answer.body.size();
    if (declaredLength) std::from_chars(declaredLength->data(), declaredLength->data() + declaredLength->size(), length);
    out.content_length(length);
    return out;
  }
  out.content_length(answer.body.size());
  out.body() = std::move(answer.body);
  return out;
}

reply htmlPage(std::string html) {
  return reply{200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::move(html)};
}

std::string millisecondsText(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

// A malformed request gets a short error answer before the connection closes.
asio::awaitable<void> refuse(beast::tcp_stream& stream, boost::system::error_code parseError) {
  unsigned status = 400;
  if (parseError == http::error::body_limit) status = 413;
  if (parseError == http::error::header_limit) status = 431;
  reply answer = errorReply(status, "bad request: " + parseError.message());
  request placeholder;
  placeholder.version(11);
  response out = toHttp(std::move(answer), placeholder);
  out.keep_alive(false);
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, out, awaitTuple);
}

bool isParseError(const boost::system::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// Reads one request, answering "Expect: 100-continue" so that callers such as curl
// send large bodies without first waiting for a timeout.
asio::awaitable<boost::system::error_code> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       http::request_parser<http::string_body>& parser) {
  auto [headerError, headerSize] = co_await http::async_read_header(stream, buffer, parser, awaitTuple);
  if (headerError) co_return headerError;
  auto expect = parser.get()[http::field::expect];
  if (!parser.is_done() && lowerCase(expect) == "100-continue") {
    http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
    auto [writeError, written] = co_await http::async_write(stream, proceed, awaitTuple);
    if (writeError) co_return writeError;
  }
  if (parser.is_done()) co_return boost::system::error_code{};
  auto [bodyError, bodySize] = co_await http::async_read(stream, buffer, parser, awaitTuple);
  co_return bodyError;
}

asio::awaitable<reply> answer(relayState& state, request& caller, const route& target, bool& forwarded) {
  std::string host(caller[http::field::host]);
  switch (target.kind) {
    case route::index:
      co_return htmlPage(renderIndexPage(state, host));
    case route::inspect:
      co_return htmlPage(renderInspectPage(state, target.endpointId, host));
    case route::forward:
      forwarded = true;
      co_return co_await forwardThroughTunnel(state, target.endpointId, caller, target.path, target.query);
    case route::tunnel:
      co_return errorReply(426, "expected a WebSocket upgrade for the tunnel of endpoint " + target.endpointId);
    case route::badTarget:
      co_return errorReply(400, "bad request target");
    case route::notFound:
      break;
  }
  co_return errorReply(404, "no endpoint in the path: use /<endpoint-id>/... (and /<endpoint-id> to inspect)");
}

}  // namespace

asio::awaitable<void> acceptLoop(relayState& state, asio::ip::tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(awaitTuple);
    if (state.shuttingDown || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, usually: wait a moment instead of spinning.
      logLine("accept: " + error.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(awaitTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), serveConnection(state, std::move(socket)), [](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        logLine(std::string("connection ended by an error: ") + e.what());
      }
    });
  }
}

asio::awaitable<void> serveConnection(relayState& state, asio::ip::tcp::socket socket) {
  // Shutdown waits until this count drops to zero.
  struct counted {
    std::size_t& count;
    explicit counted(std::size_t& c) : count(++c) {}
    ~counted() { --count; }
  } open(state.openConnections);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (!state.shuttingDown) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(bodyLimit);
    parser.header_limit(headerLimit);
    stream.expires_after(idleLimit);
    state.idleConnections.insert(&stream);
    auto readError = co_await readRequest(stream, buffer, parser);
    state.idleConnections.erase(&stream);
    if (readError) {
      if (isParseError(readError) && !state.shuttingDown) co_await refuse(stream, readError);
      break;
    }
    stream.expires_never();
    request caller = parser.release();
    route target = routeOf(caller.target(), caller.method());

    if (target.kind == route::tunnel && websocket::is_upgrade(caller)) {
      unsigned status = 503;
      std::string message = "the relay is shutting down";
      if (!state.shuttingDown) {
        if (!state.clients.contains(target.endpointId)) {
          co_await serveTunnel(state, std::move(stream), std::move(caller), target.endpointId);
          co_return;
        }
        status = 409;
        message = "endpoint " + target.endpointId + " already has a connected client";
      }
      logLine(target.endpointId + " refused a client: " + message);
      reply refusal = errorReply(status, message);
      response out = toHttp(std::move(refusal), caller);
      out.keep_alive(false);
      stream.expires_after(transferLimit);
      co_await http::async_write(stream, out, awaitTuple);
      break;
    }

    std::string method(caller.method_string());
    std::string shownPath = target.query.empty() ? target.path : target.path + "?" + target.query;
    auto started = std::chrono::steady_clock::now();
    auto startedAt = std::chrono::system_clock::now();
    bool forwarded = false;
    reply result = co_await answer(state, caller, target, forwarded);
    if (forwarded) {
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      logLine(target.endpointId + " " + method + " " + shownPath + " → " + std::to_string(result.status) + " (" +
              millisecondsText(took) + ")");
      recordRequest(state, target.endpointId, requestRecord{startedAt, method, shownPath, result.status, took});
    }

    response out = toHttp(std::move(result), caller);
    out.keep_alive(caller.keep_alive() && !state.shuttingDown);
    stream.expires_after(transferLimit);
    auto [writeError, written] = co_await http::async_write(stream, out, awaitTuple);
    if (writeError || !out.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quorvane::relay
