/*
 * Runs the relay's end of a client's WebSocket: after the upgrade one coroutine reads responses,
 * one writes queued messages and one queues pings. send and close only change the queue or the
 * close request and wake the writer, which does the writing. When reading stops, end takes the
 * client out of the shared map, fails its calls and closes the socket. The coroutines share the
 * queue and flags without a lock, so they and the callers of send and close must not run at the
 * same time.
 */
#include "relay/tunnel_side.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>

#include "cli/log.hpp"
#include "relay/tunnel_messages.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Hands errors back as values to unpack; with plain use_awaitable a failed operation would throw.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// The client's time to answer our close (and to finish the upgrade).
constexpr auto closeBound = std::chrono::seconds(5);
// Large enough for any sane body (100 MiB bodies with JSON escapes fit easily).
constexpr std::uint64_t messageLimit = std::uint64_t{1} << 30;

std::string describePeer(const beast::tcp_stream& stream) {
  boost::system::error_code error;
  auto endpoint = stream.socket().remote_endpoint(error);
  if (error) return "unknown peer";
  auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

}  // namespace

asio::awaitable<void> serveTunnel(relayState& state, beast::tcp_stream stream,
                                  http::request<http::string_body> upgrade, std::string endpointId) {
  // run calls shared_from_this, so the client must be owned by a shared_ptr.
  auto client = std::make_shared<tunnelClient>(state, std::move(stream), std::move(endpointId));
  co_await client->run(std::move(upgrade));
}

tunnelClient::tunnelClient(relayState& state, beast::tcp_stream stream, std::string endpointId)
    : state_(state),
      socket_(std::move(stream)),
      endpointId_(std::move(endpointId)),
      writerWake_(socket_.get_executor()),
      pingTimer_(socket_.get_executor()) {
  // Read now, because a disconnected socket can no longer name its peer when end logs it.
  peer_ = describePeer(beast::get_lowest_layer(socket_));
}

// True means queued, not delivered. Cancelling the timer ends the writer's wait; if it is busy
// writing, it finds the message on its next pass.
bool tunnelClient::send(std::string message) {
  if (ended_ || closeRequest_) return false;
  queue_.push_back(std::move(message));
  writerWake_.cancel();
  return true;
}

void tunnelClient::close(websocket::close_code code) {
  // The first close code stands; later calls change nothing.
  if (ended_ || closeRequest_) return;
  closeRequest_ = code;
  queue_.clear();
  writerWake_.cancel();
}

asio::awaitable<void> tunnelClient::run(http::request<http::string_body> upgrade) {
  // Claim the endpoint before the handshake's first suspension, so that a second
  // client arriving meanwhile is refused.
  state_.clients[endpointId_] = shared_from_this();

  // The WebSocket stream has timeouts of its own, and the TCP stream's timer must not run beside
  // them.
  beast::get_lowest_layer(socket_).expires_never();
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.handshake_timeout = closeBound;
  socket_.set_option(timeouts);
  // The decorator acts on the upgrade response, so it has to be set before async_accept.
  socket_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "quorvane-relay"); }));
  socket_.read_message_max(messageLimit);
  // One frame per message: the client reassembles any size, and big bodies move faster.
  socket_.auto_fragment(false);
  socket_.text(true);

  auto [acceptError] = co_await socket_.async_accept(upgrade, awaitTuple);
  if (acceptError) {
    // The endpoint is already claimed, so a failed upgrade must go through end as well to release
    // it.
    end("upgrade failed: " + acceptError.message());
    co_return;
  }
  logLine(endpointId_ + " client connected from " + peer_);
  // Writing may start only after the handshake; what send queued meanwhile waits until now. The
  // captured self keeps the client alive while its loop runs.
  asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->pingLoop(); }, asio::detached);
  std::string reason = co_await readLoop();
  end(reason);
}

asio::awaitable<std::string> tunnelClient::readLoop() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await socket_.async_read(buffer, awaitTuple);
    if (error == websocket::error::closed) {
      auto reason = socket_.reason();
      std::string text = "closed with status " + std::to_string(reason.code);
      if (!reason.reason.empty()) text += " (" + std::string(reason.reason.c_str()) + ")";
      co_return text;
    }
    if (error) co_return error.message();
    // The view points into the buffer and is valid only until the clear below.
    handleMessage({static_cast<const char*>(buffer.data().data()), buffer.size()});
    // async_read appends, so without this the next message would be parsed with this one in front.
    buffer.clear();
    // Give back the memory a large message took.
    if (buffer.capacity() > (std::size_t{1} << 20)) buffer.shrink_to_fit();
  }
}

// A bad message doesn't end the session. A response for "r1" with status 99 fails after its
// identifier was read, so that call gets a 502; a message of another type is only logged.
void tunnelClient::handleMessage(std::string_view text) {
  std::string requestId;
  auto response = decodeResponse(text, requestId);
  if (!response) {
    logLine(endpointId_ + " ignored a message from the client: " + response.error());
    // The caller would otherwise wait for the reply timeout.
    if (!requestId.empty())
      answerCall(state_, *this, requestId, errorReply(502, "malformed response from the client: " + response.error()));
    return;
  }
  reply answer{response->status, std::move(response->headers), std::move(response->body)};
  if (!answerCall(state_, *this, response->requestId, std::move(answer)))
    logLine(endpointId_ + " ignored a response for unknown request \"" + response->requestId + "\"");
}

asio::awaitable<void> tunnelClient::writeLoop() {
  while (!ended_) {
    // Checked before the queue, so a close goes out right after the write in progress.
    if (closeRequest_) {
      auto [error] = co_await socket_.async_close(*closeRequest_, awaitTuple);
      if (error) beast::get_lowest_layer(socket_).close();
      co_return;
    }
    if (queue_.empty()) {
      // The timer never expires by itself; only a cancel ends the wait. Nothing suspends between
      // the check of the queue and the wait, so no wake-up is lost.
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writerWake_.async_wait(awaitTuple);
      continue;
    }
    // Moved out of the queue because the text must stay put during the write, while send may add
    // to the queue and close may clear it.
    std::string message = std::move(queue_.front());
    queue_.pop_front();
    auto [error, written] = co_await socket_.async_write(asio::buffer(message), awaitTuple);
    if (error) {
      if (!ended_) logLine(endpointId_ + " write to the client failed: " + error.message());
      // The reader then fails too and ends the session.
      beast::get_lowest_layer(socket_).close();
      co_return;
    }
  }
}

asio::awaitable<void> tunnelClient::pingLoop() {
  while (!ended_ && !closeRequest_) {
    pingTimer_.expires_after(state_.config.pingInterval);
    co_await pingTimer_.async_wait(awaitTuple);
    // Also reached when end cancels the timer: send then returns false and the loop stops.
    if (!send(std::string(pingMessage))) co_return;
  }
}

void tunnelClient::end(const std::string& reason) {
  // Set first, so that send refuses new messages during the rest of the teardown.
  ended_ = true;
  writerWake_.cancel();
  pingTimer_.cancel();
  auto mapped = state_.clients.find(endpointId_);
  // Erases the entry only if it is still this client's; another client may have taken the
  // identifier since.
  if (mapped != state_.clients.end() && mapped->second.get() == this) state_.clients.erase(mapped);
  failCalls(state_, this, errorReply(502, "the client for endpoint " + endpointId_ + " disconnected"));
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket_).socket().close(ignored);
  logLine(endpointId_ + " client " + peer_ + " disconnected: " + reason);
}

}  // namespace quorvane::relay
