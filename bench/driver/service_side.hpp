#pragma once
// The tunnel service's side of one client run: the listening port, the client's
// start and upgrade, and the orderly end (SIGINT, the client's close answered).
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/driver/bench_setup.hpp"
#include "bench/driver/reply_reader.hpp"

namespace quorvane::bench {

struct TunnelPeer {
  pid_t clientPid = -1;
  // The upgraded connection: the service writes and reads its frames itself.
  std::unique_ptr<boost::asio::ip::tcp::socket> socket;
  std::string error;  // set when there is no connected client
};

// Listens on 127.0.0.1, starts the client against that port, and accepts its upgrade
// at /tunnel/<id>, all within `limit`. A client that started but failed to connect
// is reaped here.
boost::asio::awaitable<TunnelPeer> connectClient(const BenchSetup& setup, std::chrono::milliseconds limit);

// Reads until the connection ends; the client's close is answered on the way. The
// socket is closed after `limit` if the client never closes.
boost::asio::awaitable<void> readUntilClosed(boost::asio::ip::tcp::socket& socket, ReplyReader& reader,
                                             std::chrono::milliseconds limit);

}  // namespace quorvane::bench
