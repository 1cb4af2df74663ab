#pragma once
// The decisions of the tunnel's single writer, without any I/O: which bytes go into
// the next gather write, where a pong or a close goes among the frames of a long
// message, when a sender's message is out, and who learns of a failed write.
//
// Use: senders queue messages and control frames; the writer calls startBatch(),
// then nextWrite() and written() until batchWritten(), and finishBatch() (or fail()
// when a write failed); after each step it wakes the senders wakeFinished() hands
// it. A message is written whole before the next; control frames go out only at a
// frame boundary, between two frames of a message, never inside one.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "cli/tunnel/frames.hpp"
#include "core/result.hpp"

namespace quorvane::ws {

// Writes are gathered into batches of about this size: small replies share one
// system call, and a control frame never waits behind more than one batch.
inline constexpr std::size_t batchSize = 256 * 1024;
// The most bytes a batch starts with: its last message may run past batchSize by a
// quarter of it and one frame (a 4096-byte payload with its 8-byte header). Pongs
// placed between its frames while it is written come on top.
inline constexpr std::size_t maxBatchBytes = batchSize + batchSize / 4 + maxFramePayload + 8;

// One message and the sender waiting for it. The sender keeps it alive until
// `done`; `status` then says whether it was written.
struct PendingWrite {
  explicit PendingWrite(OutgoingMessage message = {}) : message(std::move(message)) {}

  OutgoingMessage message;
  bool done = false;
  Status status;

 private:
  friend class WritePlan;
  std::size_t offset_ = 0;     // the wire bytes before it are in a batch already
  std::size_t nextFrame_ = 0;  // the first frame not in a batch yet
  std::size_t released_ = 0;   // the wire bytes before it are given back to the system
};

class WritePlan {
 public:
  // Queues a message behind those queued before it.
  void queueMessage(PendingWrite& write);
  // The pong for the latest ping: a ping flood is answered with at most one pong
  // waiting (RFC 6455 5.5.3), so it replaces one not yet in a batch.
  void queuePong(std::string frame);
  // A close answer goes out with the next batch; queued messages are then refused.
  void queueCloseAnswer(std::string frame);
  // The client's own close waits for the messages queued before it: they were
  // ready before the user asked to stop, and nothing may follow a close. `waiter`
  // is finished when it is written.
  void queueOwnClose(std::string frame, PendingWrite& waiter);

  // A close is queued or sent: no new data messages.
  bool closing() const { return closing_; }
  // A write failed: nothing more can be sent.
  bool broken() const { return !broken_.empty(); }
  const std::string& brokenError() const { return broken_; }
  // A pong or a close answer waits for a batch.
  bool controlQueued() const { return pendingPong_.has_value() || !control_.empty(); }

  // Puts the next batch together. False when nothing is left to write: the writer
  // may stop (messages refused by a close are finished then).
  bool startBatch();
  // The unwritten bytes of the batch. A pong that arrived since the last write is
  // placed first at the next frame boundary.
  const std::vector<boost::asio::const_buffer>& nextWrite();
  // The last write took `count` bytes.
  void written(std::size_t count) { written_ += count; }
  bool batchWritten() const { return written_ >= total_; }
  // A pong waits, or lies in the batch with none of its bytes written yet.
  bool pongUnsent() const;
  // Drops that pong: one the connection could not take in time is given up, while the
  // connection and its data go on. A pong already begun is written whole.
  void giveUpPong();
  // The batch is written: its senders are finished.
  void finishBatch();
  // A write failed with `error`: every sender waiting is finished with it, and the
  // plan refuses to write anything more.
  void fail(std::string error);

  // Hands every sender finished since the last call to `wake`.
  template <class Wake>
  void wakeFinished(Wake&& wake) {
    for (PendingWrite* write : finished_) wake(*write);
    finished_.clear();
  }

 private:
  struct Piece {
    const char* data;
    std::size_t size;
  };
  bool addToBatch(PendingWrite& write);
  void placePendingPong();
  void removeUnsentPong();
  void appendControl(const std::string& frame);
  std::size_t batchBytes() const;
  void finish(PendingWrite& write, Status status);
  void dropBatch();

  std::deque<PendingWrite*> queue_;
  std::deque<std::string> control_;  // encoded close answers, each whole
  std::optional<std::string> pendingPong_;
  std::optional<std::string> ownClose_;  // the client's close, sent at the next message boundary
  PendingWrite* ownCloseWaiter_ = nullptr;
  bool closing_ = false;
  std::string broken_;  // set once a write failed

  // The batch: pieces_ in order, each either in batch_ (control frames and small
  // messages, copied there), in a queued message's own wire bytes, or one of
  // batchPongs_ (pongs placed between two frames while the batch was written).
  std::vector<Piece> pieces_;
  std::string batch_;
  std::deque<std::string> batchPongs_;
  std::vector<std::size_t> frameEnds_;  // where each frame of the batch ends
  std::vector<PendingWrite*> members_;  // messages that end in this batch
  PendingWrite* closeInBatch_ = nullptr;
  std::size_t total_ = 0;
  std::size_t written_ = 0;
  std::optional<std::size_t> placedPong_;  // where the batch's last pong starts
  std::vector<boost::asio::const_buffer> gather_;
  std::vector<PendingWrite*> finished_;
};

}  // namespace quorvane::ws
