#include "cli/forwarder/reply_budget.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "cli/net/stream.hpp"

namespace quorvane {

namespace asio = boost::asio;

ReplyBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(other.budget_), reply_(other.reply_), noted_(other.noted_), bytes_(other.bytes_) {
  other.budget_ = nullptr;
  other.bytes_ = 0;
}

ReplyBudget::Charge& ReplyBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    hold(0);
    budget_ = other.budget_;
    reply_ = other.reply_;
    noted_ = other.noted_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

ReplyBudget::Charge::~Charge() { hold(0); }

void ReplyBudget::Charge::hold(std::size_t bytes) {
  if (!budget_ || bytes == bytes_) return;
  const State before = budget_->state();
  budget_->used_ = budget_->used_ - bytes_ + bytes;
  if (reply_) {
    budget_->replies_ = budget_->replies_ - bytes_ + bytes;
    // A reply grows from its body to its encoded message: one entry, its largest size.
    if (bytes > bytes_) noted_ = budget_->noteReply(bytes, noted_);
  }
  bytes_ = bytes;
  budget_->changed(before);
}

ReplyBudget::Awaited::Awaited(ReplyBudget& budget) : budget_(&budget) { ++budget.awaited_; }

ReplyBudget::Awaited::Awaited(Awaited&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }

void ReplyBudget::Awaited::answered() {
  if (!budget_) return;
  const State before = budget_->state();
  --budget_->awaited_;
  budget_->changed(before);
  budget_ = nullptr;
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
  return *budget_.readers_.begin() != ticket_ || budget_.replies_ != 0;
}

asio::awaitable<void> ReplyBudget::Reader::waitForRoom(std::chrono::steady_clock::time_point until) {
  while (mustWait() && std::chrono::steady_clock::now() < until) {
    auto left = until - std::chrono::steady_clock::now();
    co_await budget_.waitForChange(left);
  }
}

bool ReplyBudget::takesRequests() const {
  // Compared as a division: the expected size may be as large as a whole budget.
  if (used_ >= limit_) return false;
  return awaited_ == 0 || expectedReply() <= (limit_ - used_ - 1) / awaited_;
}

std::size_t ReplyBudget::expectedReply() const {
  // Before any reply a modest guess: a slow first answer must not hold up the rest.
  if (recentCount_ == 0) return std::max<std::size_t>(limit_ / firstGuessShare, 1);
  const auto seen = recent_.begin() + static_cast<std::ptrdiff_t>(std::min(recentCount_, recentReplies));
  return *std::max_element(recent_.begin(), seen);
}

std::size_t ReplyBudget::noteReply(std::size_t bytes, std::size_t slot) {
  if (slot == notNoted) slot = recentCount_++ % recentReplies;
  recent_[slot] = bytes;
  return slot;
}

asio::awaitable<void> ReplyBudget::waitForRoom(std::chrono::steady_clock::duration limit) {
  if (!takesRequests()) co_await waitForChange(limit);
}

asio::awaitable<void> ReplyBudget::waitForChange(std::chrono::steady_clock::duration limit) {
  asio::steady_timer wake(co_await asio::this_coro::executor, limit);
  auto self = waiters_.insert(waiters_.end(), &wake);
  // Expiry and cancellation both simply resume here, so the reader's loop tests mustWait again.
  co_await wake.async_wait(net::asTuple);
  waiters_.erase(self);
}

void ReplyBudget::changed(const State& before) {
  // Readers care about the budget leaving the full state, the oldest reader about the
  // last waiting reply leaving, the receive loop about room for a request.
  const State now = state();
  if ((before.full && !now.full) || (before.replies != 0 && now.replies == 0) ||
      (!before.takesRequests && now.takesRequests))
    wakeAll();
}

void ReplyBudget::wakeAll() {
  for (auto* waiter : waiters_) waiter->cancel();
}

}  // namespace quorvane
