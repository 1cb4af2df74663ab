#include "relay/front/http_front.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/http_fields.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "relay/front/relay_stream.hpp"
#include "relay/front/request_rules.hpp"
#include "relay/front/shared_body.hpp"
#include "relay/front/throttled_log.hpp"
#include "relay/front/tls_server.hpp"
#include "relay/inspector/api.hpp"
#include "relay/inspector/index_page.hpp"
#include "relay/state/exchange_recording.hpp"
#include "relay/tunnel/forwarding.hpp"
#include "relay/tunnel/session.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Response = http::response<SharedBody>;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// A request head (request line and fields) may take 64 KiB. Beast cannot hold a
// field of 64 KiB or more at all, in a request or in a response.
constexpr std::uint32_t headLimit = 64 * 1024;
constexpr std::size_t headPiece = 16 * 1024;
constexpr std::size_t bodyPiece = 64 * 1024;
// How long a keep-alive connection may wait for its next request.
constexpr auto idleLimit = std::chrono::minutes(5);
constexpr auto transferLimit = std::chrono::minutes(5);
// Out of descriptors: how many of the connections that have waited longest for their
// next request are closed to make room.
constexpr std::size_t idleClosedPerRefusal = 8;
// After refusing a request, what the caller still sends is read and dropped for at
// most this long, and while it pauses for no longer than this.
constexpr auto lingerLimit = std::chrono::seconds(30);
constexpr auto lingerPause = std::chrono::seconds(5);
// Logged methods and paths are cut to this.
constexpr std::size_t loggedValueBytes = 2048;

// Fields a client may not set: the relay frames its own messages to the caller,
// and a name or value that would break the header block is dropped.
bool acceptable(std::string_view name, std::string_view value) {
  static const std::string_view framing[] = {
      "content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection", "te", "trailer",
      "upgrade"};
  std::string lower = net::asciiLower(name);
  if (std::find(std::begin(framing), std::end(framing), lower) != std::end(framing)) return false;
  return net::isToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view classReason(unsigned status) {
  static constexpr std::string_view names[] = {"Informational", "Success", "Redirection", "Client Error",
                                               "Server Error"};
  return status >= 100 && status < 600 ? names[status / 100 - 1] : "Unknown";
}

// Why a client's response cannot go to its caller as it is, if it cannot.
std::optional<std::string> unsendable(const Reply& answer) {
  std::size_t headBytes = 0;
  for (const auto& [name, value] : answer.headers) headBytes += name.size() + value.size() + 4;
  if (headBytes > headLimit)
    return "its header fields take " + std::to_string(headBytes) + " bytes, more than " + std::to_string(headLimit);
  return std::nullopt;
}

Response toHttp(Reply answer, const CallerRequest& caller) {
  if (auto why = unsendable(answer)) answer = errorReply(502, "bad response from the client: " + *why);
  Response out;
  out.version(caller.version());
  out.result(answer.status);
  // A status without a registered reason gets the name of its class rather than
  // Beast's placeholder.
  if (http::obsolete_reason(http::int_to_status(answer.status)) == "<unknown-status>")
    out.reason(classReason(answer.status));
  out.set(http::field::server, "quorvane-relay");
  std::vector<std::string> named;
  for (const auto& [name, value] : answer.headers)
    if (net::asciiLower(name) == "connection")
      for (auto& option : connectionOptions(value)) named.push_back(std::move(option));
  std::optional<std::string> declaredLength;
  for (auto& [name, value] : answer.headers) {
    std::string lower = net::asciiLower(name);
    if (lower == "content-length") declaredLength = value;
    if (std::find(named.begin(), named.end(), lower) != named.end()) continue;
    if (acceptable(name, value)) out.set(name, value);
  }
  auto body =
      answer.sharedBody ? std::move(answer.sharedBody) : std::make_shared<const std::string>(std::move(answer.body));
  bool bodiless = answer.status == 204 || answer.status == 304;
  if (bodiless) return out;
  if (caller.method() == http::verb::head) {
    // No body goes out, but the length says what a GET would have brought.
    std::uint64_t length = body->size();
    if (declaredLength)
      std::from_chars(declaredLength->data(), declaredLength->data() + declaredLength->size(), length);
    out.content_length(length);
    return out;
  }
  out.content_length(body->size());
  out.body() = std::move(body);
  return out;
}

Reply htmlPage(std::string html) {
  return Reply{200,
               {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
               std::move(html),
               nullptr,
               {},
               nullptr};
}

std::string millisecondsText(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

// A request the relay will not serve gets a short error answer, and the connection
// closes: what follows it on the connection cannot be trusted to start a request.
asio::awaitable<void> refuse(RelayState& state, RelayStream& stream, Refusal why) {
  Reply answer = errorReply(why.status, why.message);
  CallerRequest placeholder;
  placeholder.version(11);
  Response out = toHttp(std::move(answer), placeholder);
  out.keep_alive(false);
  stream.expires_after(std::chrono::seconds(10));
  auto [writeError, written] = co_await http::async_write(stream, out, awaitTuple);
  if (writeError) co_return;
  // Closing with unread bytes would reset the connection, and a caller still sending
  // its body could lose the answer: what it sends is read and dropped first, until it
  // stops, pauses too long, or the lingering time is up.
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  auto deadline = std::chrono::steady_clock::now() + lingerLimit;
  std::vector<char> discard(16 * 1024);
  // Shutdown, and a lack of descriptors, may cut this short.
  state.idleConnections.emplace(&stream, std::chrono::steady_clock::now());
  while (std::chrono::steady_clock::now() < deadline && !state.shuttingDown) {
    auto left = deadline - std::chrono::steady_clock::now();
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(lingerPause, left));
    auto [readError, size] = co_await stream.async_read_some(asio::buffer(discard), awaitTuple);
    if (readError) break;
  }
  state.idleConnections.erase(&stream);
}

std::optional<Refusal> parseRefusal(const boost::system::error_code& error) {
  if (error.category() != http::make_error_code(http::error::bad_target).category() ||
      error == http::error::end_of_stream || error == http::error::partial_message)
    return std::nullopt;
  unsigned status = 400;
  if (error == http::error::body_limit) status = 413;
  if (error == http::error::header_limit) status = 431;
  return Refusal{status, "bad request: " + error.message()};
}

// How reading a request ended: a request to serve, a refusal to send, or a
// connection to close without a word (closed by the caller, timed out, shut down).
struct ReadOutcome {
  bool ready = false;
  std::optional<Refusal> refused;
};

// Reads one request a piece at a time, so that what it holds is counted as it
// arrives: its head against the header memory, its body against the memory limit.
// The head must be complete within the header timeout of its first byte. Answers
// "Expect: 100-continue" so that callers such as curl send large bodies at once.
asio::awaitable<ReadOutcome> readRequest(RelayState& state, RelayStream& stream, beast::flat_buffer& buffer,
                                         http::request_parser<CallerBody>& parser, BudgetShare& bodyHeld) {
  // The head is read here rather than by Beast's read operations, which return only
  // once a whole head has arrived: each piece is counted, and the timeout is armed, as
  // the head comes in.
  BudgetShare headHeld(state.headerBytes);
  bool started = false;
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code parseError;
      buffer.consume(parser.put(buffer.data(), parseError));
      if (parseError && parseError != http::error::need_more) co_return ReadOutcome{false, parseRefusal(parseError)};
      if (parser.is_header_done()) break;
      if (!started) {
        started = true;
        stream.expires_after(state.config.headerTimeout);
      }
    }
    // Small reads while little has come, as an idle connection should cost little.
    auto space = buffer.prepare(std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, headPiece));
    auto [error, size] = co_await stream.async_read_some(space, awaitTuple);
    if (error) co_return ReadOutcome{};
    buffer.commit(size);
    if (!headHeld.resize(buffer.size()))
      co_return ReadOutcome{false, Refusal{503, "the relay is busy: too many request heads are being read"}};
  }
  headHeld.release();
  state.idleConnections.erase(&stream);
  if (auto refused = checkRequestHead(parser.get().base())) co_return ReadOutcome{false, std::move(refused)};

  stream.expires_after(transferLimit);
  auto expect = parser.get()[http::field::expect];
  if (!parser.is_done() && net::asciiLower(expect) == "100-continue") {
    http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
    auto [writeError, written] = co_await http::async_write(stream, proceed, awaitTuple);
    if (writeError) co_return ReadOutcome{};
  }
  auto headFields = static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
  // The body too is read here: Beast's read operations would hold a chunked body's
  // trailer whole, at any size, and then fail on a field of 64 KiB by throwing.
  parser.eager(true);
  for (;;) {
    while (buffer.size() > 0 && !parser.is_done()) {
      boost::system::error_code parseError;
      std::size_t used = parser.put(buffer.data(), parseError);
      buffer.consume(used);
      if (parseError == http::error::need_more || (!parseError && used == 0)) break;
      if (parseError) co_return ReadOutcome{false, parseRefusal(parseError)};
    }
    if (parser.is_done()) break;
    if (!bodyHeld.resize(parser.get().body().size() + buffer.size()))
      co_return ReadOutcome{false, Refusal{503, "the relay is busy: its memory for requests in flight is used up"}};
    // What the parser leaves unparsed is a chunk line or the trailer, bounded like a head.
    if (buffer.size() >= headLimit)
      co_return ReadOutcome{false, Refusal{431, "bad request: chunk line or trailer too large"}};
    auto space = buffer.prepare(std::min(bodyPiece, headLimit - buffer.size()));
    auto [error, size] = co_await stream.async_read_some(space, awaitTuple);
    if (error) co_return ReadOutcome{};
    buffer.commit(size);
  }
  // A chunked body's trailer fields land after the head's; they are not part of the
  // request the client gets.
  auto& fields = parser.get();
  auto trailer = std::next(fields.begin(), static_cast<std::ptrdiff_t>(headFields));
  while (trailer != fields.end()) trailer = fields.erase(trailer);
  co_return ReadOutcome{true, std::nullopt};
}

asio::awaitable<Reply> answer(RelayState& state, CallerRequest& caller, BudgetShare& bodyHeld, const Route& target,
                              bool secure) {
  switch (target.kind) {
    case Route::index: co_return htmlPage(renderIndexPage(state, callerOrigin(state, caller, secure)));
    case Route::tunnel:
      co_return errorReply(426, "expected a WebSocket upgrade for the tunnel of endpoint " + target.endpointId);
    case Route::badTarget: co_return errorReply(400, "bad request target");
    case Route::notFound:
    case Route::forward:
    case Route::events: break;
    default: co_return co_await answerInspector(state, target, caller, bodyHeld, secure);
  }
  co_return errorReply(404, "no endpoint in the path: use /<endpoint-id>/... (and /<endpoint-id> to inspect)");
}

// A caller's request sent through its endpoint's tunnel, logged and stored.
asio::awaitable<Reply> forward(RelayState& state, CallerRequest& caller, BudgetShare& bodyHeld, const Route& target) {
  ExchangeStart start;
  SentRequest request{std::string(caller.method_string()),
                      target.path,
                      target.query,
                      forwardedHeaders(caller.base()),
                      std::move(caller.body()),
                      0};
  std::string endpointId = target.endpointId;
  Reply result = co_await sendThroughTunnel(state, endpointId, request, bodyHeld);
  bodyHeld.release();
  if (auto why = unsendable(result)) result = errorReply(502, "bad response from the client: " + *why);
  result.sharedBody =
      result.sharedBody ? result.sharedBody : std::make_shared<const std::string>(std::move(result.body));

  std::string shownPath = target.query.empty() ? target.path : target.path + "?" + target.query;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start.clock);
  logEvent(endpointId + " " + truncated(request.method, loggedValueBytes) + " " +
           truncated(shownPath, loggedValueBytes) + " → " + std::to_string(result.status) + " (" +
           millisecondsText(took) + ")");
  recordExchange(state, endpointId, makeRecord(std::move(request), result, start, 0));
  co_return result;
}

}  // namespace

namespace {

// Out of descriptors: the connections that have waited longest for their next
// request make room for new callers, as they would after their idle limit.
void closeLongestIdle(RelayState& state) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, RelayStream*>> idle;
  for (const auto& [stream, since] : state.idleConnections) idle.emplace_back(since, stream);
  std::size_t count = std::min(idle.size(), idleClosedPerRefusal);
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end());
  for (std::size_t i = 0; i < count; ++i) idle[i].second->close();
}

}  // namespace

asio::awaitable<void> acceptLoop(RelayState& state, asio::ip::tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  ThrottledLog failures;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(awaitTuple);
    if (state.shuttingDown || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, usually: log it at most once a second, make room, and
      // wait a moment instead of spinning.
      logThrottled(failures, "accept: " + error.message());
      if (error == asio::error::no_descriptors || error.value() == ENFILE) closeLongestIdle(state);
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
        logEvent(std::string("connection ended by an error: ") + e.what());
      }
    });
  }
}

asio::awaitable<void> serveConnection(RelayState& state, asio::ip::tcp::socket socket) {
  // Shutdown waits until this count drops to zero.
  struct Counted {
    std::size_t& count;
    explicit Counted(std::size_t& c) : count(++c) {}
    ~Counted() { --count; }
  } open(state.openConnections);
  RelayStream stream = state.tls ? RelayStream(std::move(socket), state.tls->context) : RelayStream(std::move(socket));
  if (stream.secure() && !co_await acceptTls(state, stream)) co_return;
  beast::flat_buffer buffer;
  while (!state.shuttingDown) {
    http::request_parser<CallerBody> parser;
    parser.body_limit(state.config.bodyLimit);
    parser.header_limit(headLimit);
    BudgetShare bodyHeld(state.bodies);
    // A connection waiting for its next request holds no buffer from the last one.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    stream.expires_after(idleLimit);
    state.idleConnections.emplace(&stream, std::chrono::steady_clock::now());
    auto outcome = co_await readRequest(state, stream, buffer, parser, bodyHeld);
    state.idleConnections.erase(&stream);
    if (!outcome.ready) {
      if (outcome.refused && !state.shuttingDown) co_await refuse(state, stream, std::move(*outcome.refused));
      break;
    }
    stream.expires_never();
    CallerRequest caller = parser.release();
    Route target = routeOf(caller.target(), caller.method());

    if (target.kind == Route::tunnel && websocket::is_upgrade(caller)) {
      unsigned status = 503;
      std::string message = "the relay is shutting down";
      if (isReservedId(target.endpointId)) {
        status = 409;
        message = "endpoint id " + target.endpointId + " is reserved by the relay; pick another id";
      } else if (!state.shuttingDown) {
        if (!state.clients.contains(target.endpointId)) {
          http::request<http::string_body> upgrade(std::move(caller.base()));
          co_await serveTunnel(state, std::move(stream), std::move(upgrade), target.endpointId);
          co_return;
        }
        status = 409;
        message = "endpoint " + target.endpointId + " already has a connected client";
      }
      logEvent(target.endpointId + " refused a client: " + message);
      Reply refusal = errorReply(status, message);
      Response out = toHttp(std::move(refusal), caller);
      out.keep_alive(false);
      stream.expires_after(transferLimit);
      co_await http::async_write(stream, out, awaitTuple);
      break;
    }

    if (target.kind == Route::events) {
      bodyHeld.release();
      auto subscriber = subscribe(state.events, target.endpointId, stream.get_executor());
      if (subscriber) {
        std::string start = eventStreamStart(state.clients.contains(target.endpointId));
        co_await serveEvents(state.events, stream, target.endpointId, subscriber, start);
        break;
      }
      Response out = toHttp(inspectorError(503, "too many live inspectors are open; try again later"), caller);
      out.keep_alive(false);
      stream.expires_after(transferLimit);
      co_await http::async_write(stream, out, awaitTuple);
      break;
    }

    Reply result;
    if (target.kind == Route::forward) {
      result = co_await forward(state, caller, bodyHeld, target);
    } else {
      result = co_await answer(state, caller, bodyHeld, target, stream.secure());
    }
    bodyHeld.release();

    // The body counts against the memory limit until the caller has it.
    std::shared_ptr<BudgetShare> bodyShare = result.held;
    Response out = toHttp(std::move(result), caller);
    out.keep_alive(caller.keep_alive() && !state.shuttingDown);
    stream.expires_after(transferLimit);
    auto [writeError, written] = co_await http::async_write(stream, out, awaitTuple);
    bodyShare.reset();
    if (writeError || !out.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quorvane::relay
