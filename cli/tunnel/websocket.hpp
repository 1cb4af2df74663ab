#pragma once
// The client side of a WebSocket over a TCP or TLS stream: the upgrade handshake,
// reading whole data messages (answering pings and the service's close on the
// way), and the single writer through which every outgoing message passes.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cli/net/deadline.hpp"
#include "cli/net/proxy.hpp"
#include "cli/net/stream.hpp"
#include "cli/tunnel/frames.hpp"
#include "core/result.hpp"

namespace quorvane {

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  explicit WebSocket(net::Stream stream);

  // Sends the upgrade request for `target` and checks the answer. `hostHeader` is
  // the host as written in the tunnel address, with its port if it had one.
  boost::asio::awaitable<Result<net::Done>> handshake(const std::string& hostHeader, const std::string& target,
                                                      net::Deadline& deadline);

  struct ReadResult {
    std::optional<ByteBuffer> message;  // a whole data message, text or binary
    std::string error;                  // why reading ended
    bool normalClose = false;           // the service closed with status 1000
  };
  // The next data message. Only the receive loop calls this.
  boost::asio::awaitable<ReadResult> readMessage();
  // Gives a message read above back once it is no longer needed: the next one is
  // received into its storage.
  void recycle(ByteBuffer message) { reader_.recycle(std::move(message)); }

  // Writes one text message whole, in frames of at most 4096 payload bytes; waits
  // for its turn behind the messages queued before it.
  boost::asio::awaitable<Result<net::Done>> writeText(std::string payload);
  // The same for a message already in its wire form, written without another copy.
  boost::asio::awaitable<Result<net::Done>> writeMessage(ws::OutgoingMessage message);
  // Writes the client's own close, after the messages already queued. Every message
  // written after this call fails.
  boost::asio::awaitable<Result<net::Done>> writeClose(std::uint16_t status);
  // Waits, at most about a second, for the control answers already queued.
  boost::asio::awaitable<void> flushControl();
  // Ends the connection at once.
  void close();
  // A write failed: nothing more can be sent.
  bool broken() const { return !broken_.empty(); }

 private:
  struct Outbound;
  void queueControl(ws::Opcode op, std::string payload);
  void startWriter();
  boost::asio::awaitable<void> writerLoop();
  void failQueued(const std::string& error);
  void wakeFlushWaiters();
  // Writes the batch; control frames among its first `controlUpTo` bytes (and pongs
  // that join it) must go out within the control-write limit.
  boost::asio::awaitable<net::error_code> writeBatch(std::size_t controlUpTo);
  void takePendingPong();
  // The control-write limit runs while control frames of the batch being written
  // (and pongs that joined it) are not yet out.
  void armControlLimit();
  void disarmControlLimit();
  bool controlWriteTimedOut() const;
  // Adds the frames of message->wire from message->offset to the batch: small rests
  // are copied into batch_, a large one is referred to where it lies (a slice ending
  // at a frame boundary). Returns whether the message is in the batch to its end.
  bool addToBatch(Outbound& message);
  void insertIntoBatch(std::size_t at, std::string frame);
  std::size_t batchBytes() const;

  net::Stream stream_;
  ws::FrameReader reader_;

  std::deque<Outbound*> messages_;
  std::deque<std::string> control_;  // encoded close answers, each whole
  // The pong for the latest ping not yet answered: a ping flood is answered with at
  // most one pong waiting (RFC 6455 5.5.3), however fast the pings come.
  std::optional<std::string> pendingPong_;
  std::optional<std::string> ownClose_;  // the client's close, sent at the next message boundary
  Outbound* ownCloseWaiter_ = nullptr;
  bool writing_ = false;
  bool closing_ = false;  // a close is queued or sent: no new data messages
  std::string broken_;    // set once a write failed; later writes fail with it
  // The batch being written: pieces_ in order, each either in batch_ (control frames
  // and small messages, copied there), in a queued message's own wire bytes, or one
  // of batchPongs_ (pongs inserted between two frames while the batch was written).
  struct Piece {
    const char* data;
    std::size_t size;
  };
  std::vector<Piece> pieces_;
  std::string batch_;
  std::deque<std::string> batchPongs_;
  std::vector<std::size_t> frameEnds_;  // where each frame of the batch ends
  std::optional<net::Deadline> controlLimit_;
  bool controlTimedOut_ = false;
  boost::asio::steady_timer flushWake_;
};

}  // namespace quorvane
