#pragma once
// Gives freed heap memory back to the system once a burst of work is over. glibc keeps
// freed heap for reuse and returns little of it by itself, so after a burst (many
// connections, large bodies) a program would otherwise stay at its busiest size for
// the rest of its run.
#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace quorvane {

// Counts the work in flight. Once it has dropped to none, or to half of its peak since
// memory last went back, and stays there for a short quiet spell, freed memory goes
// back: a steady load does not trim at every change, a burst is undone in a few steps.
class MemoryReturn {
 public:
  // `beforeTrim` releases what the program keeps in reserve on its own.
  explicit MemoryReturn(std::function<void()> beforeTrim = {}) : beforeTrim_(std::move(beforeTrim)) {}
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // One piece of work, counted for its lifetime; the executor runs the quiet spell.
  class Hold {
   public:
    Hold(MemoryReturn& owner, boost::asio::any_io_executor executor);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    MemoryReturn& owner_;
    boost::asio::any_io_executor executor_;
  };

  std::size_t inFlight() const { return inFlight_; }
  // How often memory went back; for tests.
  std::size_t trims() const { return trims_; }

 private:
  bool dropped() const { return inFlight_ == 0 || inFlight_ <= peak_ / 2; }
  void ended(const boost::asio::any_io_executor& executor);

  std::function<void()> beforeTrim_;
  std::size_t inFlight_ = 0;
  std::size_t peak_ = 0;  // since memory last went back
  std::size_t trims_ = 0;
  bool pending_ = false;  // a quiet spell is running
};

}  // namespace quorvane
