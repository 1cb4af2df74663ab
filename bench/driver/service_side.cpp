/*
 * Plays the tunnel service for one client process: it listens on a loopback port, starts the
 * client with that port, accepts one connection and upgrades it to a WebSocket. A time limit and a
 * watch on the process can both cut the wait short by closing the sockets, which makes the pending
 * operation finish with an error. connectClient() returns a peer with either a socket or an error;
 * readUntilClosed() later drains a connection until it ends.
 */
#include "bench/driver/service_side.hpp"

#include <csignal>

#include <functional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/driver/client_process.hpp"
#include "bench/driver/watchdog.hpp"

namespace quorvane::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple and not as exceptions, so every failure below
// reaches the same clean-up.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Calls `onExit` if the client exits while `*watching` holds. Detached: it holds no
// reference to the caller's frame except through `onExit`, which it calls only while
// the caller still waits.
asio::awaitable<void> watchForExit(pid_t pid, std::shared_ptr<bool> watching, std::function<void()> onExit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // The flag is shared because this coroutine can outlive its caller by up to one pause. It is a
  // plain bool, so both must run on the same thread or strand.
  while (*watching) {
    if (hasExited(pid)) {
      onExit();
      co_return;
    }
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asTuple);
  }
}

}  // namespace

asio::awaitable<TunnelPeer> connectClient(const BenchSetup& setup, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  TunnelPeer peer;
  boost::system::error_code failure;
  tcp::acceptor acceptor(executor);
  // Port 0 lets the system pick a free port, which is read back for the client's command line.
  // Listening starts before the client does, so an early connection is queued and not refused.
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(loopback.protocol(), failure);
  if (!failure) acceptor.bind(loopback, failure);
  if (!failure) acceptor.listen(asio::socket_base::max_listen_connections, failure);
  if (failure) {
    peer.error = "service listen: " + failure.message();
    co_return peer;
  }

  ClientCommand command;
  command.binary = setup.clientBinary;
  command.logPath = setup.clientLog;
  command.servicePort = acceptor.local_endpoint().port();
  command.localPort = setup.server.port;
  command.core = setup.cores.client;
  command.openFileLimit = setup.clientOpenFileLimit;
  auto pid = startClient(command, peer.error);
  if (!pid) co_return peer;
  peer.clientPid = *pid;

  tcp::socket connection(executor);
  bool expired = false;
  bool exited = false;
  // Closes both because the wait may be in the accept or, later, in the upgrade on the connection.
  // Errors are ignored, as either one may not be in use.
  auto giveUp = [&] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    connection.close(ignored);
  };
  Watchdog guard(executor, limit, [&] {
    expired = true;
    giveUp();
  });
  // A client that fails at start-up (bad binary, refused connection) ends at once;
  // there is no point in waiting out the whole limit for it.
  auto watching = std::make_shared<bool>(true);
  asio::co_spawn(executor,
                 watchForExit(peer.clientPid, watching,
                              [&] {
                                exited = true;
                                giveUp();
                              }),
                 asio::detached);

  auto accepted = co_await acceptor.async_accept(connection, asTuple);
  beast::flat_buffer buffer;
  http::request<http::empty_body> upgrade;
  if (!std::get<0>(accepted)) {
    // As common service stacks do: each message leaves at once, not after the peer's ACK.
    connection.set_option(tcp::no_delay(true), failure);
    auto read = co_await http::async_read(connection, buffer, upgrade, asTuple);
    failure = std::get<0>(read);
  } else {
    failure = std::get<0>(accepted);
  }
  // A request that parses but is not a tunnel upgrade leaves `failure` clear, so peer.error alone
  // marks it as failed from here on.
  if (!failure && !(beast::websocket::is_upgrade(upgrade) && upgrade.target().starts_with("/tunnel/"))) {
    peer.error = "unexpected upgrade request for " + std::string(upgrade.target());
  } else if (!failure) {
    // Beast answers the upgrade; the frames after it are the service's own.
    beast::websocket::stream<tcp::socket&> upgrading(connection);
    // The stream only borrows the connection by reference, so the socket can be moved into the
    // peer after the handshake. The request has already been read and is passed in, as
    // async_accept would otherwise wait for another.
    auto upgraded = co_await upgrading.async_accept(upgrade, asTuple);
    failure = std::get<0>(upgraded);
  }
  // The watcher's callback refers to locals of this coroutine, so its flag has to be cleared
  // before they are destroyed; the watcher tests it before each call.
  guard.cancel();
  *watching = false;
  if (!failure && peer.error.empty()) peer.socket = std::make_unique<tcp::socket>(std::move(connection));
  if (failure || !peer.error.empty()) {
    // Closing the sockets shows up as an ordinary I/O error, so the flags are asked first to name
    // the real cause. An exit takes precedence over the time limit.
    if (peer.error.empty())
      peer.error = exited    ? "the client exited before its tunnel was up (see --client-log)"
                   : expired ? "the client did not connect within " + std::to_string(limit.count()) + " ms"
                             : "client upgrade: " + failure.message();
    peer.socket.reset();
    signalClient(peer.clientPid, SIGKILL);
    std::string ended = co_await reapClient(peer.clientPid, std::chrono::milliseconds(2000));
    (void)ended;
    // Leaves the caller no pid to signal or reap a second time.
    peer.clientPid = -1;
  }
  co_return peer;
}

// Discards whatever messages still arrive. The reader answers the client's close itself, so
// reading to the end also completes the closing handshake. `reader` must be the one already used
// on this socket, because it may hold received bytes it has not parsed yet.
asio::awaitable<void> readUntilClosed(tcp::socket& socket, ReplyReader& reader, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  Watchdog guard(executor, limit, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  for (;;) {
    ReplyReader::Read read = co_await reader.next();
    if (!read.ended.empty()) break;
  }
  guard.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace quorvane::bench
