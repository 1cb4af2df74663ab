/*
 * Runs the tunnel load, and an idle variant, against a connected client. A writer coroutine and a
 * reader loop share one LoadState: the writer sleeps on a timer when enough requests are
 * outstanding, and the reader cancels that timer after each reply. The load ends in finishLoad,
 * called by the reader, the writer or the time limit, which takes the closing samples before the
 * client is asked to stop. The connection is then read to its end and the client reaped. The
 * shared flags have no lock, so the handlers must not run in parallel.
 */
#include "bench/driver/tunnel_run.hpp"

#include <csignal>

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/driver/client_process.hpp"
#include "bench/driver/frame_writer.hpp"
#include "bench/driver/proc_stats.hpp"
#include "bench/driver/service_side.hpp"
#include "bench/driver/syscall_count.hpp"
#include "bench/driver/watchdog.hpp"
#include "bench/driver/wire_json.hpp"

namespace quorvane::bench {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
// Errors come back as values instead of exceptions, so a cancelled timer wait simply resumes its
// coroutine.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto connectLimit = std::chrono::milliseconds(10'000);
constexpr auto closeLimit = std::chrono::milliseconds(5'000);
constexpr std::size_t replySlackBytes = 64 * 1024;

// One snapshot of CPU and memory. The CPU figures are running totals, so the load's share is the
// difference between two snapshots; a process that could not be sampled stays empty.
struct LoadSamples {
  std::optional<ProcessSample> client;
  std::optional<ProcessSample> server;
  double driverCpu = 0;
  double machineBusy = 0;
};

LoadSamples takeSamples(pid_t client, pid_t server) {
  return {sampleProcess(client), sampleProcess(server), ownCpuSeconds(), machineBusySeconds()};
}

// The scenario, body and setup are held by reference and must outlive the state. Member order
// matters: `peer` comes before `reader`, which is built on its socket, and `closeGuard` comes
// after it, so the guard is destroyed before the socket it points to.
struct LoadState {
  LoadState(asio::any_io_executor executor, const Scenario& s, const Payload& body, const BenchSetup& setup,
            TunnelPeer connected)
      : executor(executor),
        s(s),
        body(body),
        setup(setup),
        peer(std::move(connected)),
        // Room for an echoed body and its JSON at once: grown by doubling instead, the
        // storage would copy a large first reply many times over.
        reader(*peer.socket, body.escaped.size() + replySlackBytes),
        expected(expectedRawBody(s, body)),
        tally(s.requests),
        slotFreed(executor),
        writerFinished(executor) {}

  asio::any_io_executor executor;
  const Scenario& s;
  const Payload& body;
  const BenchSetup& setup;
  TunnelPeer peer;
  ReplyReader reader;
  ExpectedRawBody expected;
  ReplyTally tally;
  asio::steady_timer slotFreed;       // wakes the writer when a reply frees a slot
  asio::steady_timer writerFinished;  // wakes the run when the writer is done
  bool writerDone = false;
  bool writing = false;  // a request message is partly written
  bool loadDone = false;
  bool clientAsked = false;
  std::string failure;
  Clock::time_point started, ended;
  LoadSamples atStart, atEnd;
  std::optional<Watchdog> closeGuard;
  std::optional<SyscallTrace> trace;
  SyscallCounts syscalls;
};

// Closes the socket if the client has not ended the connection within the limit.
void guardClose(LoadState& state) {
  asio::ip::tcp::socket* socket = state.peer.socket.get();
  // Closing the socket makes the pending read fail, which lets readReplies return even if the
  // client hangs.
  state.closeGuard.emplace(state.executor, closeLimit, [socket] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
}

// Besides the requests, the reader writes on the socket to answer a ping (the client
// sends none) or the client's close. The client's close is therefore asked for only
// when no request is partly written, and no request follows it.
void askClientToClose(LoadState& state) {
  // Both finishLoad and the writer's completion handler may get here; only the first call sends
  // the signal.
  if (state.clientAsked) return;
  state.clientAsked = true;
  signalClient(state.peer.clientPid, SIGINT);
  guardClose(state);
}

// The load is over (every reply in, a failure, or the time limit): take the figures
// before anything else happens, then ask the client to disconnect.
void finishLoad(LoadState& state, std::string failure) {
  // The first caller fixes the end time, the samples and the failure. After a complete load the
  // reader calls again when the client's close ends the connection, and its "before the last
  // reply" text is discarded here.
  if (state.loadDone) return;
  state.loadDone = true;
  state.ended = Clock::now();
  // Sampled before the trace is stopped, because that waits for strace to exit and would add to
  // the figures.
  state.atEnd = takeSamples(state.peer.clientPid, state.setup.server.pid);
  // A failure noted earlier, such as a trace that did not start, is kept over the new one.
  if (state.failure.empty()) state.failure = std::move(failure);
  if (state.trace) {
    std::string error;
    if (auto counts = stopSyscallTrace(*state.trace, error))
      state.syscalls = std::move(*counts);
    else if (state.failure.empty())
      state.failure = error;
    state.trace.reset();
  }
  // Wakes a writer waiting for a slot; it then sees `loadDone` and leaves its loop.
  state.slotFreed.cancel();
  // With a message half written, only the time limit on the close is set here; the writer's
  // completion handler asks the client later.
  if (state.writing)
    guardClose(state);  // a client that stopped reading never lets the write finish
  else
    askClientToClose(state);
}

// Stops at the first message boundary after the load is over.
asio::awaitable<void> writeRequests(std::shared_ptr<LoadState> state) {
  auto& tally = state->tally;
  FrameWriter writer(*state->peer.socket, state->s.serviceFrameBytes);
  for (std::size_t next = 0; next < state->s.requests && !state->loadDone;) {
    if (tally.outstanding() >= state->s.inFlight) {
      // The expiry is never reached in practice, so the wait ends by cancellation. A wake-up does
      // not promise a free slot, hence the `continue` back to the test.
      state->slotFreed.expires_at(Clock::time_point::max());
      co_await state->slotFreed.async_wait(asTuple);
      continue;
    }
    EncodedRequest message = tunnelRequest(state->s, state->body, next);
    auto pieces = message.pieces();
    // Marked as sent before the write, since the reply can be read while the write is still
    // suspended and an index not yet sent would be refused.
    tally.sent(next);
    state->writing = true;
    boost::system::error_code failed = co_await writer.writeText(pieces);
    state->writing = false;
    if (failed) {
      finishLoad(*state, "request write failed: " + failed.message());
      co_return;
    }
    ++next;
  }
}

// The whole id must be a decimal index that was already sent: "12" gives 12, while "12x", an empty
// id or an unsent index gives nothing.
std::optional<std::size_t> requestIndex(const std::string& id, const ReplyTally& tally) {
  std::size_t index = 0;
  auto parsed = std::from_chars(id.data(), id.data() + id.size(), index);
  if (parsed.ec != std::errc() || parsed.ptr != id.data() + id.size() || id.empty() || !tally.wasSent(index))
    return std::nullopt;
  return index;
}

void checkReply(LoadState& state, std::string_view message) {
  std::string error;
  auto reply = parseReply(message, error, &state.expected);
  if (!reply) {
    // Unreadable or unmatched messages are tallied as unknown and free no particular request, as
    // there is no index to credit.
    state.tally.unknown("unreadable reply: " + error);
    return;
  }
  if (reply->type != "response") {
    state.tally.unknown("message of type \"" + reply->type + "\"");
    return;
  }
  auto index = requestIndex(reply->requestId, state.tally);
  if (!index) {
    state.tally.unknown("reply for unknown request \"" + reply->requestId + "\"");
    return;
  }
  std::size_t expectedBytes = state.s.answer == AnswerKind::echo || state.s.answer == AnswerKind::large
                                  ? state.body.text.size()
                                  : smallAnswer.size();
  std::size_t bodyBytes = 0;
  std::string wrong;
  // The checks go from cheap to costly: if the parser already matched the fixed part, only the
  // prefix is compared, otherwise the escaped text is. The body is decoded only when that fails,
  // so an answer that is merely escaped differently can still pass.
  if (!reply->rawBody) {
    wrong = "no body";
  } else if (reply->bodyAsExpected ? variablePrefixMatches(state.s, *index, *reply->rawBody)
                                   : escapedAnswerMatches(state.s, state.body, *index, *reply->rawBody)) {
    bodyBytes = expectedBytes;
  } else if (auto decoded = decodeString(*reply->rawBody); !decoded) {
    wrong = "body with a bad escape";
  } else {
    bodyBytes = decoded->size();
    if (!answerMatches(state.s, state.body, *index, *decoded))
      wrong = "body of " + std::to_string(decoded->size()) + " bytes differs (" + std::to_string(expectedBytes) +
              " expected), starting \"" + decoded->substr(0, 40) + "\"";
  }
  // A missing status also compares unequal to 200. A bad status replaces any complaint about the
  // body, because the body's first 120 characters then tell more.
  if (reply->status != 200)
    wrong = "status " + (reply->status ? std::to_string(*reply->status) : std::string("missing")) +
            (reply->rawBody ? ", body \"" + std::string(reply->rawBody->substr(0, 120)) + "\"" : "");
  if (!wrong.empty()) wrong = "request " + reply->requestId + ": " + wrong;
  state.tally.answered(*index, wrong.empty(), bodyBytes, wrong);
}

// Reading goes on after the last reply, so that the client's close is read and answered; the loop
// ends only when the connection does.
asio::awaitable<void> readReplies(LoadState& state) {
  for (;;) {
    ReplyReader::Read read = co_await state.reader.next();
    if (!read.ended.empty()) {
      finishLoad(state, "tunnel read failed before the last reply: " + read.ended);
      co_return;
    }
    checkReply(state, read.message);
    state.slotFreed.cancel();
    if (state.tally.complete()) finishLoad(state, "");
  }
}

// Counts each request as lost, so a client that never connected also shows in the fault total.
RunResult notStarted(const Scenario& s, std::string failure) {
  RunResult result;
  result.failure = std::move(failure);
  result.requests = s.requests;
  result.lost = s.requests;
  return result;
}

}  // namespace

asio::awaitable<RunResult> runTunnel(const Scenario& s, const Payload& body, const BenchSetup& setup) {
  auto executor = co_await asio::this_coro::executor;
  TunnelPeer peer = co_await connectClient(setup, connectLimit);
  if (!peer.socket) co_return notStarted(s, peer.error);

  // The writer coroutine, its completion handler and the time limit's action each hold a
  // reference, so the state lasts until the last of them is gone.
  auto state = std::make_shared<LoadState>(executor, s, body, setup, std::move(peer));
  if (setup.countSyscalls) {
    std::string error;
    state->trace = startSyscallTrace(state->peer.clientPid, error);
    // The load still runs without a trace, but the run is reported with this failure.
    if (!state->trace) state->failure = error;
  }
  // Taken after strace has been started, so the wait for it is not charged to the load.
  state->atStart = takeSamples(state->peer.clientPid, setup.server.pid);
  state->started = Clock::now();
  Watchdog limitGuard(executor, s.limit, [state] {
    finishLoad(*state, "time limit of " + std::to_string(state->s.limit.count()) + " s reached");
  });
  asio::co_spawn(executor, writeRequests(state), [state](std::exception_ptr) {
    // An exception can leave the writer with this flag still set. If the load ended during a
    // write, the client is asked to close here, now that no more requests will follow.
    state->writing = false;
    if (state->loadDone) askClientToClose(*state);
    state->writerDone = true;
    state->writerFinished.cancel();
  });
  co_await readReplies(*state);
  limitGuard.cancel();

  // The connection is over; a write still pending fails now.
  boost::system::error_code ignored;
  state->peer.socket->close(ignored);
  // The writer has often finished already, and then there is nothing to wait for. Otherwise its
  // completion handler sets the flag before cancelling the timer, so the loop ends on the next
  // test.
  while (!state->writerDone) {
    state->writerFinished.expires_at(Clock::time_point::max());
    co_await state->writerFinished.async_wait(asTuple);
  }
  state->closeGuard.reset();

  RunResult result;
  result.mode = RunMode::tunnel;
  result.failure = state->failure;
  result.clientSyscalls = std::move(state->syscalls);
  result.clientEnd = co_await reapClient(state->peer.clientPid, closeLimit);
  state->tally.fill(result);
  // `ended` is set by now, because readReplies returns only after calling finishLoad.
  result.seconds = std::chrono::duration<double>(state->ended - state->started).count();
  const auto& start = state->atStart;
  const auto& end = state->atEnd;
  // Without both samples the client's figures stay unset, which keeps the run out of the CPU and
  // memory targets.
  if (start.client && end.client) {
    result.clientCpuSeconds = end.client->cpuSeconds - start.client->cpuSeconds;
    result.clientPeakRssMiB = end.client->peakRssMiB;
    result.clientRssMiB = end.client->rssMiB;
  }
  if (start.server && end.server) result.serverCpuSeconds = end.server->cpuSeconds - start.server->cpuSeconds;
  result.driverCpuSeconds = end.driverCpu - start.driverCpu;
  // What the rest of the machine used: 10 busy seconds less 3 for the driver, 2 for the server and
  // 4 for the client leaves 1. The samples are not taken at one instant, so a small negative
  // result is raised to 0.
  result.otherCpuSeconds = std::max(0.0, end.machineBusy - start.machineBusy - result.driverCpuSeconds -
                                             result.serverCpuSeconds - result.clientCpuSeconds.value_or(0));
  co_return result;
}

asio::awaitable<RunResult> runIdle(const Scenario& s, const BenchSetup& setup) {
  auto executor = co_await asio::this_coro::executor;
  TunnelPeer peer = co_await connectClient(setup, connectLimit);
  if (!peer.socket) co_return notStarted(s, peer.error);

  asio::steady_timer wait(executor, s.idleWait);
  co_await wait.async_wait(asTuple);
  RunResult result;
  result.mode = RunMode::tunnel;
  result.seconds = std::chrono::duration<double>(s.idleWait).count();
  if (auto sample = sampleProcess(peer.clientPid)) {
    // There is no opening sample here, so this is the client's CPU time since it started,
    // connecting included.
    result.clientCpuSeconds = sample->cpuSeconds;
    result.clientPeakRssMiB = sample->peakRssMiB;
    result.clientRssMiB = sample->rssMiB;
  } else {
    result.failure = "the client's memory could not be read";
  }
  // The signal comes first, then the read that answers the client's close, and the process is
  // reaped last.
  signalClient(peer.clientPid, SIGINT);
  ReplyReader reader(*peer.socket, 0);
  co_await readUntilClosed(*peer.socket, reader, closeLimit);
  result.clientEnd = co_await reapClient(peer.clientPid, closeLimit);
  co_return result;
}

}  // namespace quorvane::bench
