#include "bench/driver/local_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/driver/workload.hpp"

namespace quorvane::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Completions yield a tuple with the error code first instead of throwing, so a lost connection is
// an ordinary branch in the coroutines.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Large reads: Beast reads at most what its buffer has room for (512 bytes when empty).
constexpr std::size_t readRoom = 64 * 1024;
constexpr std::size_t largestAnswer = std::size_t(1) << 30;

// Reads the digits right after the first `name` in the target: "/delay?ms=250" with "ms=" gives
// 250. A missing name or no digits gives 0, and the value is capped at largestAnswer after each
// digit, so a long number cannot overflow.
std::size_t numberAfter(std::string_view target, std::string_view name) {
  auto at = target.find(name);
  if (at == std::string_view::npos) return 0;
  std::size_t value = 0;
  for (std::size_t i = at + name.size(); i < target.size() && target[i] >= '0' && target[i] <= '9'; ++i)
    value = std::min(largestAnswer, value * 10 + std::size_t(target[i] - '0'));
  return value;
}

// The benchmark's text, made once per size.
const std::string& largeAnswer(std::size_t bytes) {
  static std::map<std::size_t, std::string> made;
  auto found = made.find(bytes);
  if (found == made.end()) found = made.emplace(bytes, makePayload(bytes).text).first;
  // Map nodes stay in place when others are added, so the reference remains valid.
  return found->second;
}

asio::awaitable<void> serveConnection(tcp::socket socket) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  boost::beast::flat_buffer buffer;
  buffer.reserve(readRoom);
  asio::steady_timer delay(executor);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1 << 20);
    auto read = co_await http::async_read(socket, buffer, parser, asTuple);
    if (std::get<0>(read)) break;
    http::request<http::string_body> request = parser.release();
    std::string_view target(request.target().data(), request.target().size());

    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (target.rfind("/echo", 0) == 0) {
      response.body() = std::move(request.body());
    } else if (target.rfind("/delay", 0) == 0) {
      delay.expires_after(std::chrono::milliseconds(numberAfter(target, "ms=")));
      co_await delay.async_wait(asTuple);
      response.body() = "ok";
    } else if (target.rfind("/bytes", 0) == 0) {
      response.body() = largeAnswer(numberAfter(target, "n="));
    } else if (target.rfind("/stamp/", 0) == 0) {
      // The relay scenarios' small answer names its request, so a reply given to
      // another caller is caught.
      response.body() = std::string(target.substr(7, 32));
    } else if (target.rfind("/small", 0) == 0) {
      response.body() = "ok";
    } else {
      response.result(http::status::not_found);
      response.body() = "not found";
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto written = co_await http::async_write(socket, response, asTuple);
    if (std::get<0>(written) || !response.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto accepted = co_await acceptor.async_accept(asTuple);
    if (std::get<0>(accepted)) {
      // Out of descriptors: the fan-out is at its peak; let some connections end.
      pause.expires_after(std::chrono::milliseconds(10));
      // Without the wait a failing accept would be retried at once and keep the only thread busy.
      co_await pause.async_wait(asTuple);
      continue;
    }
    asio::co_spawn(executor, serveConnection(std::move(std::get<1>(accepted))), asio::detached);
  }
}

[[noreturn]] void serve(std::vector<std::pair<int, bool>> listeners) {
  // The kernel kills this child if the driver dies before it can call stopLocalServer.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  asio::io_context loop(1);
  // Held by pointer because acceptLoop keeps a reference to its acceptor, which must not move when
  // the vector grows.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (auto [fd, v6] : listeners) {
    acceptors.push_back(std::make_unique<tcp::acceptor>(loop, v6 ? tcp::v6() : tcp::v4(), fd));
    asio::co_spawn(loop, acceptLoop(*acceptors.back()), asio::detached);
  }
  loop.run();
  // Skips exit handlers and stdio buffers copied from the parent, whose text would otherwise come
  // out twice.
  _exit(0);
}

int listenOn(const sockaddr* address, socklen_t length, bool v6) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, address, length) != 0 || listen(fd, 65535) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<LocalServer> startLocalServer(std::string& error) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port; getsockname reads it back below.
  int fd4 = listenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4, false);
  if (fd4 < 0) {
    error = std::string("listen on 127.0.0.1: ") + std::strerror(errno);
    return std::nullopt;
  }
  socklen_t length = sizeof v4;
  getsockname(fd4, reinterpret_cast<sockaddr*>(&v4), &length);
  LocalServer server;
  server.port = ntohs(v4.sin_port);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  // Both fields are in network byte order, so the port is copied without conversion.
  v6.sin6_port = v4.sin_port;
  int fd6 = listenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6, true);
  // Failing to listen on IPv6 is no error: the server then runs on IPv4 alone.
  server.listensOnIpv6 = fd6 >= 0;

  std::vector<std::pair<int, bool>> listeners = {{fd4, false}};
  if (fd6 >= 0) listeners.emplace_back(fd6, true);
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) serve(listeners);
  for (auto& listener : listeners) close(listener.first);
  server.pid = pid;
  return server;
}

void stopLocalServer(const LocalServer& server) {
  // kill() with 0 or -1 would signal a whole group of processes instead of one child.
  if (server.pid <= 0) return;
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
}

}  // namespace quorvane::bench
