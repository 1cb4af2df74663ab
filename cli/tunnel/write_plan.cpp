#include "cli/tunnel/write_plan.hpp"

#include <algorithm>

namespace quorvane::ws {
namespace {

// The rest of a message up to this size is copied into the batch, beside other small
// ones; a larger one is written from where it lies.
constexpr std::size_t copiedRest = 16 * 1024;
// A large message gives the memory of its written part back in steps of this size.
constexpr std::size_t releaseStep = 4 * 1024 * 1024;

}  // namespace

void WritePlan::queueMessage(PendingWrite& write) { queue_.push_back(&write); }

void WritePlan::queuePong(std::string frame) { pendingPong_ = std::move(frame); }

void WritePlan::queueCloseAnswer(std::string frame) {
  control_.push_back(std::move(frame));
  closing_ = true;
}

void WritePlan::queueOwnClose(std::string frame, PendingWrite& waiter) {
  ownClose_ = std::move(frame);
  ownCloseWaiter_ = &waiter;
  closing_ = true;
}

bool WritePlan::startBatch() {
  if (broken()) return false;  // fail() finished every sender
  batch_.clear();
  pieces_.clear();
  batchPongs_.clear();
  frameEnds_.clear();
  members_.clear();
  closeInBatch_ = nullptr;
  written_ = 0;
  placedPong_.reset();
  while (!control_.empty()) {
    appendControl(control_.front());
    control_.pop_front();
  }
  // Replies finished after the client's close are refused at once (closing()), so
  // the queue only drains until the close can go.
  if (ownClose_ && queue_.empty()) {
    appendControl(*ownClose_);
    ownClose_.reset();
    closeInBatch_ = ownCloseWaiter_;
    ownCloseWaiter_ = nullptr;
  }
  // After a close has gone (or goes now), data frames may not follow it.
  if (closing_ && !ownClose_ && !ownCloseWaiter_) {
    for (PendingWrite* refused : queue_) {
      refused->status = Error{"websocket: close sent"};
      members_.push_back(refused);
    }
    queue_.clear();
  }
  if (!batch_.empty()) pieces_.push_back({batch_.data(), batch_.size()});
  while (!queue_.empty() && batchBytes() < batchSize) {
    PendingWrite* write = queue_.front();
    if (!addToBatch(*write)) break;
    members_.push_back(write);
    queue_.pop_front();
  }
  total_ = batchBytes();
  // A pong waiting leads the batch, ahead of a close answer too: its ping came first.
  if (pendingPong_) placePendingPong();
  if (pieces_.empty()) {
    for (PendingWrite* refused : members_) finish(*refused, refused->status);
    members_.clear();
    dropBatch();
    return false;
  }
  return true;
}

void WritePlan::appendControl(const std::string& frame) {
  batch_ += frame;
  frameEnds_.push_back(batch_.size());
}

bool WritePlan::addToBatch(PendingWrite& write) {
  const std::string_view wire = write.message.wire();
  const std::vector<std::size_t>& ends = write.message.frameEnds();
  const std::size_t from = write.offset_;
  if (wire.size() - from <= copiedRest) {
    // Copied bytes go into batch_, which must be the last piece so far.
    if (!pieces_.empty() && pieces_.back().data != batch_.data()) return false;
    const std::size_t base = batch_.size();
    for (; write.nextFrame_ < ends.size(); ++write.nextFrame_)
      frameEnds_.push_back(base + ends[write.nextFrame_] - from);
    batch_.append(wire.substr(from));
    if (pieces_.empty()) {
      pieces_.push_back({batch_.data(), batch_.size()});
    } else {
      pieces_.back() = {batch_.data(), batch_.size()};
    }
    write.offset_ = wire.size();
    return true;
  }
  // A slice of whole frames, about the rest of a batch (at least one frame).
  const std::size_t base = batchBytes();
  const std::size_t wanted = std::max(batchSize - std::min(base, batchSize), batchSize / 4);
  std::size_t end = from;
  do {
    end = ends[write.nextFrame_++];
    frameEnds_.push_back(base + end - from);
  } while (end < wire.size() && end - from < wanted);
  pieces_.push_back({wire.data() + from, end - from});
  write.offset_ = end;
  return end == wire.size();
}

std::size_t WritePlan::batchBytes() const {
  std::size_t total = 0;
  for (const Piece& piece : pieces_) total += piece.size;
  return total;
}

const std::vector<boost::asio::const_buffer>& WritePlan::nextWrite() {
  // (Never after a close: nothing may follow it.)
  if (pendingPong_ && !closing_) placePendingPong();
  gather_.clear();
  std::size_t skip = written_;
  for (const Piece& piece : pieces_) {
    if (skip >= piece.size) {
      skip -= piece.size;
      continue;
    }
    gather_.emplace_back(piece.data + skip, piece.size - skip);
    skip = 0;
  }
  return gather_;
}

void WritePlan::placePendingPong() {
  // A newer pong replaces one placed but not begun: at most one pong is ever unsent.
  removeUnsentPong();
  // The end of the frame being written; before anything is written, the start.
  const std::size_t boundary = written_ == 0 ? 0 : *std::lower_bound(frameEnds_.begin(), frameEnds_.end(), written_);
  batchPongs_.push_back(std::move(*pendingPong_));
  pendingPong_.reset();
  const Piece pong{batchPongs_.back().data(), batchPongs_.back().size()};

  std::size_t start = 0;
  auto piece = pieces_.begin();
  while (piece != pieces_.end() && start + piece->size <= boundary) {
    start += piece->size;
    ++piece;
  }
  if (piece != pieces_.end() && boundary > start) {
    // Split the piece at the boundary.
    const Piece before{piece->data, boundary - start};
    *piece = {piece->data + before.size, piece->size - before.size};
    piece = pieces_.insert(piece, before) + 1;
  }
  pieces_.insert(piece, pong);

  total_ += pong.size;
  auto later = std::upper_bound(frameEnds_.begin(), frameEnds_.end(), boundary);
  for (auto end = later; end != frameEnds_.end(); ++end) *end += pong.size;
  frameEnds_.insert(later, boundary + pong.size);
  placedPong_ = boundary;
}

bool WritePlan::pongUnsent() const { return pendingPong_ || (placedPong_ && written_ <= *placedPong_); }

void WritePlan::giveUpPong() {
  pendingPong_.reset();
  removeUnsentPong();
}

void WritePlan::removeUnsentPong() {
  // A pong begun goes out whole: a frame is never cut.
  if (!placedPong_ || written_ > *placedPong_) return;
  std::size_t start = 0;
  auto piece = pieces_.begin();
  while (piece != pieces_.end() && (start < *placedPong_ || piece->data != batchPongs_.back().data())) {
    start += piece->size;
    ++piece;
  }
  placedPong_.reset();
  if (piece == pieces_.end()) return;
  const std::size_t size = piece->size;
  pieces_.erase(piece);
  batchPongs_.pop_back();
  total_ -= size;
  auto end = std::lower_bound(frameEnds_.begin(), frameEnds_.end(), start + size);
  for (auto later = frameEnds_.erase(end); later != frameEnds_.end(); ++later) *later -= size;
}

void WritePlan::finishBatch() {
  for (PendingWrite* write : members_) finish(*write, write->status);
  members_.clear();
  if (closeInBatch_) finish(*closeInBatch_, Status{});
  closeInBatch_ = nullptr;
  if (!queue_.empty()) {
    PendingWrite& partly = *queue_.front();
    if (partly.offset_ >= partly.released_ + releaseStep) {
      partly.message.releaseWritten(partly.released_, partly.offset_);
      partly.released_ = partly.offset_;
    }
  }
}

void WritePlan::fail(std::string error) {
  broken_ = std::move(error);
  for (PendingWrite* write : members_) finish(*write, Error{broken_});
  members_.clear();
  if (closeInBatch_) finish(*closeInBatch_, Error{broken_});
  closeInBatch_ = nullptr;
  for (PendingWrite* write : queue_) finish(*write, Error{broken_});
  queue_.clear();
  if (ownCloseWaiter_) finish(*ownCloseWaiter_, Error{broken_});
  ownCloseWaiter_ = nullptr;
  ownClose_.reset();
  control_.clear();
  pendingPong_.reset();
  dropBatch();
}

void WritePlan::dropBatch() {
  // The writer stops after this: a batch grown by one huge burst is not kept.
  if (batch_.capacity() > 2 * batchSize) std::string().swap(batch_);
  pieces_.clear();
  batchPongs_.clear();
  placedPong_.reset();
  total_ = written_ = 0;
}

void WritePlan::finish(PendingWrite& write, Status status) {
  write.done = true;
  write.status = std::move(status);
  finished_.push_back(&write);
}

}  // namespace quorvane::ws
