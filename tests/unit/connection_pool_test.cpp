/*
 * Tests the client's pool of idle connections in two parts. Short scripts run on a pool of fake
 * connections whose destructors note their identifiers, which shows both what the pool hands out
 * and what it closes. The second part checks isQuiet on real loopback sockets after the server end
 * has stayed silent, sent a byte, closed or reset.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "cli/forwarder/connection_pool.hpp"

namespace {

using quorvane::ConnectionPool;

// A connection that notes when the pool closes it.
struct FakeConnection {
  FakeConnection(int id, bool usable, std::vector<int>* closed) : id(id), usable(usable), closed(closed) {}
  // A copy's destructor would note the same identifier a second time.
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;
  ~FakeConnection() {
    if (closed) closed->push_back(id);
  }

  int id;
  bool usable;
  // Not owned; must outlive the connection. Null means the destruction is not noted.
  std::vector<int>* closed;
};

// Runs a script of "keep <key> <id> [stale]", "take <key> <id or ->" and "clear" on
// a pool; returns the ids of the connections the pool closed, in increasing order.
std::vector<int> run(ConnectionPool<FakeConnection>& pool, const std::vector<std::string>& script,
                     std::vector<int>& closed) {
  for (const std::string& line : script) {
    SCOPED_TRACE(line);
    std::istringstream words(line);
    std::string verb, key, id, stale;
    // Missing words stay empty: "keep a 1" leaves stale empty and so makes a usable connection,
    // while a fourth word makes it unusable.
    words >> verb >> key >> id >> stale;
    if (verb == "keep") {
      pool.keep(key, std::make_unique<FakeConnection>(std::stoi(id), stale.empty(), &closed));
    } else if (verb == "take") {
      auto taken = pool.take(key, [](FakeConnection& connection) { return connection.usable; });
      // Compared as text, so that "-" can stand for no connection.
      EXPECT_EQ(taken ? std::to_string(taken->id) : "-", id);
      // The taken connection is destroyed at the end of this branch, and would otherwise count as
      // closed by the pool.
      if (taken) taken->closed = nullptr;  // the caller's now
    } else {
      pool.clear();
    }
  }
  // Copied while the pool still exists, so connections closed by its destructor are not in the
  // result. Sorting keeps the order of closing out of the comparison.
  std::vector<int> sorted = closed;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

TEST(ConnectionPool, ReusesByKeyNewestFirstWithinItsLimit) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::vector<std::string> script;
    std::vector<int> closed;
  };
  // In the case with limit 2, connection 3 finds key a full with 1 and 2 and is closed itself,
  // while 4 fits under key b. Taking from a then gives 2, 1 and nothing, so the closed list is
  // {3}.
  const std::vector<Case> cases = {
      {"a kept connection is taken again", 4, {"keep a 1", "take a 1", "take a -"}, {}},
      {"keys don't share connections", 4, {"keep a 1", "take b -", "take a 1"}, {}},
      {"the connection kept last is taken first", 4, {"keep a 1", "keep a 2", "take a 2", "take a 1"}, {}},
      {"a connection no longer usable is closed and an older one taken",
       4,
       {"keep a 1", "keep a 2 stale", "take a 1", "take a -"},
       {2}},
      {"only unusable ones left: none", 4, {"keep a 1 stale", "keep a 2 stale", "take a -"}, {1, 2}},
      {"beyond the limit per key a connection is closed, the others kept",
       2,
       {"keep a 1", "keep a 2", "keep a 3", "keep b 4", "take a 2", "take a 1", "take a -", "take b 4"},
       {3}},
      {"room made by taking one is used again", 1, {"keep a 1", "take a 1", "keep a 2", "take a 2"}, {}},
      {"clear closes every idle connection",
       4,
       {"keep a 1", "keep a 2", "keep b 3", "clear", "take a -", "take b -"},
       {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> closed;  // outlives the pool
    ConnectionPool<FakeConnection> pool(c.limit);
    EXPECT_EQ(run(pool, c.script, closed), c.closed);
  }
}

// Whether a real loopback connection counts as quiet after the server did something.
TEST(ConnectionPool, IdleConnectionIsQuietUntilTheServerSendsOrCloses) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  enum class Server { nothing, sendsAByte, closes, resets };
  struct Case {
    std::string name;
    Server server;
    bool quiet;
  };
  const Case cases[] = {
      {"nothing happened", Server::nothing, true},
      {"the server sent a byte nobody asked for", Server::sendsAByte, false},
      {"the server closed it", Server::closes, false},
      {"the server reset it", Server::resets, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client then reads from the acceptor.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    // Succeeds before accept is called, because the listening socket queues the connection; one
    // thread is enough.
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    switch (c.server) {
      case Server::nothing: break;
      case Server::sendsAByte: asio::write(server, asio::buffer("x", 1)); break;
      case Server::closes: server.close(); break;
      case Server::resets:
        // Lingering for zero seconds makes close send a reset instead of an orderly end.
        server.set_option(asio::socket_base::linger(true, 0));
        server.close();
        break;
    }
    // Waits up to five seconds for the server's act to reach the client, or isQuiet could look too
    // early. With nothing sent the poll would only time out, so that case skips it.
    if (c.server != Server::nothing) {
      pollfd ready{client.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    }
    EXPECT_EQ(quorvane::isQuiet(client), c.quiet);
  }
}

}  // namespace
