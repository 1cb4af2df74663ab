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

}  // namespace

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
  if (!settings.keyFile.empty()) {
    auto key = relay::loadRelayKey(settings.keyFile);
    if (!key) {
      printErr(key.error() + "\n");
      return 2;
    }
    state.ingestIds.key = std::move(*key);
  }

  std::signal(SIGPIPE, SIG_IGN);
  // Bodies and messages come and go in sizes up to a gigabyte. Above 1 MiB each gets
  // pages of its own that go back to the system when it is freed; otherwise glibc
  // raises this threshold as big blocks are freed, and keeps later ones in its heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);

  relay::Listeners listeners{asio::ip::tcp::acceptor(io), asio::ip::tcp::acceptor(io)};
  listenOn(listeners[0], settings.listen, settings.listenText);
  listenOn(listeners[1], settings.ingestListen, settings.ingestListenText);

  relay::watchSignals(state, io, signals, listeners);
  asio::co_spawn(io, relay::acceptLoop(state, listeners[0], relay::Side::owner), asio::detached);
  asio::co_spawn(io, relay::acceptLoop(state, listeners[1], relay::Side::ingest), asio::detached);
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
  io.run();
  logLine("quorvane-relay stopped");
  return 0;
}
