#pragma once
// The memory that replies in flight may hold: bodies of local answers being read and
// encoded replies waiting for the tunnel. The receive loop takes a request from the
// tunnel only while the budget has room for its reply as well, counting every
// request whose answer is not read yet at the size of the largest recent reply (4 MiB
// before any reply was seen); otherwise the service meets TCP
// backpressure. Answers are then read at once in the common case, and the 30-second
// limit of a local exchange is spent on the exchange, not on waiting for the tunnel.
//
// Answers larger than expected can still fill the budget: then local answers wait,
// unread, in the kernel and at the local server, and so that a budget full of
// half-read answers can't stall for good, the oldest reader reads on once no
// finished reply is waiting for the tunnel. Memory stays within the budget plus one
// reply either way. How many requests await answers is bounded by these bytes only:
// thousands of slow local answers of a few bytes each run at once.
#include <array>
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
// How many of the latest replies the expected reply size is taken from.
inline constexpr std::size_t recentReplies = 64;
inline constexpr std::size_t notNoted = static_cast<std::size_t>(-1);
// Before any reply is seen, a request counts as this share of the budget (4 MiB): a
// burst at the start stays well within the budget, and a few slow first answers don't
// hold up the rest.
inline constexpr std::size_t firstGuessShare = 16;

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
    std::size_t noted_ = notNoted;  // its entry among the recent replies
    std::size_t bytes_ = 0;
  };

  // A request taken from the tunnel, until its answer is read (or failed).
  class Awaited {
   public:
    explicit Awaited(ReplyBudget& budget);
    Awaited(Awaited&& other) noexcept;
    Awaited& operator=(Awaited&&) = delete;
    ~Awaited() { answered(); }
    void answered();

   private:
    ReplyBudget* budget_;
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
  };

  // The bytes held reach the limit: answers being read wait.
  bool full() const { return used_ >= limit_; }
  // There is room for one more request: the bytes held, and the replies expected for
  // the requests awaiting answers, stay below the limit.
  bool takesRequests() const;
  // Waits until the budget takes requests again, at most `limit`.
  boost::asio::awaitable<void> waitForRoom(std::chrono::steady_clock::duration limit);

 private:
  struct State {
    bool full;
    bool takesRequests;
    std::size_t replies;
  };
  State state() const { return {full(), takesRequests(), replies_}; }
  std::size_t expectedReply() const;
  // Records a reply's size in `slot`, or in a new entry; returns the entry.
  std::size_t noteReply(std::size_t bytes, std::size_t slot);
  boost::asio::awaitable<void> waitForChange(std::chrono::steady_clock::duration limit);
  void changed(const State& before);
  void wakeAll();

  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t replies_ = 0;                          // the part of used_ that finished replies hold
  std::size_t awaited_ = 0;                          // requests whose answers are not read yet
  std::array<std::size_t, recentReplies> recent_{};  // sizes of the latest replies
  std::size_t recentCount_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::set<std::uint64_t> readers_;
  std::list<boost::asio::steady_timer*> waiters_;
};

}  // namespace quorvane
