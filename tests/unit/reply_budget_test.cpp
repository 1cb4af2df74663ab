/*
 * Checks how a ReplyBudget counts the bytes of answers and decides who may go on. Charges report
 * the bytes held by half-read answers and finished replies, Readers stand for answers being read,
 * and Awaited objects for requests without an answer yet. The first tests ask the budget directly
 * after each change, through full(), mustWait() and takesRequests(). The others suspend coroutines
 * on an io_context, make room, and check that the waiters wake. Charges, readers and awaited
 * requests refer to their budget, so each test creates the budget before them and it outlives
 * them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/forwarder/reply_budget.hpp"

namespace {

namespace asio = boost::asio;
using quorvane::ReplyBudget;
using Charge = ReplyBudget::Charge;
using Kind = Charge::Kind;

// Small, so that the rows can be added up at sight. The budget counts as full at 100 itself, not
// one byte above.
constexpr std::size_t limit = 100;
// Far beyond any test's run: a wait that ends did so because it was woken.
constexpr auto never = std::chrono::hours(1);

TEST(ReplyBudget, FullOnceChargesReachTheLimit) {
  // One change to the charges, and what full() must say right after it.
  struct Step {
    std::function<void(std::vector<Charge>&)> change;
    bool full;
  };
  // The returned function copies both numbers, because it runs long after this call has ended.
  // hold() sets a charge's amount and does not add to it: 150 and then 99 leaves 99, which is
  // below the limit.
  auto hold = [](std::size_t charge, std::size_t bytes) {
    return [=](std::vector<Charge>& charges) { charges[charge].hold(bytes); };
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Charges 0 and 1 are readings, charge 2 is a reply. In the last row the 100 bytes move from
  // charge 0 to charge 1. If the emptied charge still counted them, dropping charge 1 would leave
  // the budget full.
  const std::vector<Case> cases = {
      {"below the limit", {{hold(0, 99), false}}},
      {"at the limit", {{hold(0, 100), true}}},
      {"charges add up, readings and replies alike", {{hold(0, 60), false}, {hold(2, 40), true}}},
      {"a charge that shrinks gives room back", {{hold(0, 150), true}, {hold(0, 99), false}}},
      {"a charge dropped gives all back",
       {{hold(2, 100), true}, {[](std::vector<Charge>& charges) { charges[2] = Charge(); }, false}}},
      {"a moved charge still holds, until dropped",
       {{hold(0, 100), true},
        {[](std::vector<Charge>& charges) { charges[1] = std::move(charges[0]); }, true},
        {[](std::vector<Charge>& charges) { charges[1] = Charge(); }, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget(limit);
    std::vector<Charge> charges;
    charges.emplace_back(&budget, Kind::reading);
    charges.emplace_back(&budget, Kind::reading);
    charges.emplace_back(&budget, Kind::reply);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // The steps of a case act on the same charges, so each one starts from what the step before
      // left.
      c.steps[i].change(charges);
      EXPECT_EQ(budget.full(), c.steps[i].full) << "step " << i;
    }
  }
}

// With the budget full, the oldest answer being read may read on, so that a budget
// full of half-read answers still makes progress, unless a finished reply waits for
// the tunnel (it will give room back by itself).
TEST(ReplyBudget, OnlyTheOldestReaderReadsOnWhenFull) {
  struct Case {
    std::string name;
    std::size_t reading;
    std::size_t replies;
    std::size_t readersGone;  // the oldest readers that finished already
    std::vector<bool> mustWait;
  };
  // mustWait lists the readers still there, oldest first. In the third row 60 + 40 bytes reach the
  // limit, and the finished reply makes even the oldest reader wait.
  const std::vector<Case> cases = {
      {"room left: nobody waits", 99, 0, 0, {false, false, false}},
      {"full of readings: the oldest reads on", 100, 0, 0, {false, true, true}},
      {"full, a reply waiting: everybody waits", 60, 40, 0, {true, true, true}},
      {"the oldest done: the next one reads on", 100, 0, 1, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget(limit);
    // A list builds each reader in place and does not move it when others are added or the oldest
    // is removed.
    std::list<ReplyBudget::Reader> readers;
    // Creation order is age. The last case makes 2 + 1 = 3 readers and drops the first, so the
    // second becomes the oldest.
    for (std::size_t i = 0; i < c.mustWait.size() + c.readersGone; ++i) readers.emplace_back(budget);
    for (std::size_t i = 0; i < c.readersGone; ++i) readers.pop_front();
    Charge reading(&budget, Kind::reading);
    reading.hold(c.reading);
    Charge replies(&budget, Kind::reply);
    replies.hold(c.replies);
    std::vector<bool> mustWait;
    for (const auto& reader : readers) mustWait.push_back(reader.mustWait());
    EXPECT_EQ(mustWait, c.mustWait);
  }
}

// Runs the loop until `done` holds, within a bound no passing run comes near.
void runUntil(asio::io_context& io, const std::function<bool()>& done) {
  // Giving up is not a failure by itself: the caller checks its own condition afterwards. The loop
  // runs in slices of 10 ms so that the condition is looked at between them.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < giveUp) io.run_for(std::chrono::milliseconds(10));
}

// Starts with 60 + 40 bytes, a full budget with a finished reply in it, so that even the oldest
// reader has to wait. One change must then wake both waiters, the tunnel's loop and the reader.
TEST(ReplyBudget, WaitersWakeWhenRoomAppears) {
  struct Case {
    std::string name;
    std::function<void(Charge& reading, Charge& reply)> makeRoom;
  };
  const std::vector<Case> cases = {
      {"a reading shrinks", [](Charge& reading, Charge&) { reading.hold(10); }},
      {"the reply goes out", [](Charge&, Charge& reply) { reply = Charge(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ReplyBudget budget(limit);
    Charge reading(&budget, Kind::reading);
    reading.hold(60);
    Charge reply(&budget, Kind::reply);
    reply.hold(40);
    ReplyBudget::Reader oldest(budget);
    bool loopWoke = false;
    bool readerWoke = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await budget.waitForRoom(never); }, [&](auto) { loopWoke = true; });
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await oldest.waitForRoom(std::chrono::steady_clock::now() + never); },
        [&](auto) { readerWoke = true; });
    // Runs both coroutines up to their wait without blocking. The check after it shows that they
    // really are suspended, so a later wake-up comes from the room made.
    io.poll();
    EXPECT_FALSE(loopWoke || readerWoke);
    c.makeRoom(reading, reply);
    runUntil(io, [&] { return loopWoke && readerWoke; });
    EXPECT_TRUE(loopWoke);
    EXPECT_TRUE(readerWoke);
  }
}

// A request is taken only with room for its reply: each one awaiting its answer
// counts as the largest recent reply, and as a 16th of the budget before any reply.
TEST(ReplyBudget, TakesRequestsOnlyWithRoomForTheirReplies) {
  // One reply of 500 bytes followed by the given number of 10-byte ones. With 64 of them the large
  // one is the 65th newest and falls out of the recent replies.
  auto afterLarge = [](std::size_t smallOnes) {
    std::vector<std::size_t> sizes{500};
    sizes.resize(1 + smallOnes, 10);
    return sizes;
  };
  struct Case {
    std::string name;
    std::size_t limit;
    std::vector<std::size_t> replies;  // sizes of replies sent already
    std::size_t held;
    std::size_t awaited;
    bool takes;
  };
  // A request is taken if the bytes held, the awaited replies and one more reply fit. With 40 held
  // and 10 per reply, 5 awaited give 40 + 50 + 10 = 100, which fits; 6 give 110. Before any reply
  // a budget of 1600 counts 100 each, so 15 awaited plus one more fit exactly.
  const std::vector<Case> cases = {
      {"empty", limit, {}, 0, 0, true},
      {"no reply seen yet: each counts a 16th of the budget", 1600, {}, 0, 15, true},
      {"no reply seen yet: each counts a 16th of the budget, one too many", 1600, {}, 0, 16, false},
      {"room for the expected replies", limit, {10}, 40, 5, true},
      {"no room for one more", limit, {10}, 40, 6, false},
      {"the largest recent reply counts", limit, {50, 10}, 0, 1, true},
      {"the largest recent reply counts, twice over", limit, {50, 10}, 0, 2, false},
      {"full of bytes, nothing awaited", limit, {10}, 100, 0, false},
      {"a reply larger than the budget: one at a time", limit, {500}, 0, 1, false},
      {"a large reply 64 replies ago no longer counts", limit, afterLarge(64), 0, 2, true},
      {"a large reply 63 replies ago still counts", limit, afterLarge(63), 0, 2, false},
      {"small replies: thousands awaited", 1 << 30, {10}, 0, 10'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget(c.limit);
    for (std::size_t bytes : c.replies) {
      Charge reply(&budget, Kind::reply);
      // If the two amounts counted as two replies, the 63 small ones after the large one would
      // count as 126 and push it out of the recent 64 too early.
      reply.hold(bytes / 2);  // its body, then its encoded message: one reply
      reply.hold(bytes);
    }
    // The replies above have gone out of scope and given their bytes back. The budget keeps only
    // their sizes as a guide to what comes, so just these bytes are held now.
    Charge held(&budget, Kind::reading);
    held.hold(c.held);
    std::list<ReplyBudget::Awaited> awaited;
    for (std::size_t i = 0; i < c.awaited; ++i) awaited.emplace_back(budget);
    EXPECT_EQ(budget.takesRequests(), c.takes);
  }
}

TEST(ReplyBudget, TheLoopWakesWhenAnAnswerIsRead) {
  asio::io_context io;
  ReplyBudget budget(limit);
  // The temporary charge is gone at the end of this statement, which leaves no bytes held but a
  // largest recent reply of 100. One awaited request then uses up the whole budget.
  Charge(&budget, Kind::reply).hold(limit);  // a reply the size of the budget was seen
  std::list<ReplyBudget::Awaited> awaited;
  awaited.emplace_back(budget);
  ASSERT_FALSE(budget.takesRequests());
  bool woke = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await budget.waitForRoom(never); }, [&](auto) { woke = true; });
  io.poll();
  EXPECT_FALSE(woke);
  // No charge changes here: the end of the waiting for an answer is itself what makes room and
  // must wake the loop. The object stays in the list, so this call and not its destruction is
  // tested.
  awaited.front().answered();
  runUntil(io, [&] { return woke; });
  EXPECT_TRUE(woke);
}

}  // namespace
