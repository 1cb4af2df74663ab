// quorvane-relay: a small tunnel service for local development, demos, tests and
// benchmarks. One io_context on the main thread runs everything.
#include <malloc.h>
#include <csignal>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/log.hpp"
#include "relay/front/http_front.hpp"
#include "relay/front/tls_server.hpp"
#include "relay/relay_state.hpp"
#include "relay/settings.hpp"
#include "relay/shutdown.hpp"

namespace asio = boost::asio;
using namespace quorvane;

int main(int argc, char** argv) {
  auto parsed = relay::parseSettings(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  relay::RelayState state(std::move(std::get<relay::Settings>(parsed)));
  const relay::Settings& settings = state.settings;
  if (!settings.tlsCertFile.empty()) {
    auto tls = relay::loadTls(settings.tlsCertFile, settings.tlsKeyFile);
    if (!tls) {
      printErr(tls.error() + "\n");
      return 2;
    }
    state.tls = std::move(*tls);
  }

  std::signal(SIGPIPE, SIG_IGN);
  // Bodies and messages come and go in sizes up to a gigabyte. Above 1 MiB each gets
  // pages of its own that go back to the system when it is freed; otherwise glibc
  // raises this threshold as big blocks are freed, and keeps later ones in its heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);

  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  const auto& listen = settings.listen;
  acceptor.open(listen.protocol(), error);
  if (!error) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(listen, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) logFatal("listen on " + settings.listenText + ": " + error.message());

  relay::watchSignals(state, io, signals, acceptor);
  asio::co_spawn(io, relay::acceptLoop(state, acceptor), asio::detached);
  std::string web = state.tls ? "https://" : "http://";
  std::string webSocket = state.tls ? "wss://" : "ws://";
  logLine("quorvane-relay listening on " + web + settings.listenText + " (clients connect at " + webSocket +
          settings.listenText + "/tunnel/<endpoint-id>)");
  if (settings.publicUrl)
    logLine("callers reach it at " + *settings.publicUrl + "/<endpoint-id>/... (the inspector at " +
            *settings.publicUrl + "/<endpoint-id>)");
  io.run();
  logLine("quorvane-relay stopped");
  return 0;
}
