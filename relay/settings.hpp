#pragma once
// The relay's command line: where to listen and its two timing knobs.
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace quorvane::relay {

struct settings {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address_v4("127.0.0.1"), 8080};
  std::string listenText = "127.0.0.1:8080";
  // How long an HTTP caller waits for its client's response before getting 504.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(60);
  // How often every client gets {"type":"ping"}.
  std::chrono::milliseconds pingInterval = std::chrono::seconds(30);
};

// Parses the arguments after the program name. Returns the settings, or the exit
// status to end with after the usage text or an error has been printed (0 for help,
// 2 for a bad argument).
std::variant<settings, int> parseSettings(const std::vector<std::string>& args);

}  // namespace quorvane::relay
