#include "cli/tunnel/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/forwarder/forwarder.hpp"
#include "cli/forwarder/http_client.hpp"
#include "cli/forwarder/reply_budget.hpp"
#include "cli/log.hpp"
#include "cli/net/dial.hpp"
#include "cli/net/url.hpp"
#include "cli/tunnel/interrupt.hpp"
#include "cli/tunnel/messages.hpp"
#include "cli/tunnel/websocket.hpp"

namespace quorvane {

namespace asio = boost::asio;

namespace {

constexpr auto dialLimit = std::chrono::seconds(45);

bool isPlausibleHost(std::string_view host) {
  for (unsigned char c : host)
    if (c <= 0x20 || c >= 0x7F || std::string_view("/?#@\\\"").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return !host.empty();
}

// While the reply budget is full the loop looks at the stop signal this often.
constexpr auto budgetRecheck = std::chrono::milliseconds(250);

asio::awaitable<void> receiveLoop(std::shared_ptr<WebSocket> tunnel, std::shared_ptr<HttpClient> client,
                                  std::int64_t port, std::shared_ptr<RunState> state,
                                  std::shared_ptr<ReplyBudget> budget) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // With the budget full, no new request is read: the service meets TCP
    // backpressure until replies have gone out.
    while (budget->full() && !state->stop && !tunnel->broken()) co_await budget->waitForRoom(budgetRecheck);
    if (state->stop) co_return;
    WebSocket::ReadResult read = co_await tunnel->readMessage();
    if (!read.message) {
      if (!read.normalClose && !state->waitBoundExpired) logLine("Read error: " + read.error);
      co_return;
    }
    auto message = readMessage(*read.message);
    if (!message) {
      logLine("Read error: " + message.error());
      co_return;
    }
    if (message->type != MessageType::request) continue;
    auto request = decodeRequest(*message);
    if (!request) {
      logLine("Failed to parse request: " + request.error());
      continue;
    }
    asio::co_spawn(executor, forward(tunnel, client, std::move(*request), port), asio::detached);
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> runTunnel(CommandLine settings) {
  auto executor = co_await asio::this_coro::executor;
  printOut("Connecting to " + settings.tunnelUrl + "...\n");

  // (No structured bindings of strings in coroutines: g++ 12 destroys them wrongly.)
  std::pair<std::string, std::string> hostPort = net::splitHostPort(settings.host);
  std::string host = std::move(hostPort.first);
  std::string port = std::move(hostPort.second);
  if (!isPlausibleHost(host)) co_return "invalid host \"" + settings.host + "\"";
  if (port.empty()) port = settings.secure ? "443" : "80";

  std::shared_ptr<WebSocket> tunnel;
  {
    net::Deadline deadline(executor, dialLimit);
    // Arguments of a co_await are named locals, never temporaries: g++ 12 destroys
    // temporaries in a co_await expression twice.
    net::DialTarget target{settings.secure ? "wss" : "ws", host, port};
    auto dialed = co_await net::dial(target, deadline);
    if (!dialed) co_return dialed.error();
    tunnel = std::make_shared<WebSocket>(std::move(dialed->stream));
    std::string path = "/tunnel/" + net::encodeTargetBytes(settings.endpointId);
    auto upgraded = co_await tunnel->handshake(settings.host, path, deadline);
    if (!upgraded) {
      tunnel->close();
      co_return upgraded.error();
    }
  }

  printOut("\n  ✓ Tunnel active\n  Forwarding → http://localhost:" + std::to_string(settings.port) +
           "\n  Inspect   → " + settings.inspectUrl + "\n\n");

  auto state = std::make_shared<RunState>();
  startInterruptWatcher(executor, tunnel, state);
  auto budget = std::make_shared<ReplyBudget>();
  auto client = std::make_shared<HttpClient>(executor, std::chrono::seconds(30), budget);
  co_await receiveLoop(tunnel, client, settings.port, state, budget);

  co_await tunnel->flushControl();
  tunnel->close();
  co_return std::nullopt;
}

}  // namespace quorvane
