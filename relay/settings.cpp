#include "relay/settings.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "cli/log.hpp"

namespace quorvane::relay {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view usage =
    "Usage: quorvane-relay [flags]\n"
    "\n"
    "A small tunnel service for local development, demos and tests: clients connect\n"
    "at ws://ADDR/tunnel/<endpoint-id>, HTTP requests to http://ADDR/<endpoint-id>/...\n"
    "reach them, and http://ADDR/<endpoint-id> lists the endpoint's recent requests.\n"
    "\n"
    "Flags:\n"
    "  --listen ADDR:PORT\n"
    "    \taddress to listen on, e.g. 127.0.0.1:8080 or [::1]:8080 (default 127.0.0.1:8080)\n"
    "  --reply-timeout SECONDS\n"
    "    \thow long a caller waits for the client's response before a 504 (default 60)\n"
    "  --ping-interval SECONDS\n"
    "    \thow often each client is sent {\"type\":\"ping\"} (default 30)\n";

std::optional<ip::tcp::endpoint> parseListen(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return {};
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned number = 0;
  auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (problem != std::errc{} || end != port.data() + port.size() || number > 65535) return {};
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code error;
  auto address = ip::make_address(std::string(host), error);
  if (error) return {};
  return ip::tcp::endpoint(address, static_cast<unsigned short>(number));
}

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  // Fractions are allowed so that tests can use short limits.
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) return {};
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

int fail(std::string_view message) {
  printErr(std::string(message) + "\n\n");
  printErr(usage);
  return 2;
}

}  // namespace

std::variant<settings, int> parseSettings(const std::vector<std::string>& args) {
  settings result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string argument = args[i];
    if (argument == "-h" || argument == "-help" || argument == "--help") {
      printErr(usage);
      return 0;
    }
    std::string name = argument;
    std::optional<std::string> value;
    if (auto equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    if (name.starts_with("--")) name.erase(0, 1);
    if (name != "-listen" && name != "-reply-timeout" && name != "-ping-interval") {
      return fail("unknown argument: " + argument);
    }
    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: " + argument);
      value = args[++i];
    }
    if (name == "-listen") {
      auto endpoint = parseListen(*value);
      if (!endpoint) return fail("invalid listen address \"" + *value + "\": want ADDR:PORT, e.g. 127.0.0.1:8080 or [::1]:8080");
      result.listen = *endpoint;
      result.listenText = *value;
    } else {
      auto duration = parseSeconds(*value);
      if (!duration) return fail("invalid value \"" + *value + "\" for " + name + ": want a positive number of seconds");
      (name == "-reply-timeout" ? result.replyTimeout : result.pingInterval) = *duration;
    }
  }
  return result;
}

}  // namespace quorvane::relay
