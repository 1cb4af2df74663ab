#include "cli/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/forwarder/forwarder.hpp"
#include "cli/forwarder/http_client.hpp"
#include "cli/forwarder/reply_budget.hpp"
#include "cli/tunnel/connection.hpp"
#include "cli/tunnel/interrupt.hpp"
#include "cli/tunnel/messages.hpp"
#include "cli/tunnel/websocket.hpp"
#include "core/log.hpp"

namespace quorvane {

namespace asio = boost::asio;

namespace {

// While the reply budget is full the loop looks at the stop signal this often.
constexpr auto budgetRecheck = std::chrono::milliseconds(250);

// The request a message carries; nothing for other messages and for a request that
// can't be decoded (logged).
std::optional<IncomingRequest> requestIn(TunnelMessage& message, const TunnelExtensions& extensions) {
  if (message.type != MessageType::request) return std::nullopt;
  auto request = decodeRequest(message, extensions);
  if (!request) {
    logLine("Failed to parse request: " + request.error());
    return std::nullopt;
  }
  return std::move(*request);
}

asio::awaitable<void> receiveLoop(std::shared_ptr<WebSocket> tunnel, std::shared_ptr<HttpClient> client,
                                  std::int64_t port, std::shared_ptr<RunState> state,
                                  std::shared_ptr<ReplyBudget> budget) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Without room for another reply, no new request is read: the service meets TCP
    // backpressure until answers are read and replies have gone out.
    while (!budget->takesRequests() && !state->stop && !tunnel->broken()) co_await budget->waitForRoom(budgetRecheck);
    if (state->stop) co_return;
    Result<std::optional<ByteBuffer>> read = co_await tunnel->readMessage();
    if (!read) {
      if (!state->waitBoundExpired) logLine("Read error: " + read.error());
      co_return;
    }
    if (!*read) co_return;  // the service closed the tunnel normally
    ByteBuffer& received = **read;
    auto message = readMessage(received);
    if (!message) {
      logLine("Read error: " + message.error());
      co_return;
    }
    std::optional<IncomingRequest> request = requestIn(*message, tunnel->extensions());
    tunnel->recycle(std::move(received));
    if (!request) continue;
    // Counted from here, before the forward runs: a burst read in one go is held back
    // by the replies it will bring.
    ReplyBudget::Awaited awaited(*budget);
    asio::co_spawn(executor, forward(tunnel, client, std::move(*request), port, std::move(awaited)), logUnexpected);
  }
}

}  // namespace

asio::awaitable<Status> runTunnel(CommandLine settings) {
  auto executor = co_await asio::this_coro::executor;
  printOut("Connecting to " + settings.tunnelUrl + "...\n");
  auto dialed = co_await dialTunnel(settings);
  if (!dialed) co_return Error{dialed.error()};
  std::shared_ptr<WebSocket> tunnel = std::move(*dialed);

  printOut("\n  ✓ Tunnel active\n  Forwarding → http://localhost:" + std::to_string(settings.port) +
           "\n  Inspect   → " + settings.inspectUrl + "\n\n");

  // Before any reply: a service that announced extensions learns which ones this client
  // uses. A failed write shows up as the receive loop's read error.
  if (tunnel->extensions().any()) {
    std::string accepted = encodeAcceptedExtensions(tunnel->extensions());
    co_await tunnel->writeText(std::move(accepted));
  }

  auto state = std::make_shared<RunState>();
  startInterruptWatcher(executor, tunnel, state);
  auto budget = std::make_shared<ReplyBudget>();
  auto client = std::make_shared<HttpClient>(executor, std::chrono::seconds(30), budget);
  co_await receiveLoop(tunnel, client, settings.port, state, budget);

  co_await tunnel->flushControl();
  tunnel->close();
  co_return Status{};
}

}  // namespace quorvane
