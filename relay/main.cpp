// quorvane-relay: a small tunnel service for local development, demos, tests and
// benchmarks. One event loop per thread (--threads, one per core by default); the main
// thread runs the first, which also accepts connections and watches the signals.
#include <malloc.h>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <latch>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/byte_buffer.hpp"
#include "core/log.hpp"
#include "relay/front/http_front.hpp"
#include "relay/front/tls_server.hpp"
#include "relay/relay_state.hpp"
#include "relay/settings.hpp"
#include "relay/shutdown.hpp"
#include "relay/state/ingest_ids.hpp"

namespace asio = boost::asio;
using namespace quorvane;

namespace {

void listenOn(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& address, const std::string& text) {
  boost::system::error_code error;
  acceptor.open(address.protocol(), error);
  if (!error) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(address, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) logFatal("listen on " + text + ": " + error.message());
}

// Runs a loop until it has no work left. An exception that escapes a handler is logged,
// and the loop goes on with the rest.
void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& failure) {
      logLine(std::string("event loop: ") + failure.what());
    } catch (...) {
      logLine("event loop: unknown exception");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = relay::parseSettings(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  relay::RelayState state(std::move(std::get<relay::Settings>(parsed)));
  const relay::Settings& settings = state.settings;
  setLogStyle(settings.logStyle);
  if (!settings.tlsCertFile.empty()) {
    auto tls = relay::loadTls(settings.tlsCertFile, settings.tlsKeyFile);
    if (!tls) {
      printErr(tls.error() + "\n");
      return 2;
    }
    state.tls = std::move(*tls);
  }
  if (!settings.keyFile.empty()) {
    auto key = relay::loadRelayKey(settings.keyFile);
    if (!key) {
      printErr(key.error() + "\n");
      return 2;
    }
    state.ingestIds.key = std::move(*key);
  }

  std::signal(SIGPIPE, SIG_IGN);
  // Bodies and messages come and go in sizes up to a gigabyte. Above 4 MiB each gets
  // pages of its own that go back to the system when it is freed; otherwise glibc
  // raises this threshold as big blocks are freed, and keeps later ones in its heap.
  // Smaller ones are reused from the heap: fresh pages for every body of a megabyte
  // would cost 256 page faults, and zeroing, per copy. What the heap keeps after a burst
  // goes back with the memory return.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // A body is freed on whichever loop drops it last: the relay keeps no spare storage.
  ByteBuffer::keepSpareStorage(false);
  // Each loop's thread takes its malloc arena (64 MiB of address space, not of memory)
  // before the relay says it is listening, so that the address space does not grow
  // later with the first work of each.
  std::latch arenasTaken(static_cast<std::ptrdiff_t>(state.loops.size()));
  auto takeArena = [&arenasTaken] {
    void* volatile taken = std::malloc(64);  // volatile: the pair is not optimised away
    std::free(taken);
    arenasTaken.count_down();
  };
  asio::io_context& io = state.loops.front()->io;
  asio::signal_set signals(io, SIGINT, SIGTERM);

  relay::Listeners listeners{asio::ip::tcp::acceptor(io), asio::ip::tcp::acceptor(io)};
  listenOn(listeners[0], settings.listen, settings.listenText);
  listenOn(listeners[1], settings.ingestListen, settings.ingestListenText);

  // Each loop runs until shutdown has drained them all: work may be handed to a loop
  // that has none of its own at that moment.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& loop : state.loops) keepRunning.push_back(asio::make_work_guard(loop->io));
  relay::watchSignals(state, io, signals, listeners, [&keepRunning] { keepRunning.clear(); });
  asio::co_spawn(io, relay::acceptLoop(state, listeners[0], relay::Side::owner), asio::detached);
  asio::co_spawn(io, relay::acceptLoop(state, listeners[1], relay::Side::ingest), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < state.loops.size(); ++i)
    threads.emplace_back([&loop = *state.loops[i], &takeArena] {
      takeArena();
      runLoop(loop.io);
    });
  takeArena();
  arenasTaken.wait();
  std::string web = state.tls ? "https://" : "http://";
  std::string webSocket = state.tls ? "wss://" : "ws://";
  logLine("quorvane-relay listening on " + web + settings.listenText + " (clients connect at " + webSocket +
          settings.listenText + "/tunnel/<endpoint-id>; the inspector is " + web + settings.listenText +
          "/<endpoint-id>)");
  logLine("callers send to " + web + settings.ingestListenText + "/<ingest-id>/... (" +
          (state.ingestIds.key ? "ingest ids derived with the key in " + settings.keyFile
                               : std::string("ingest id = endpoint id: no --key-file")) +
          ")");
  if (settings.publicUrl) logLine("the inspector and the tunnels are public at " + *settings.publicUrl);
  if (settings.ingestPublicUrl) logLine("callers reach the ingest side at " + *settings.ingestPublicUrl);
  runLoop(io);
  for (auto& thread : threads) thread.join();
  logLine("quorvane-relay stopped");
  return 0;
}
