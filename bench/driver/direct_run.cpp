#include "bench/driver/direct_run.hpp"

#include <algorithm>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/driver/proc_stats.hpp"
#include "bench/driver/watchdog.hpp"

namespace quorvane::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using clock = std::chrono::steady_clock;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

struct directState {
  directState(asio::any_io_executor executor, const scenario& s, const payload& body, std::size_t lanes)
      : s(s), body(body), tally(s.requests), lanesFinished(executor) {
    sockets.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) sockets.push_back(std::make_unique<tcp::socket>(executor));
  }

  const scenario& s;
  const payload& body;
  replyTally tally;
  std::vector<std::unique_ptr<tcp::socket>> sockets;  // one keep-alive connection per lane
  tcp::endpoint server;
  std::string host;
  std::size_t next = 0;
  std::size_t lanesLeft = 0;
  bool stop = false;
  std::string failure;
  clock::time_point ended;
  asio::steady_timer lanesFinished;
};

http::request<http::string_body> makeRequest(const directState& state, std::size_t index) {
  std::string target = localPath(state.s);
  char separator = '?';
  for (const auto& parameter : requestQuery(state.s)) {
    target += separator + parameter.first + "=" + parameter.second;
    separator = '&';
  }
  http::request<http::string_body> request{http::string_to_verb(state.s.method), target, 11};
  request.set(http::field::host, state.host);
  for (const auto& header : requestHeaders(state.s)) request.set(header.first, header.second);
  request.body() = requestBody(state.s, state.body, index);
  request.keep_alive(true);
  request.prepare_payload();
  return request;
}

void noteFailure(directState& state, const std::string& what) {
  if (state.failure.empty()) state.failure = what;
}

asio::awaitable<void> lane(std::shared_ptr<directState> state, std::size_t number) {
  tcp::socket& socket = *state->sockets[number];
  // The first request's latency includes the connection, as it does through the
  // client, which opens its local connections on demand.
  std::optional<clock::time_point> connecting = clock::now();
  auto connected = co_await socket.async_connect(state->server, asTuple);
  if (std::get<0>(connected)) {
    noteFailure(*state, "connect: " + std::get<0>(connected).message());
    co_return;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  while (!state->stop && state->next < state->s.requests) {
    std::size_t index = state->next++;
    http::request<http::string_body> request = makeRequest(*state, index);
    state->tally.sent(index, connecting.value_or(clock::now()));
    connecting.reset();
    auto written = co_await http::async_write(socket, request, asTuple);
    if (std::get<0>(written)) {
      noteFailure(*state, "request write: " + std::get<0>(written).message());
      co_return;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto read = co_await http::async_read(socket, buffer, parser, asTuple);
    if (std::get<0>(read)) {
      noteFailure(*state, "response read: " + std::get<0>(read).message());
      co_return;
    }
    const auto& response = parser.get();
    std::string wrong;
    if (response.result_int() != 200)
      wrong = "status " + std::to_string(response.result_int());
    else if (!answerMatches(state->s, state->body, index, response.body()))
      wrong = "body of " + std::to_string(response.body().size()) + " bytes differs";
    if (!wrong.empty()) wrong = "request " + std::to_string(index) + ": " + wrong;
    state->tally.answered(index, wrong.empty(), response.body().size(), wrong);
    if (state->tally.complete()) state->ended = clock::now();
  }
}

}  // namespace

asio::awaitable<runResult> runDirect(const scenario& s, const payload& body, const benchSetup& setup) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t lanes = std::min(s.inFlight, s.requests);
  auto state = std::make_shared<directState>(executor, s, body, lanes);
  // The address the client reaches "localhost" on first.
  state->server = setup.server.listensOnIpv6 ? tcp::endpoint(asio::ip::make_address_v6("::1"), setup.server.port)
                                             : tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), setup.server.port);
  state->host = "localhost:" + std::to_string(setup.server.port);

  auto serverAtStart = sampleProcess(setup.server.pid);
  double driverAtStart = ownCpuSeconds();
  double machineAtStart = machineBusySeconds();
  auto started = clock::now();
  watchdog limitGuard(executor, s.limit, [state] {
    state->stop = true;
    noteFailure(*state, "time limit of " + std::to_string(state->s.limit.count()) + " s reached");
    boost::system::error_code ignored;
    for (auto& socket : state->sockets) socket->close(ignored);
  });
  state->lanesLeft = lanes;
  for (std::size_t number = 0; number < lanes; ++number)
    asio::co_spawn(executor, lane(state, number), [state](std::exception_ptr) {
      if (--state->lanesLeft == 0) state->lanesFinished.cancel();
    });
  while (state->lanesLeft > 0) {
    state->lanesFinished.expires_at(clock::time_point::max());
    co_await state->lanesFinished.async_wait(asTuple);
  }
  limitGuard.cancel();
  if (!state->tally.complete()) state->ended = clock::now();
  auto serverAtEnd = sampleProcess(setup.server.pid);
  double driverAtEnd = ownCpuSeconds();
  double machineAtEnd = machineBusySeconds();
  boost::system::error_code ignored;
  for (auto& socket : state->sockets) socket->close(ignored);

  runResult result;
  result.mode = runMode::direct;
  result.failure = state->failure;
  state->tally.fill(result);
  result.seconds = std::chrono::duration<double>(state->ended - started).count();
  result.driverCpuSeconds = driverAtEnd - driverAtStart;
  if (serverAtStart && serverAtEnd) result.serverCpuSeconds = serverAtEnd->cpuSeconds - serverAtStart->cpuSeconds;
  result.otherCpuSeconds =
      std::max(0.0, machineAtEnd - machineAtStart - result.driverCpuSeconds - result.serverCpuSeconds);
  co_return result;
}

}  // namespace quorvane::bench
