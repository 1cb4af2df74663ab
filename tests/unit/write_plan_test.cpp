#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/tunnel/frames.hpp"
#include "cli/tunnel/write_plan.hpp"
#include "tests/unit/client_frames.hpp"

namespace {

using quorvane::ws::MessageBuilder;
using quorvane::ws::Opcode;
using quorvane::ws::PendingWrite;
using quorvane::ws::WritePlan;

// A message whose payload is `size` times the letter that names it.
std::unique_ptr<PendingWrite> message(char name, std::size_t size) {
  const std::string payload(size, name);
  MessageBuilder builder(Opcode::text, size);
  builder.append(payload.data(), payload.size());
  return std::make_unique<PendingWrite>(std::move(builder).finish());
}

std::string controlFrame(Opcode op, std::string_view payload) {
  std::string frame;
  quorvane::ws::appendFrame(frame, op, true, payload);
  return frame;
}

// Drives the plan the way the tunnel's writer does, over a connection that takes at
// most `perWrite` bytes per write. Senders come and go through `before`, which runs
// before each write (numbered from 1) and may queue messages and control frames.
struct Writer {
  WritePlan plan;
  std::vector<std::unique_ptr<PendingWrite>> senders;
  std::string wire;
  std::vector<std::size_t> batches;  // the bytes of each batch when it started
  std::size_t writes = 0;
  std::size_t woken = 0;

  void queue(std::unique_ptr<PendingWrite> write) {
    plan.queueMessage(*write);
    senders.push_back(std::move(write));
  }
  void ownClose() {
    senders.push_back(std::make_unique<PendingWrite>());
    plan.queueOwnClose(controlFrame(Opcode::close, quorvane::ws::closePayload(1000, "")), *senders.back());
  }

  void run(std::size_t perWrite, const std::function<void(Writer&, std::size_t write)>& before = {},
           std::size_t failAt = 0) {
    auto wake = [&](PendingWrite& write) {
      EXPECT_TRUE(write.done);
      ++woken;
    };
    while (plan.startBatch()) {
      std::size_t batchBytes = 0;
      for (const auto& buffer : plan.nextWrite()) batchBytes += buffer.size();
      batches.push_back(batchBytes);
      bool failed = false;
      while (!plan.batchWritten()) {
        ++writes;
        if (before) before(*this, writes);
        if (writes == failAt) {
          plan.fail("write: broken pipe");
          failed = true;
          break;
        }
        std::size_t left = perWrite;
        for (const auto& buffer : plan.nextWrite()) {
          const std::size_t taken = std::min(left, buffer.size());
          wire.append(static_cast<const char*>(buffer.data()), taken);
          left -= taken;
        }
        plan.written(perWrite - left);
      }
      if (failed) break;
      plan.finishBatch();
      plan.wakeFinished(wake);
    }
    plan.wakeFinished(wake);
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& sender : senders)
      out.push_back(!sender->done ? "waiting" : sender->status ? "ok" : sender->status.error());
    return out;
  }
};

// The frames written, as lines: a run of frames of one message as "<name> <first>-<last>"
// (frames counted from 0 per message, " fin" when the run ends it), control frames by
// their kind and payload.
std::vector<std::string> transcript(std::string_view wire) {
  std::vector<std::string> lines;
  std::map<char, std::size_t> framesSeen;
  char running = 0;
  for (const auto& frame : quorvane::test::decodeClientFrames(wire)) {
    EXPECT_TRUE(frame.masked);
    EXPECT_EQ(frame.reserved, 0);
    if (frame.code == 0x9 || frame.code == 0xA) {
      lines.push_back((frame.code == 0xA ? "pong " : "ping ") + frame.payload);
      running = 0;
      continue;
    }
    if (frame.code == 0x8) {
      const unsigned status = frame.payload.size() < 2 ? 0
                                                       : (static_cast<unsigned char>(frame.payload[0]) << 8) |
                                                             static_cast<unsigned char>(frame.payload[1]);
      lines.push_back("close " + std::to_string(status));
      running = 0;
      continue;
    }
    const char name = frame.payload.empty() ? '?' : frame.payload[0];
    EXPECT_EQ(frame.payload, std::string(frame.payload.size(), name)) << "frames of two messages mixed";
    const std::size_t index = framesSeen[name]++;
    EXPECT_EQ(frame.code, index == 0 ? 0x1u : 0x0u) << "message " << name << " frame " << index;
    const std::string first = std::string(1, name) + " " + std::to_string(index) + "-";
    if (running != name) lines.push_back(first);
    std::string& line = lines.back();
    line = line.substr(0, line.find('-') + 1) + std::to_string(index) + (frame.fin ? " fin" : "");
    running = frame.fin ? 0 : name;
  }
  return lines;
}

// A whole frame of 4096 payload bytes, with its header and key.
constexpr std::size_t fullFrame = 4096 + 8;

TEST(WritePlan, ControlFramesGoBetweenFramesNeverInside) {
  struct Case {
    std::string name;
    std::vector<std::pair<char, std::size_t>> messages;
    std::size_t perWrite;
    std::size_t eventAt;  // before this write; 0: before the first batch
    std::function<void(Writer&)> event;
    std::vector<std::string> expected;
    std::vector<std::string> statuses;
  };
  auto pong = [](std::string payload) {
    return [payload](Writer& writer) { writer.plan.queuePong(controlFrame(Opcode::pong, payload)); };
  };
  auto closeAnswer = [](Writer& writer) {
    writer.plan.queueCloseAnswer(controlFrame(Opcode::close, quorvane::ws::closePayload(1001, "")));
  };
  auto ownClose = [](Writer& writer) { writer.ownClose(); };
  const std::vector<Case> cases = {
      {"a pong during a long message follows the frame being written",
       {{'a', 40000}},
       1000,
       2,
       pong("p"),
       {"a 0-0", "pong p", "a 1-9 fin"},
       {"ok"}},
      {"a pong at a frame boundary goes right there",
       {{'a', 40000}},
       fullFrame,
       3,
       pong("p"),
       {"a 0-1", "pong p", "a 2-9 fin"},
       {"ok"}},
      {"a pong queued before the batch leads it", {{'a', 40000}}, 1000, 0, pong("p"), {"pong p", "a 0-9 fin"}, {"ok"}},
      {"a ping flood leaves one pong waiting, the latest",
       {{'a', 40000}},
       1000,
       2,
       [&](Writer& writer) {
         pong("old")(writer);
         pong("new")(writer);
       },
       {"a 0-0", "pong new", "a 1-9 fin"},
       {"ok"}},
      {"a pong between two small messages copied together",
       {{'a', 100}, {'b', 100}},
       50,
       2,
       pong("p"),
       {"a 0-0 fin", "pong p", "b 0-0 fin"},
       {"ok", "ok"}},
      {"a pong in the middle of a message several batches long",
       {{'a', 600000}},
       100000,
       5,
       pong("p"),
       {"a 0-88", "pong p", "a 89-146 fin"},
       {"ok"}},
      {"the client's close waits for the end of the message being written",
       {{'a', 40000}},
       1000,
       2,
       ownClose,
       {"a 0-9 fin", "close 1000"},
       {"ok", "ok"}},
      {"the client's close waits for every message queued before it",
       {{'a', 40000}, {'b', 100}},
       1000,
       2,
       ownClose,
       {"a 0-9 fin", "b 0-0 fin", "close 1000"},
       {"ok", "ok", "ok"}},
      {"a close answer goes with the next batch and ends the message cut off by it",
       {{'a', 600000}, {'b', 100}},
       100000,
       2,
       closeAnswer,
       {"a 0-63", "close 1001"},
       {"websocket: close sent", "websocket: close sent"}},
      {"after a close answer a pong waits for the next batch, ahead of the close",
       {{'a', 40000}},
       1000,
       2,
       [&](Writer& writer) {
         closeAnswer(writer);
         pong("p")(writer);
       },
       {"a 0-9 fin", "pong p", "close 1001"},
       {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer;
    for (const auto& [name, size] : c.messages) writer.queue(message(name, size));
    if (c.eventAt == 0) c.event(writer);
    writer.run(c.perWrite, [&](Writer& w, std::size_t write) {
      if (write == c.eventAt) c.event(w);
    });
    EXPECT_EQ(transcript(writer.wire), c.expected);
    EXPECT_EQ(writer.statuses(), c.statuses);
    EXPECT_EQ(writer.woken, c.statuses.size());
    EXPECT_FALSE(writer.plan.controlQueued());
  }
}

// A pong the connection can't take in time is given up unless it was begun: the
// message around it goes on, and a frame is never cut.
TEST(WritePlan, APongGivenUpIsDroppedUnlessBegun) {
  struct Case {
    std::string name;
    std::vector<std::pair<char, std::size_t>> messages;
    bool pongFirst;  // a pong queued before the batch
    std::size_t perWrite;
    std::map<std::size_t, std::function<void(WritePlan&)>> before;  // by write number
    std::vector<std::string> expected;
  };
  auto pong = [](std::string payload) {
    return [payload](WritePlan& plan) { plan.queuePong(controlFrame(Opcode::pong, payload)); };
  };
  auto giveUp = [](WritePlan& plan) { plan.giveUpPong(); };
  const std::vector<Case> cases = {
      {"waiting, not placed yet",
       {{'a', 40000}},
       false,
       1000,
       {{2,
         [&](WritePlan& plan) {
           pong("p")(plan);
           giveUp(plan);
         }}},
       {"a 0-9 fin"}},
      {"placed behind the frame being written, none of it written",
       {{'a', 40000}},
       false,
       1000,
       {{2, pong("p")}, {3, giveUp}},
       {"a 0-9 fin"}},
      {"a newer pong replaces one placed but not begun",
       {{'a', 40000}},
       false,
       1000,
       {{2, pong("old")}, {3, pong("new")}},
       {"a 0-0", "pong new", "a 1-9 fin"}},
      {"begun: written whole", {{'a', 40000}}, true, 2, {{2, giveUp}}, {"pong p", "a 0-9 fin"}},
      {"the only thing in its batch", {}, true, 1000, {{1, giveUp}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer;
    for (const auto& [name, size] : c.messages) writer.queue(message(name, size));
    if (c.pongFirst) writer.plan.queuePong(controlFrame(Opcode::pong, "p"));
    writer.run(c.perWrite, [&](Writer& w, std::size_t write) {
      if (auto step = c.before.find(write); step != c.before.end()) step->second(w.plan);
    });
    EXPECT_EQ(transcript(writer.wire), c.expected);
    EXPECT_FALSE(writer.plan.pongUnsent());
    for (const auto& sender : writer.senders) EXPECT_TRUE(sender->done && sender->status);
  }
}

TEST(WritePlan, BatchesStayWithinTheirBound) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::size_t batches;
  };
  const std::vector<Case> cases = {
      {"two hundred small replies share one write", std::vector<std::size_t>(200, 1000), 1},
      {"small replies beyond a batch start the next", std::vector<std::size_t>(600, 1000), 3},
      {"a reply just above the copied size, many times", std::vector<std::size_t>(40, 17000), 3},
      {"large replies are written in slices", std::vector<std::size_t>(3, 1 << 20), 12},
      {"small ones after a large one", {1 << 20, 100, 100, 5000, 100}, 5},
      {"large ones between small ones", {100, 300000, 100, 300000, 20000, 100}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer;
    std::string names;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      names += static_cast<char>('0' + i % 75);
      writer.queue(message(names.back(), c.sizes[i]));
    }
    writer.run(1 << 30);
    EXPECT_EQ(writer.batches.size(), c.batches);
    for (std::size_t bytes : writer.batches) EXPECT_LE(bytes, quorvane::ws::maxBatchBytes);
    std::string payload;
    for (const auto& frame : quorvane::test::decodeClientFrames(writer.wire)) payload += frame.payload;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto& write = *writer.senders[i];
      EXPECT_TRUE(write.done && write.status) << "message " << i;
      EXPECT_EQ(std::string_view(payload).substr(at, c.sizes[i]), std::string(c.sizes[i], names[i]))
          << "message " << i << " out of order";
      at += c.sizes[i];
    }
    EXPECT_EQ(at, payload.size());
  }
}

TEST(WritePlan, AFailedWriteFinishesEverySenderWithTheError) {
  struct Case {
    std::string name;
    std::vector<std::pair<char, std::size_t>> messages;
    bool ownClose;
    std::size_t failAt;
    std::string written;  // the transcript's last line
    std::vector<std::string> statuses;
  };
  const std::string error = "write: broken pipe";
  const std::vector<Case> cases = {
      {"the first write", {{'a', 100}, {'b', 100}}, false, 1, "", {error, error}},
      {"inside a long message, others queued",
       {{'a', 600000}, {'b', 100}, {'c', 40000}},
       false,
       3,
       "a 64-127",
       {error, error, error}},
      {"with the client's close waiting (no pong between frames after it)",
       {{'a', 600000}, {'b', 100}},
       true,
       3,
       "a 0-127",
       {error, error, error}},
      {"after some messages went out",
       {{'a', 100}, {'b', 600000}, {'c', 100}},
       false,
       3,
       "b 64-127",
       {"ok", error, error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer;
    for (const auto& [name, size] : c.messages) writer.queue(message(name, size));
    if (c.ownClose) writer.ownClose();
    writer.plan.queuePong(controlFrame(Opcode::pong, "p"));
    // One batch per write: its slices are written whole.
    writer.run(
        1 << 30,
        [&](Writer& w, std::size_t write) {
          if (write == 2) w.plan.queuePong(controlFrame(Opcode::pong, "late"));
        },
        c.failAt);
    const auto lines = transcript(writer.wire);
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.written);
    EXPECT_EQ(writer.statuses(), c.statuses);
    EXPECT_EQ(writer.woken, c.statuses.size());
    EXPECT_TRUE(writer.plan.broken());
    EXPECT_EQ(writer.plan.brokenError(), error);
    EXPECT_FALSE(writer.plan.controlQueued());
    EXPECT_FALSE(writer.plan.startBatch());
  }
}

}  // namespace
