/*
 * Fetches one answer over a fresh loopback connection, with all waiting held to one deadline fixed
 * at entry. httpGet connects, sends the request and reads until the peer closes, and the
 * non-blocking socket goes through waitFor before each send and recv. Only then is the collected
 * text split into status and body. A failure sets the caller's error text and returns nothing, and
 * Descriptor closes the socket on every way out.
 */
#include "bench/driver/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvane::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t largestAnswer = 4 << 20;

// Milliseconds left until `deadline`, at least 1 so that poll still looks.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The deadline is a fixed point in time, so a poll restarted after a signal waits only for what is
// left. A socket in error or hung up also counts as ready; the caller's next call on it then
// reports the reason.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::optional<HttpAnswer> httpGet(unsigned short port, const std::string& target, std::chrono::milliseconds limit,
                                  std::string& error) {
  auto deadline = Clock::now() + limit;
  Descriptor socketFd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socketFd.fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(socketFd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    error = std::string("connect: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (!waitFor(socketFd.fd, POLLOUT, deadline)) {
    error = "connect: no answer in time";
    return std::nullopt;
  }
  // Writable only means that the attempt has ended; SO_ERROR tells how, for example ECONNREFUSED
  // when nothing listens on the port.
  int connectError = 0;
  socklen_t length = sizeof connectError;
  getsockopt(socketFd.fd, SOL_SOCKET, SO_ERROR, &connectError, &length);
  if (connectError != 0) {
    error = std::string("connect: ") + std::strerror(connectError);
    return std::nullopt;
  }
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    if (!waitFor(socketFd.fd, POLLOUT, deadline)) {
      error = "send: timed out";
      return std::nullopt;
    }
    // A short write moves `sent` forward and the loop sends the rest. MSG_NOSIGNAL turns a closed
    // peer into an EPIPE error instead of a signal.
    ssize_t wrote = send(socketFd.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
      error = std::string("send: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (wrote > 0) sent += static_cast<std::size_t>(wrote);
  }
  std::string text;
  char chunk[16384];
  for (;;) {
    if (!waitFor(socketFd.fd, POLLIN, deadline)) {
      error = "no whole answer in time";
      return std::nullopt;
    }
    ssize_t got = recv(socketFd.fd, chunk, sizeof chunk, 0);
    // The request asks for no keep-alive, so the peer's close marks the end of the answer.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error = std::string("recv: ") + std::strerror(errno);
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > largestAnswer) {
      error = "answer over 4 MiB";
      return std::nullopt;
    }
  }
  auto headEnd = text.find("\r\n\r\n");
  // Twelve characters are the least that hold a status: in "HTTP/1.1 200" the code starts at
  // offset 9 and has three digits.
  if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12 || headEnd == std::string::npos) {
    error = "not an HTTP answer";
    return std::nullopt;
  }
  HttpAnswer answer;
  answer.status = std::atoi(text.c_str() + 9);
  answer.body = text.substr(headEnd + 4);
  return answer;
}

}  // namespace quorvane::bench
