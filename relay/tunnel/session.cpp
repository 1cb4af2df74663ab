#include "relay/tunnel/session.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>

#include "core/byte_buffer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "relay/front/logged_value.hpp"
#include "relay/inspector/exchange_recording.hpp"
#include "relay/tunnel/messages.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// The client's time to answer our close (and to finish the upgrade).
constexpr auto closeBound = std::chrono::seconds(5);
// Messages go out in frames of this size; a client that takes none of a frame within
// the stall timeout is not reading and is disconnected.
constexpr std::size_t writeSlice = 256 * 1024;
// Messages come in a slice at a time, never by the size a frame announces.
constexpr std::size_t readSlice = 64 * 1024;
// The close a client gets when the relay stops: its log then says why ("websocket:
// close 1001 (going away): the relay is shutting down").
const websocket::close_reason shuttingDown{websocket::close_code::going_away, "the relay is shutting down"};
// What is kept of a message too large to take: enough to find its request identifier.
constexpr std::size_t skippedStart = 4096;

bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

Status checkUpgradeKey(const http::request_header<>& upgrade) {
  auto keys = upgrade.equal_range(http::field::sec_websocket_key);
  std::string_view key = keys.first == keys.second ? std::string_view{} : std::string_view(keys.first->value());
  // 16 bytes are 22 base64 letters and "==".
  bool one = keys.first != keys.second && std::next(keys.first) == keys.second;
  bool nonce = key.size() == 24 && key.ends_with("==") && std::all_of(key.begin(), key.end() - 2, isBase64Letter);
  if (one && nonce) return {};
  return Error{"bad WebSocket upgrade: Sec-WebSocket-Key must be one base64 value of 16 bytes"};
}

TunnelClient::TunnelClient(TunnelSide tunnel, EventHub& events, RelayStream stream, std::string endpointId)
    : tunnel_(tunnel),
      events_(events),
      socket_(std::move(stream), closeBound),
      executor_(socket_.get_executor()),
      endpointId_(std::move(endpointId)),
      ingestId_(rememberEndpoint(tunnel.ingestIds, endpointId_)),
      writerWake_(socket_.get_executor()),
      pingTimer_(socket_.get_executor()),
      stallTimer_(socket_.get_executor()) {
  peer_ = socket_.next_layer().next_layer().peer();
  // Whatever ends the connection, nothing more goes through it from then on.
  socket_.next_layer().onClosing([this] { release(); });
}

bool TunnelClient::send(OutgoingMessage message) {
  if (ended_ || released_ || closeRequest_) return false;
  message.queued = message.request ? unescapedSize(*message.request) : message.text.size();
  queuedBytes_ += message.queued;
  queue_.push_back(std::move(message));
  writerWake_.cancel();
  return true;
}

void TunnelClient::withdraw(const std::string& requestId) {
  auto found = std::find_if(queue_.begin(), queue_.end(),
                            [&](const OutgoingMessage& message) { return message.requestId == requestId; });
  if (found == queue_.end()) return;
  queuedBytes_ -= found->queued;
  queue_.erase(found);
}

void TunnelClient::expect(const std::string& requestId, std::shared_ptr<PendingCall> call) {
  pending_.emplace(requestId, std::move(call));
}

bool TunnelClient::answerCall(const std::string& requestId, Reply answer) {
  auto found = pending_.find(requestId);
  if (found == pending_.end()) return false;
  auto call = found->second;
  pending_.erase(found);
  answer.extensions = call->extensions;
  call->answer = std::move(answer);
  call->wake.cancel();
  return true;
}

void TunnelClient::failCalls(const Reply& answer) {
  auto calls = std::exchange(pending_, {});
  for (auto& [requestId, call] : calls) {
    call->answer = answer;
    call->wake.cancel();
  }
}

void TunnelClient::shutDown() {
  asio::post(executor_, [self = shared_from_this()] {
    self->failCalls(errorReply(503, "the relay is shutting down"));
    self->close(shuttingDown);
  });
}

void TunnelClient::close(const websocket::close_reason& reason) {
  if (ended_ || closeRequest_) return;
  closeRequest_ = reason;
  queue_.clear();
  queuedBytes_ = 0;
  writerWake_.cancel();
}

asio::awaitable<void> TunnelClient::run(http::request<http::string_body> upgrade) {
  // Shutdown began after the endpoint was claimed, too late to find this client.
  if (tunnel_.registry.closing) close(shuttingDown);
  beast::get_lowest_layer(socket_).expires_never();
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.handshake_timeout = closeBound;
  socket_.set_option(timeouts);
  socket_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "quorvane-relay");
    response.set(extensionsField, announcedExtensions);
  }));
  // The read loop bounds messages itself, so that it can skip one that is too large.
  socket_.read_message_max(0);
  // One frame per message: the client reassembles any size, and big bodies move faster.
  socket_.auto_fragment(false);
  socket_.text(true);

  auto [acceptError] = co_await socket_.async_accept(upgrade, awaitTuple);
  // The session outlives its upgrade request by hours: its fields go now.
  upgrade = {};
  if (acceptError) {
    end("upgrade failed: " + acceptError.message());
    co_return;
  }
  logEvent(ingestId_ + " client connected from " + peer_);
  announceClient(events_, endpointId_, true);
  asio::co_spawn(
      socket_.get_executor(), [self = shared_from_this()] { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(
      socket_.get_executor(), [self = shared_from_this()] { return self->pingLoop(); }, asio::detached);
  std::string reason = co_await readLoop();
  end(reason);
}

asio::awaitable<std::string> TunnelClient::readLoop() {
  // A client between messages costs a small buffer. A message that goes on past its
  // first read is read straight into its own storage, which grows in place; one being
  // skipped passes through a slice of it.
  std::array<char, 1024> idleSlice;
  ByteBuffer message;
  BudgetShare held(tunnel_.bodies);
  std::string start;  // of a message being skipped
  std::optional<std::string> skipping;
  for (;;) {
    bool arriving = skipping || !message.empty();
    asio::mutable_buffer slice = asio::buffer(idleSlice);
    if (arriving) {
      try {
        std::span<char> room = skipping ? std::span<char>(message.room(readSlice))
                                        : message.room(readSlice, tunnel_.settings.messageLimit + readSlice);
        slice = asio::buffer(room.data(), room.size());
      } catch (const std::bad_alloc&) {
        if (!skipping) {
          skipping = "the relay is out of memory";
          start = std::string(message.view().substr(0, skippedStart));
          message = ByteBuffer();
          held.release();
        }
      }
    }
    auto [error, size] = co_await socket_.async_read_some(slice, awaitTuple);
    if (error) {
      std::string text = error.message();
      if (error == websocket::error::closed) {
        auto reason = socket_.reason();
        text = "closed with status " + std::to_string(reason.code);
        if (!reason.reason.empty()) text += " (" + std::string(reason.reason.c_str()) + ")";
      }
      if (socket_.next_layer().cutOff())
        text += "; it kept its connection open for " + std::to_string(closeBound.count()) + " s after the close";
      co_return text;
    }
    std::string_view arrived(static_cast<const char*>(slice.data()), size);
    if (!skipping) {
      if (arriving) {
        message.commit(size);
      } else {
        message.append(arrived);
      }
      if (message.size() > tunnel_.settings.messageLimit) {
        skipping = "larger than the message limit of " + sizeText(tunnel_.settings.messageLimit);
      } else if (!held.resize(message.size())) {
        skipping = "the relay's memory for messages in flight is used up";
      }
      if (skipping) {
        start = std::string(message.view().substr(0, skippedStart));
        message = ByteBuffer();
        held.release();
        arrived = {};
      }
    }
    if (skipping && start.size() < skippedStart)
      start.append(arrived.substr(0, std::min(arrived.size(), skippedStart - start.size())));
    if (!socket_.is_message_done()) continue;

    if (skipping) {
      skipMessage(start, *skipping);
      skipping.reset();
      start.clear();
    } else {
      handleMessage(message, held);
    }
    // Storage beyond a small message's goes back at once (the relay keeps no spare
    // storage, see main).
    if (message.capacity() > idleSlice.size()) message = ByteBuffer();
    message.clear();
    held.release();
  }
}

void TunnelClient::skipMessage(std::string_view start, const std::string& why) {
  auto requestId = requestIdFromStart(start);
  logEvent(ingestId_ + " skipped a message from the client: " + why);
  if (requestId) answerCall(*requestId, errorReply(502, "response from the client skipped: " + why));
}

void TunnelClient::handleMessage(ByteBuffer& text, BudgetShare& held) {
  // The body is decoded in the message's own storage, which then holds the body.
  DecodedMessage decoded = decodeClientMessage(text, extensions_);
  text = ByteBuffer();
  if (decoded.accepted) {
    extensions_ = *decoded.accepted;
    std::string names = extensionNames(extensions_);
    logEvent(ingestId_ + " client uses " + (names.empty() ? "the plain message format" : "the extensions " + names));
    return;
  }
  auto& response = decoded.response;
  if (!response) {
    logEvent(ingestId_ + " ignored a message from the client: " + response.error());
    // The caller would otherwise wait for the reply timeout.
    if (!decoded.requestId.empty())
      answerCall(decoded.requestId, errorReply(502, "malformed response from the client: " + response.error()));
    return;
  }
  // A body is no larger than its message, but for bytes that are not UTF-8, which each
  // become a replacement character.
  if (!held.resize(response->body.size())) {
    const std::string why = "the relay's memory for messages in flight is used up";
    logEvent(ingestId_ + " skipped a message from the client: " + why);
    answerCall(response->requestId, errorReply(502, "response from the client skipped: " + why));
    return;
  }
  Reply answer{.status = response->status,
               .headers = std::move(response->headers),
               .sharedBody = share(std::move(response->body))};
  answer.held = std::make_shared<BudgetShare>(std::move(held));
  held = BudgetShare(tunnel_.bodies);
  if (!answerCall(response->requestId, std::move(answer)))
    logEvent(ingestId_ + " ignored a response for unknown request " + quoted(loggedValue(response->requestId)));
}

asio::awaitable<void> TunnelClient::writeLoop() {
  while (!ended_) {
    if (closeRequest_) {
      auto [error] = co_await socket_.async_close(*closeRequest_, awaitTuple);
      if (error) beast::get_lowest_layer(socket_).close();
      co_return;
    }
    if (queue_.empty()) {
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writerWake_.async_wait(awaitTuple);
      continue;
    }
    OutgoingMessage message = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= message.queued;
    bool written = co_await writeMessage(message);
    if (!written) {
      // The reader then fails too and ends the session.
      beast::get_lowest_layer(socket_).close();
      co_return;
    }
  }
}

// Writes one message a frame at a time. A request is escaped into each frame just
// before the frame goes out, so that a large body is never held escaped in whole.
asio::awaitable<bool> TunnelClient::writeMessage(const OutgoingMessage& message) {
  if (!message.request) {
    std::string_view rest = message.text;
    bool last = false;
    while (!last) {
      std::string_view frame = rest.substr(0, writeSlice);
      rest.remove_prefix(frame.size());
      last = rest.empty();
      if (!co_await writeFrame(frame, last)) co_return false;
    }
    co_return true;
  }
  const TunnelRequest& request = *message.request;
  RequestWriter writer(request, extensions_);
  if (auto found = pending_.find(message.requestId); found != pending_.end()) {
    found->second->extensions = extensions_;
    found->second->extensions.manualRedirects = extensions_.manualRedirects && request.manualRedirects;
  }
  // Room for a small message whole, or for a frame of a large one and its escapes.
  std::string frame;
  frame.reserve(std::min<std::size_t>(message.queued + message.queued / 8 + 64, writeSlice + writeSlice / 8));
  bool last = false;
  while (!last) {
    frame.clear();
    last = writer.next(frame, writeSlice);
    if (!co_await writeFrame(frame, last)) co_return false;
  }
  co_return true;
}

// Writes one frame within the stall timeout.
asio::awaitable<bool> TunnelClient::writeFrame(std::string_view frame, bool last) {
  std::uint64_t frameNumber = ++framesWritten_;
  stallTimer_.expires_after(tunnel_.settings.stallTimeout);
  stallTimer_.async_wait([self = shared_from_this(), frameNumber](boost::system::error_code error) {
    // A frame that completed meanwhile may have left this wait already due.
    if (error || self->framesWritten_ != frameNumber) return;
    self->stalled_ = true;
    beast::get_lowest_layer(self->socket_).close();
  });
  auto [error, written] = co_await socket_.async_write_some(last, asio::buffer(frame.data(), frame.size()), awaitTuple);
  ++framesWritten_;
  stallTimer_.cancel();
  if (!error) co_return true;
  if (stalled_) {
    logEvent(ingestId_ + " client " + peer_ + " took no data for " +
             std::to_string(tunnel_.settings.stallTimeout.count()) + " ms; disconnecting");
  } else if (!ended_) {
    logEvent(ingestId_ + " write to the client failed: " + error.message());
  }
  co_return false;
}

asio::awaitable<void> TunnelClient::pingLoop() {
  while (!ended_ && !closeRequest_) {
    pingTimer_.expires_after(tunnel_.settings.pingInterval);
    co_await pingTimer_.async_wait(awaitTuple);
    if (!send(OutgoingMessage{.text = std::string(pingMessage)})) co_return;
  }
}

void TunnelClient::release() {
  if (released_) return;
  released_ = true;
  if (freeEndpoint(tunnel_.registry, endpointId_, ingestId_, this)) announceClient(events_, endpointId_, false);
  failCalls(errorReply(502, "the client for endpoint " + ingestId_ + " disconnected"));
}

void TunnelClient::end(const std::string& reason) {
  ended_ = true;
  queue_.clear();
  queuedBytes_ = 0;
  writerWake_.cancel();
  pingTimer_.cancel();
  release();
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket_).socket().close(ignored);
  logEvent(ingestId_ + " client " + peer_ + " disconnected: " + reason);
}

}  // namespace quorvane::relay
