#include "relay/front/http_front.hpp"

#include <atomic>
#include <cerrno>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "core/byte_buffer.hpp"
#include "core/log.hpp"
#include "relay/front/caller_answer.hpp"
#include "relay/front/dispatch.hpp"
#include "relay/front/limits.hpp"
#include "relay/front/request_reader.hpp"
#include "relay/front/routes.hpp"
#include "relay/front/throttled_log.hpp"
#include "relay/front/tls_server.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// How long a keep-alive connection may wait for its next request.
constexpr auto idleLimit = std::chrono::minutes(5);

// Waits for the next request on the connection and reads it, counted as idle until
// its head has come.
asio::awaitable<Admission> nextRequest(Connections& connections, RelayStream& stream, RequestReader& reader,
                                       CallerParser& parser, BudgetShare& bodyHeld) {
  if (reader.empty()) reader.shrink();
  stream.expires_after(idleLimit);
  connections.idle.emplace(&stream, std::chrono::steady_clock::now());
  Admission admitted = co_await reader.read(parser, bodyHeld);
  connections.idle.erase(&stream);
  co_return admitted;
}

// Writes a handler's answer. Returns whether the connection goes on to its next request.
asio::awaitable<bool> writeAnswer(const Connections& connections, RelayStream& stream, const CallerRequest& caller,
                                  Reply reply) {
  // The body counts against the memory limit until the caller has it.
  std::shared_ptr<BudgetShare> bodyShare = reply.held;
  CallerResponse out = toHttp(std::move(reply), caller);
  out.keep_alive(caller.keep_alive() && !connections.shuttingDown);
  stream.expires_after(transferLimit);
  auto [writeError, written] = co_await http::async_write(stream, out, awaitTuple);
  bodyShare.reset();
  co_return !writeError && out.keep_alive();
}

// A request refused while it was read: its framing is in doubt, so what the caller
// still sends is drained before the connection closes.
asio::awaitable<void> refuseUnread(Connections& connections, RelayStream& stream, const Refusal& refusal) {
  CallerRequest placeholder;
  placeholder.version(11);
  Reply answer = errorReply(refusal.status, refusal.message);
  co_await refuse(connections, stream, placeholder, std::move(answer), AfterRefusal::drainThenClose);
}

}  // namespace

asio::awaitable<void> acceptLoop(RelayState& relay, asio::ip::tcp::acceptor& acceptor, Side side) {
  asio::steady_timer pause(acceptor.get_executor());
  ThrottledLog failures;
  std::size_t next = 0;
  for (;;) {
    EventLoop& loop = *relay.loops[next];
    auto [error, socket] = co_await acceptor.async_accept(loop.io, awaitTuple);
    if (relay.tunnels.closing || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, usually: log it at most once a second, make room, and
      // wait a moment instead of spinning.
      logThrottled(failures, "accept: " + error.message());
      if (error == asio::error::no_descriptors || error.value() == ENFILE) {
        for (auto& each : relay.loops)
          asio::post(each->io, [&connections = each->connections] { closeLongestIdle(connections); });
      }
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(awaitTuple);
      continue;
    }
    next = (next + 1) % relay.loops.size();
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(loop.io, serveConnection(relay, loop, std::move(socket), side),
                   [](std::exception_ptr failure) { logException("connection ended by an error", failure); });
  }
}

asio::awaitable<void> serveConnection(RelayState& relay, EventLoop& loop, asio::ip::tcp::socket socket, Side side) {
  Connections& connections = loop.connections;
  OpenConnection open(connections.open);
  MemoryReturn::Hold held(connections.memory, socket.get_executor());
  RelayStream stream = relay.tls ? RelayStream(std::move(socket), relay.tls->context) : RelayStream(std::move(socket));
  if (stream.secure()) {
    Status handshake = co_await acceptTls(*relay.tls, relay.settings, connections, relay.headerBytes, stream);
    if (!handshake) co_return;
  }
  RequestReader reader(
      stream, connections, relay.headerBytes, relay.settings.headerTimeout,
      [&relay, side](const http::request_header<>& head) { return checkBeforeBody(relay, side, head); });
  while (!connections.shuttingDown) {
    CallerParser parser;
    parser.body_limit(relay.settings.bodyLimit);
    parser.header_limit(headLimit);
    BudgetShare bodyHeld(relay.bodies);
    Admission admitted = co_await nextRequest(connections, stream, reader, parser, bodyHeld);
    if (!admitted) {
      // What came of a refused body goes at once, and with it its share of the memory
      // limit: the rest is only drained, and other callers must not be refused for it.
      parser.get().body() = ByteBuffer();
      bodyHeld.release();
      if (admitted.refusal().answered() && !connections.shuttingDown)
        co_await refuseUnread(connections, stream, admitted.refusal());
      break;
    }
    stream.expires_never();
    CallerRequest caller = parser.release();
    Route target = routeOf(caller.target(), caller.method(), side);
    // A tunnel keeps this connection for as long as it runs: nothing read is kept for it.
    if (target.kind == Route::tunnel && reader.empty()) reader.shrink();
    Handled handled = co_await dispatch(relay, connections, stream, caller, bodyHeld, target);
    if (handled.next == Handled::handedOver) co_return;
    if (handled.next == Handled::closed) break;
    bodyHeld.release();
    bool goesOn = co_await writeAnswer(connections, stream, caller, std::move(handled.reply));
    if (!goesOn) break;
  }
  if (stream.secure()) co_await closeTls(stream);
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quorvane::relay
