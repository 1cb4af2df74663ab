/*
 * Counts the bytes held by answers against one shared limit and suspends coroutines while it is
 * reached. Charges move used_ and replies_, readers queue by ticket in readers_, and waiters_
 * lists the timers that wakeAll cancels. The oldest reader may go on despite a full budget once no
 * reply bytes are held, so reading can't stall for good.
 */
#include "cli/forwarder/reply_budget.hpp"

#include <boost/asio/this_coro.hpp>

#include "cli/net/stream.hpp"

namespace quorvane {

namespace asio = boost::asio;

ReplyBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(other.budget_), reply_(other.reply_), bytes_(other.bytes_) {
  other.budget_ = nullptr;
  other.bytes_ = 0;
}

ReplyBudget::Charge& ReplyBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back to the old budget before its pointer is overwritten, or they
    // would stay counted.
    hold(0);
    budget_ = other.budget_;
    reply_ = other.reply_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

ReplyBudget::Charge::~Charge() { hold(0); }

void ReplyBudget::Charge::hold(std::size_t bytes) {
  if (!budget_ || bytes == bytes_) return;
  const std::size_t before = budget_->used_;
  const std::size_t repliesBefore = budget_->replies_;
  // Only the difference counts: with 100 used, going from 30 to 50 gives 120.
  budget_->used_ = budget_->used_ - bytes_ + bytes;
  if (reply_) budget_->replies_ = budget_->replies_ - bytes_ + bytes;
  bytes_ = bytes;
  budget_->change(before, repliesBefore);
}

ReplyBudget::Reader::Reader(ReplyBudget& budget) : budget_(budget), ticket_(budget.nextTicket_++) {
  budget_.readers_.insert(ticket_);
}

ReplyBudget::Reader::~Reader() {
  const bool wasOldest = *budget_.readers_.begin() == ticket_;
  budget_.readers_.erase(ticket_);
  // The next reader in line may now pass mustWait though the budget is still full, so it has to be
  // woken.
  if (wasOldest && budget_.full()) budget_.wakeAll();
}

bool ReplyBudget::Reader::mustWait() const {
  if (!budget_.full()) return false;
  // Past the cap a newcomer reads on instead of waiting; those already waiting stay.
  if (!waiting_ && budget_.waitingReaders_ >= maxWaitingReaders) return false;
  return *budget_.readers_.begin() != ticket_ || budget_.replies_ != 0;
}

asio::awaitable<void> ReplyBudget::Reader::waitForRoom(std::chrono::steady_clock::time_point until) {
  if (!mustWait()) co_return;
  waiting_ = true;
  ++budget_.waitingReaders_;
  while (mustWait() && std::chrono::steady_clock::now() < until) {
    auto left = until - std::chrono::steady_clock::now();
    co_await budget_.waitForChange(left);
  }
  --budget_.waitingReaders_;
  waiting_ = false;
}

asio::awaitable<void> ReplyBudget::waitForRoom(std::chrono::steady_clock::duration limit) {
  if (full()) co_await waitForChange(limit);
}

asio::awaitable<void> ReplyBudget::waitForChange(std::chrono::steady_clock::duration limit) {
  asio::steady_timer wake(co_await asio::this_coro::executor, limit);
  auto self = waiters_.insert(waiters_.end(), &wake);
  // Expiry and cancellation both simply resume here, so the reader's loop tests mustWait again.
  co_await wake.async_wait(net::asTuple);
  waiters_.erase(self);
}

void ReplyBudget::change(std::size_t before, std::size_t repliesBefore) {
  // Waiters care only about the budget leaving the full state, and the oldest reader
  // about the last waiting reply leaving.
  if ((before >= limit_ && used_ < limit_) || (repliesBefore != 0 && replies_ == 0)) wakeAll();
}

void ReplyBudget::wakeAll() {
  for (auto* waiter : waiters_) waiter->cancel();
}

}  // namespace quorvane
