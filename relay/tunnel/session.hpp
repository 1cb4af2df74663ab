#pragma once
// The relay's end of one client's tunnel: the WebSocket session at /tunnel/<id>.
// One reader sorts the client's responses; one writer sends queued messages one at
// a time, each whole; a ping task keeps the connection alive.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/byte_buffer.hpp"
#include "core/result.hpp"
#include "relay/front/relay_stream.hpp"
#include "relay/inspector/event_stream.hpp"
#include "relay/state/budget.hpp"
#include "relay/tunnel/closing_stream.hpp"
#include "relay/tunnel/messages.hpp"
#include "relay/tunnel/registry.hpp"

namespace quorvane::relay {

// Whether a WebSocket upgrade carries one Sec-WebSocket-Key that is a base64 nonce of
// 16 bytes. The WebSocket layer accepts an empty, short or malformed key, or two.
Status checkUpgradeKey(const boost::beast::http::request_header<>& upgrade);

// One message waiting to be written: a request, encoded as it is written and named by
// its identifier so that it can be withdrawn, or a text as it is (a ping).
struct OutgoingMessage {
  std::string requestId;
  std::optional<TunnelRequest> request;
  std::string text;
  std::uint64_t queued = 0;  // what it counts in the queue, set by send
};

// One client's session. Everything it does runs on the event loop of its connection,
// `executor()`: other loops hand their work for it over to that loop.
class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
 public:
  // `events` hears of the client's arrival and departure.
  TunnelClient(TunnelSide tunnel, EventHub& events, RelayStream stream, std::string endpointId);

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::string& ingestId() const { return ingestId_; }
  // The connection, for a refusal before the session begins.
  RelayStream& stream() { return socket_.next_layer().next_layer(); }

  // Queues one text message. Returns false once the session is closing or over.
  bool send(OutgoingMessage message);
  // Drops a request from the queue if it is still waiting there: its caller has gone.
  void withdraw(const std::string& requestId);
  // The bytes of the messages waiting to be written.
  std::uint64_t queuedBytes() const { return queuedBytes_; }
  // Sends a close with `reason` after the message being written; the rest of the
  // queue is dropped. The session ends when the client answers (or a bound runs out).
  void close(const boost::beast::websocket::close_reason& reason);
  // The relay shuts down: the waiting callers get 503, and the client a close. Safe to
  // call from any loop.
  void shutDown();

  // `call` waits for the response to `requestId` until answered or forgotten.
  void expect(const std::string& requestId, std::shared_ptr<PendingCall> call);
  void forget(const std::string& requestId) { pending_.erase(requestId); }

  // Accepts the upgrade and serves the client until it goes away. The endpoint has
  // been claimed for this client.
  boost::asio::awaitable<void> run(boost::beast::http::request<boost::beast::http::string_body> upgrade);

 private:
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> pingLoop();
  boost::asio::awaitable<std::string> readLoop();
  boost::asio::awaitable<bool> writeMessage(const OutgoingMessage& message);
  boost::asio::awaitable<bool> writeFrame(std::string_view frame, bool last);
  void handleMessage(ByteBuffer& text, BudgetShare& held);
  void skipMessage(std::string_view start, const std::string& why);
  // Hands `answer` to the caller waiting on `requestId`. Returns false for unknown
  // identifiers (late or foreign replies).
  bool answerCall(const std::string& requestId, Reply answer);
  // Answers every waiting caller.
  void failCalls(const Reply& answer);
  // Frees the endpoint and answers the waiting callers: the session is going.
  void release();
  void end(const std::string& reason);

  TunnelSide tunnel_;
  EventHub& events_;
  boost::beast::websocket::stream<ClosingStream> socket_;
  boost::asio::any_io_executor executor_;  // never changes: other loops read it
  std::string endpointId_;
  std::string ingestId_;  // what the logs and the callers' errors name: never the secret id
  std::string peer_;
  std::unordered_map<std::string, std::shared_ptr<PendingCall>> pending_;
  TunnelExtensions extensions_;       // those the client accepted
  std::list<OutgoingMessage> queue_;  // a list: an idle client holds no block of it
  std::uint64_t queuedBytes_ = 0;
  std::optional<boost::beast::websocket::close_reason> closeRequest_;
  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer pingTimer_;
  boost::asio::steady_timer stallTimer_;
  std::uint64_t framesWritten_ = 0;  // tells a stall timer whether its frame is still on its way
  bool stalled_ = false;
  bool released_ = false;
  bool ended_ = false;
};

}  // namespace quorvane::relay
