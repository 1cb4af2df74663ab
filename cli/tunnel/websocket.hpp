#pragma once
// The client side of a WebSocket over a TCP or TLS stream: the upgrade handshake,
// reading whole data messages (answering pings and the service's close on the
// way), and the single writer through which every outgoing message passes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cli/net/deadline.hpp"
#include "cli/net/stream.hpp"
#include "cli/tunnel/extensions.hpp"
#include "cli/tunnel/frames.hpp"
#include "cli/tunnel/write_plan.hpp"
#include "core/result.hpp"

namespace quorvane {

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  explicit WebSocket(net::Stream stream);

  // Sends the upgrade request for `target` and checks the answer. `hostHeader` is
  // the host as written in the tunnel address, with its port if it had one.
  boost::asio::awaitable<Status> handshake(const std::string& hostHeader, const std::string& target,
                                           net::Deadline& deadline);

  // What the service announced in its upgrade answer; nothing before the handshake.
  const TunnelExtensions& extensions() const { return extensions_; }

  // The next data message (text or binary); none when the service closed the tunnel
  // with status 1000; an error saying why reading ended otherwise. Only the receive
  // loop calls this.
  boost::asio::awaitable<Result<std::optional<ByteBuffer>>> readMessage();
  // Gives a message read above back once it is no longer needed: the next one is
  // received into its storage.
  void recycle(ByteBuffer message) { reader_.recycle(std::move(message)); }

  // Writes one text message whole, in frames of at most 4096 payload bytes; waits
  // for its turn behind the messages queued before it.
  boost::asio::awaitable<Status> writeText(std::string payload);
  // The same for a message already in its wire form, written without another copy.
  boost::asio::awaitable<Status> writeMessage(ws::OutgoingMessage message);
  // Writes the client's own close, after the messages already queued. Every message
  // written after this call fails.
  boost::asio::awaitable<Status> writeClose(std::uint16_t status);
  // Waits, at most about a second, for the control answers already queued.
  boost::asio::awaitable<void> flushControl();
  // Ends the connection at once.
  void close();
  // A write failed: nothing more can be sent.
  bool broken() const { return plan_.broken(); }

 private:
  struct Outbound;
  void queueControl(ws::Opcode op, std::string payload);
  void startWriter();
  // Performs the writes and waits the plan asks for.
  boost::asio::awaitable<void> writerLoop();
  // Writes the batch started; fails only when a write fails or the connection takes
  // nothing for the stall limit, giving up a pong that waits past its own limit.
  boost::asio::awaitable<Status> writeBatch();
  void wakeFinished();
  void wakeFlushWaiters();

  net::Stream stream_;
  ws::FrameReader reader_;
  ws::WritePlan plan_;
  TunnelExtensions extensions_;
  bool writing_ = false;
  bool stalled_ = false;  // the writer found the connection dead
  std::chrono::steady_clock::time_point pongDue_;
  boost::asio::steady_timer flushWake_;
  boost::asio::steady_timer writerWake_;
};

}  // namespace quorvane
