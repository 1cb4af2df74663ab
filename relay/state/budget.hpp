#pragma once
// Bytes the relay holds for requests and responses in flight (callers' bodies, tunnel
// messages, clients' answers), counted against one limit shared by every endpoint.
// A share follows one piece of data and gives its bytes back when it is dropped, on
// whichever event loop that happens: the count is shared by all of them.
#include <atomic>
#include <cstdint>
#include <utility>

namespace quorvane::relay {

struct MemoryBudget {
  std::uint64_t limit = 0;
  std::atomic<std::uint64_t> used = 0;
};

class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(MemoryBudget& budget) : budget_(&budget) {}
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { release(); }

  // Sets the share to `bytes`. Growing fails, and leaves the share as it was, when the
  // budget has no room for the difference.
  bool resize(std::uint64_t bytes) {
    if (budget_ == nullptr) return false;
    if (bytes <= bytes_) {
      budget_->used -= bytes_ - bytes;
    } else {
      std::uint64_t more = bytes - bytes_;
      std::uint64_t used = budget_->used.load(std::memory_order_relaxed);
      do {
        if (more > budget_->limit - used) return false;
      } while (!budget_->used.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
    }
    bytes_ = bytes;
    return true;
  }
  std::uint64_t bytes() const { return bytes_; }
  void release() {
    if (budget_ != nullptr) budget_->used -= bytes_;
    bytes_ = 0;
  }

 private:
  MemoryBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace quorvane::relay
