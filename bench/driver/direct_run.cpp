/*
 * Plays a scenario against the local server with several coroutine lanes, each on its own
 * connection and each sending its next request once the previous answer has been checked.
 * runDirect builds the shared DirectState, samples the CPU counters, starts a watchdog and the
 * lanes, and sleeps on a timer that the last lane cancels. The lanes draw request numbers from one
 * counter, report to one tally and keep the first failure. No lock guards this state, so the
 * executor must not run its handlers in parallel.
 */
#include "bench/driver/direct_run.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/driver/proc_stats.hpp"
#include "bench/driver/watchdog.hpp"

namespace quorvane::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// As wrk does: the whole request in one call where the socket takes it (asio's
// transfer_all offers 64 KiB at a time).
std::size_t inLargePieces(const boost::system::error_code& ec, std::size_t) { return ec ? 0 : std::size_t{1} << 30; }

using Clock = std::chrono::steady_clock;
// Errors arrive as the first element of a tuple instead of as exceptions.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Lanes, their completion handlers and the watchdog share ownership of this. The scenario and
// payload are only referenced, so the caller must keep both alive until runDirect has returned its
// result.
struct DirectState {
  DirectState(asio::any_io_executor executor, const Scenario& s, const Payload& body, std::size_t lanes)
      : s(s), body(body), tally(s.requests), lanesFinished(executor) {
    sockets.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) sockets.push_back(std::make_unique<tcp::socket>(executor));
  }

  const Scenario& s;
  const Payload& body;
  ReplyTally tally;
  // Owned here and not by the lanes, so that the watchdog can close a socket while its lane is
  // suspended on it.
  std::vector<std::unique_ptr<tcp::socket>> sockets;  // one keep-alive connection per lane
  tcp::endpoint server;
  std::string host;
  std::size_t next = 0;
  std::size_t lanesLeft = 0;
  bool stop = false;
  std::string failure;
  // Taken when the last answer arrives, so that winding down the lanes does not count as run time.
  Clock::time_point ended;
  // Used as an event: it is set to the far future and wakes its waiter by being cancelled.
  asio::steady_timer lanesFinished;
};

// The request's head; the body follows it from the shared payload, unchanged but
// for the stamp, so that no request copies its body.
std::string requestHead(const DirectState& state) {
  std::string target = localPath(state.s);
  // The first parameter follows '?', the others '&': a=1 and b=2 give "?a=1&b=2". Nothing is
  // escaped here, so names and values must already be fit for a URL.
  char separator = '?';
  for (const auto& parameter : requestQuery(state.s)) {
    target += separator + parameter.first + "=" + parameter.second;
    separator = '&';
  }
  std::string head = state.s.method + " " + target + " HTTP/1.1\r\nHost: " + state.host + "\r\n";
  for (const auto& header : requestHeaders(state.s)) head += header.first + ": " + header.second + "\r\n";
  if (state.s.bodyBytes > 0) head += "Content-Length: " + std::to_string(state.s.bodyBytes) + "\r\n";
  return head + "\r\n";
}

// The bytes one answer must carry, in pieces that point into the shared payload.
struct ExpectedBody {
  std::string digits;
  std::string_view pieces[2];

  std::size_t size() const { return pieces[0].size() + pieces[1].size(); }
  // Compares a chunk that starts `offset` bytes into the body, across the border of the pieces if
  // need be. With pieces of 10 and 90 bytes, a 20-byte chunk at offset 4 is checked as 6 bytes of
  // the first and 14 of the second.
  bool matches(std::size_t offset, std::string_view chunk) const {
    for (std::string_view piece : pieces) {
      if (chunk.empty()) break;
      if (offset >= piece.size()) {
        // From here on the offset counts from the start of the next piece.
        offset -= piece.size();
        continue;
      }
      std::size_t n = std::min(chunk.size(), piece.size() - offset);
      if (chunk.substr(0, n) != piece.substr(offset, n)) return false;
      chunk.remove_prefix(n);
      offset = 0;
    }
    // Bytes left over lie beyond the expected end, so the answer is too long.
    return chunk.empty();
  }
};

ExpectedBody expectedFor(const DirectState& state, std::size_t index) {
  ExpectedBody expected;
  const Scenario& s = state.s;
  if (s.answer != AnswerKind::large && s.answer != AnswerKind::echo) {
    expected.pieces[0] = smallAnswer;
  } else if (s.answer == AnswerKind::echo && s.bodyBytes >= 10) {
    // The stamp takes the place of as many payload bytes, which keeps the body's length unchanged.
    // Echoes under 10 bytes go without a stamp and expect the plain payload.
    expected.digits = stamp(index);
    expected.pieces[0] = expected.digits;
    expected.pieces[1] = std::string_view(state.body.text).substr(expected.digits.size());
  } else {
    expected.pieces[0] = state.body.text;
  }
  return expected;
}

// Reads answers in large pieces and checks each body as it streams in, without
// keeping it: the driver must never be slower than the server it measures.
class AnswerReader {
 public:
  struct Answer {
    int status = 0;
    std::size_t bodyBytes = 0;
    bool matches = true;
  };

  explicit AnswerReader(tcp::socket& socket) : socket_(socket), buffer_(bufferBytes) {}

  // Returns "" once a whole answer has been consumed, otherwise why the connection cannot go on. A
  // wrong status or body is no such failure; it is left in `out` for the caller to judge. Bytes
  // read beyond this answer stay in the buffer for the next call, so one reader must serve the
  // connection throughout.
  asio::awaitable<std::string> read(const ExpectedBody& expected, Answer& out) {
    std::size_t headEnd = std::string_view::npos;
    for (;;) {
      // Taken anew each round, because fill() moves the held bytes.
      std::string_view held(buffer_.data() + begin_, end_ - begin_);
      headEnd = held.find("\r\n\r\n");
      if (headEnd != std::string_view::npos) break;
      // The limit lies well below the buffer's size, so fill() has room each time. With a full
      // buffer it would read zero bytes without an error and this loop would never end.
      if (held.size() > headLimit) co_return "answer head too long";
      std::string failure = co_await fill();
      if (!failure.empty()) co_return failure;
    }
    // Keeps the CRLF of the last header line, so that contentLength finds an end for every line.
    // The view is valid only until the next fill().
    std::string_view head(buffer_.data() + begin_, headEnd + 2);
    begin_ += headEnd + 4;
    // "HTTP/1.1 200" is 12 characters long, with the status at positions 9 to 11.
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") co_return "not an HTTP answer";
    out.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    auto length = contentLength(head);
    if (!length) co_return "answer without Content-Length";
    out.bodyBytes = *length;
    for (std::size_t offset = 0; offset < *length;) {
      // Refilling only when nothing is held lets fill() start at the front and offer the whole
      // buffer.
      if (begin_ == end_) {
        std::string failure = co_await fill();
        if (!failure.empty()) co_return failure;
      }
      std::size_t n = std::min(end_ - begin_, *length - offset);
      // After the first difference the comparing stops but the consuming goes on, so the next
      // answer still starts at the right byte.
      out.matches = out.matches && expected.matches(offset, std::string_view(buffer_.data() + begin_, n));
      begin_ += n;
      offset += n;
    }
    // An answer that is cut short matches in every chunk; only its length gives it away.
    out.matches = out.matches && *length == expected.size();
    co_return "";
  }

 private:
  static constexpr std::size_t bufferBytes = 256 * 1024;
  static constexpr std::size_t headLimit = 64 * 1024;

  static std::optional<std::size_t> contentLength(std::string_view head) {
    // Starting at the first CRLF skips the status line. Each round looks at the line after the
    // CRLF at `at`; after the last one that line is empty and is passed over.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      constexpr std::string_view name = "content-length:";
      if (line.size() <= name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) same = std::tolower((unsigned char)line[i]) == name[i];
      // strtoull skips the blank after the colon.
      if (same) return std::strtoull(std::string(line.substr(name.size())).c_str(), nullptr, 10);
    }
    return std::nullopt;
  }

  // Appends whatever the socket has to the unread bytes, after moving these to the front for the
  // most room. A connection closed by the server counts as an error here.
  asio::awaitable<std::string> fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto room = asio::buffer(buffer_.data() + end_, buffer_.size() - end_);
    auto read = co_await socket_.async_read_some(room, asTuple);
    if (std::get<0>(read)) co_return "response read: " + std::get<0>(read).message();
    end_ += std::get<1>(read);
    co_return "";
  }

  tcp::socket& socket_;
  std::vector<char> buffer_;
  // The unread bytes are [begin_, end_).
  std::size_t begin_ = 0, end_ = 0;
};

void noteFailure(DirectState& state, const std::string& what) {
  // The first cause wins: when the watchdog closes the sockets, the errors this causes in the
  // lanes do not replace its message.
  if (state.failure.empty()) state.failure = what;
}

asio::awaitable<void> lane(std::shared_ptr<DirectState> state, std::size_t number) {
  tcp::socket& socket = *state->sockets[number];
  // The first request's latency includes the connection, as it does through the
  // client, which opens its local connections on demand.
  std::optional<Clock::time_point> connecting = Clock::now();
  auto connected = co_await socket.async_connect(state->server, asTuple);
  if (std::get<0>(connected)) {
    noteFailure(*state, "connect: " + std::get<0>(connected).message());
    co_return;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The head is the same for all requests, so one copy per lane is enough.
  std::string head = requestHead(*state);
  AnswerReader reader(socket);
  ExpectedBody plainBody;
  plainBody.pieces[0] = std::string_view(state->body.text).substr(0, state->s.bodyBytes);
  while (!state->stop && state->next < state->s.requests) {
    // No co_await stands between the test and the increment, so two lanes cannot take the same
    // number.
    std::size_t index = state->next++;
    ExpectedBody expected = expectedFor(*state, index);
    // Entries left empty add nothing to the write.
    std::array<asio::const_buffer, 3> request{asio::buffer(head)};
    if (state->s.bodyBytes > 0) {
      // An echo sends what it expects back; other bodies are the plain payload.
      const ExpectedBody& sent = state->s.answer == AnswerKind::echo ? expected : plainBody;
      request[1] = asio::buffer(sent.pieces[0].data(), sent.pieces[0].size());
      request[2] = asio::buffer(sent.pieces[1].data(), sent.pieces[1].size());
    }
    // The clock is read before the write, so sending the body is part of the latency.
    state->tally.sent(index, connecting.value_or(Clock::now()));
    connecting.reset();
    auto written = co_await asio::async_write(socket, request, inLargePieces, asTuple);
    if (std::get<0>(written)) {
      noteFailure(*state, "request write: " + std::get<0>(written).message());
      co_return;
    }
    AnswerReader::Answer answer;
    std::string failure = co_await reader.read(expected, answer);
    if (!failure.empty()) {
      noteFailure(*state, failure);
      co_return;
    }
    std::string wrong;
    if (answer.status != 200)
      wrong = "status " + std::to_string(answer.status);
    else if (!answer.matches)
      wrong = "body of " + std::to_string(answer.bodyBytes) + " bytes differs";
    if (!wrong.empty()) wrong = "request " + std::to_string(index) + ": " + wrong;
    // A wrong answer is only counted and the lane goes on; broken connections end it above.
    state->tally.answered(index, wrong.empty(), answer.bodyBytes, wrong);
    if (state->tally.complete()) state->ended = Clock::now();
  }
}

}  // namespace

asio::awaitable<RunResult> runDirect(const Scenario& s, const Payload& body, const BenchSetup& setup) {
  auto executor = co_await asio::this_coro::executor;
  // With fewer requests than the wanted concurrency, the extra connections would have nothing to
  // send.
  std::size_t lanes = std::min(s.inFlight, s.requests);
  auto state = std::make_shared<DirectState>(executor, s, body, lanes);
  // The address the client reaches "localhost" on first.
  state->server = setup.server.listensOnIpv6 ? tcp::endpoint(asio::ip::make_address_v6("::1"), setup.server.port)
                                             : tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), setup.server.port);
  state->host = "localhost:" + std::to_string(setup.server.port);

  auto serverAtStart = sampleProcess(setup.server.pid);
  double driverAtStart = ownCpuSeconds();
  double machineAtStart = machineBusySeconds();
  auto started = Clock::now();
  Watchdog limitGuard(executor, s.limit, [state] {
    // Stop flag and message come before the closing, which makes the pending operations fail and
    // wakes the lanes.
    state->stop = true;
    noteFailure(*state, "time limit of " + std::to_string(state->s.limit.count()) + " s reached");
    boost::system::error_code ignored;
    for (auto& socket : state->sockets) socket->close(ignored);
  });
  state->lanesLeft = lanes;
  for (std::size_t number = 0; number < lanes; ++number)
    asio::co_spawn(executor, lane(state, number), [state](std::exception_ptr) {
      // Runs however the lane ended, so the count reaches zero even after failures.
      if (--state->lanesLeft == 0) state->lanesFinished.cancel();
    });
  // The count decides, not the timer: cancelling has no effect while nobody waits, so lanes that
  // are already done must be seen here.
  while (state->lanesLeft > 0) {
    state->lanesFinished.expires_at(Clock::time_point::max());
    co_await state->lanesFinished.async_wait(asTuple);
  }
  limitGuard.cancel();
  if (!state->tally.complete()) state->ended = Clock::now();
  // Sampled before the sockets are closed, which keeps the cleanup out of the figures.
  auto serverAtEnd = sampleProcess(setup.server.pid);
  double driverAtEnd = ownCpuSeconds();
  double machineAtEnd = machineBusySeconds();
  boost::system::error_code ignored;
  for (auto& socket : state->sockets) socket->close(ignored);

  RunResult result;
  result.mode = RunMode::direct;
  result.failure = state->failure;
  state->tally.fill(result);
  result.seconds = std::chrono::duration<double>(state->ended - started).count();
  result.driverCpuSeconds = driverAtEnd - driverAtStart;
  if (serverAtStart && serverAtEnd) result.serverCpuSeconds = serverAtEnd->cpuSeconds - serverAtStart->cpuSeconds;
  // What the machine spent on anything else: 5.0 s busy, less 2.0 s driver and 2.5 s server,
  // leaves 0.5 s. The counters are not read at the same instant, so a small negative rest is
  // possible and becomes 0.
  result.otherCpuSeconds =
      std::max(0.0, machineAtEnd - machineAtStart - result.driverCpuSeconds - result.serverCpuSeconds);
  co_return result;
}

}  // namespace quorvane::bench
