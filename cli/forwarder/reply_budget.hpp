#pragma once
// The memory that replies in flight may hold: bodies of local answers being read and
// encoded replies waiting for the tunnel. When it is full the receive loop stops
// taking requests from the tunnel (the service then meets TCP backpressure) and
// local answers wait, unread, in the kernel and at the local server. So that a full
// budget of half-read answers can't stall for good, the oldest reader reads on once
// no finished reply is waiting for the tunnel. Memory then stays within the budget
// plus one reply, and follows what the tunnel can carry instead of what the local
// server can send.
//
// Only a few hundred answers are left waiting so, though. An answer of a megabyte or
// two fits whole in the kernel's socket buffers, so a waiting answer does not hold
// the local server back: it holds the kernel's socket memory. With thousands waiting
// at once the kernel runs short and drops packets on every connection, the tunnel's
// own included, whose retransmission backoff then stalls everything until the
// answers time out. Answers beyond those are read on, and the budget holds back only
// the tunnel's new requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvane {

// 64 MiB: far more than a steady stream of replies needs, small beside the memory of
// any machine that runs a web server. One reply larger than this still passes (it is
// read alone), up to the largest body a local answer may have.
inline constexpr std::size_t replyBudgetBytes = 64 * 1024 * 1024;
// How many answers may wait, unread, for room in the budget: at a megabyte or two
// each, well within the socket memory of a machine with a few gigabytes.
inline constexpr std::size_t maxWaitingReaders = 256;

class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit = replyBudgetBytes) : limit_(limit) {}

  // Bytes held for one reply, given back when it goes away.
  class Charge {
   public:
    enum class Kind { reading, reply };
    Charge() = default;
    Charge(ReplyBudget* budget, Kind what) : budget_(budget), reply_(what == Kind::reply) {}
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    ~Charge();
    // Sets the bytes held to `bytes`.
    void hold(std::size_t bytes);

   private:
    ReplyBudget* budget_ = nullptr;
    bool reply_ = false;
    std::size_t bytes_ = 0;
  };

  // One local answer being read; the oldest may always read on.
  class Reader {
   public:
    explicit Reader(ReplyBudget& budget);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Waits until there is room (or this oldest reader may read on), or `until` has passed.
    boost::asio::awaitable<void> waitForRoom(std::chrono::steady_clock::time_point until);
    // Whether waitForRoom would wait now.
    bool mustWait() const;

   private:
    ReplyBudget& budget_;
    std::uint64_t ticket_;
    bool waiting_ = false;
  };

  bool full() const { return used_ >= limit_; }
  // Waits until the budget is below its limit, at most `limit`.
  boost::asio::awaitable<void> waitForRoom(std::chrono::steady_clock::duration limit);

 private:
  boost::asio::awaitable<void> waitForChange(std::chrono::steady_clock::duration limit);
  void change(std::size_t before, std::size_t repliesBefore);
  void wakeAll();

  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t replies_ = 0;  // the part of used_ that finished replies hold
  std::uint64_t nextTicket_ = 0;
  std::size_t waitingReaders_ = 0;
  std::set<std::uint64_t> readers_;
  std::list<boost::asio::steady_timer*> waiters_;
};

}  // namespace quorvane
