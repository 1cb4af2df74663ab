#include "relay/settings.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/log.hpp"
#include "relay/front/public_url.hpp"

namespace quorvane::relay {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view usage =
    "Usage: quorvane-relay [flags]\n"
    "\n"
    "A small tunnel service for local development, demos and tests: clients connect\n"
    "at ws://ADDR/tunnel/<endpoint-id>, HTTP requests to http://ADDR/<endpoint-id>/...\n"
    "reach them, and http://ADDR/<endpoint-id> is the endpoint's inspector: its\n"
    "recent exchanges in full, live, with replay (JSON API under /_relay/api/).\n"
    "With --tls-cert and --tls-key the same port serves https and wss instead.\n"
    "\n"
    "Flags:\n"
    "  --listen ADDR:PORT\n"
    "    \taddress to listen on, e.g. 127.0.0.1:8080 or [::1]:8080 (default 127.0.0.1:8080)\n"
    "  --reply-timeout SECONDS\n"
    "    \thow long a caller waits for the client's response before a 504 (default 60)\n"
    "  --ping-interval SECONDS\n"
    "    \thow often each client is sent {\"type\":\"ping\"} (default 30)\n"
    "  --header-timeout SECONDS\n"
    "    \thow long a caller may take to send a request head once begun (default 30)\n"
    "  --stall-timeout SECONDS\n"
    "    \thow long a client may take none of a message before it is disconnected (default 30)\n"
    "  --memory-limit MIB\n"
    "    \tbodies and tunnel messages in flight, all endpoints together; 503 beyond (default 1024)\n"
    "  --body-limit MIB\n"
    "    \tthe largest request body a caller may send; 413 beyond (default 1024)\n"
    "  --message-limit MIB\n"
    "    \tthe largest message a client may send; its caller gets 502 beyond (default 1024)\n"
    "  --queue-limit MIB\n"
    "    \tmessages waiting to be written to one client; 503 beyond (default 256)\n"
    "  --header-memory MIB\n"
    "    \trequest heads being read, all connections together; 503 beyond (default 64)\n"
    "  --history-per-endpoint KIB\n"
    "    \tthe inspector's history of one endpoint, bodies included (default 65536)\n"
    "  --history-total MIB\n"
    "    \tthe inspector's history of all endpoints together (default 256)\n"
    "  --public-url URL\n"
    "    \tthe scheme, host and port callers use, for the URLs the inspector shows,\n"
    "    \te.g. https://tunnel.example.test (default: the caller's Host, over http)\n"
    "  --list-endpoints yes|no\n"
    "    \twhether GET / lists the connected endpoints (default: yes when listening on\n"
    "    \ta loopback address, no otherwise)\n"
    "  --tls-cert FILE\n"
    "    \tthe certificate chain (PEM) to serve https and wss with; needs --tls-key\n"
    "  --tls-key FILE\n"
    "    \tthe private key (PEM, without a passphrase) of that certificate\n";

struct DurationFlag {
  std::string_view name;
  std::chrono::milliseconds Settings::*field;
};

struct SizeFlag {
  std::string_view name;
  std::uint64_t Settings::*field;  // in MiB on the command line
};

constexpr DurationFlag durationFlags[] = {
    {"-reply-timeout", &Settings::replyTimeout},
    {"-ping-interval", &Settings::pingInterval},
    {"-header-timeout", &Settings::headerTimeout},
    {"-stall-timeout", &Settings::stallTimeout},
};

constexpr SizeFlag sizeFlags[] = {
    {"-memory-limit", &Settings::memoryLimit},   {"-body-limit", &Settings::bodyLimit},
    {"-message-limit", &Settings::messageLimit}, {"-queue-limit", &Settings::queueLimit},
    {"-header-memory", &Settings::headerMemory},
};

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

// A positive size in `unit`s; fractions are allowed so that tests can use small bounds.
std::optional<std::uint64_t> parseSize(const std::string& text, std::uint64_t unit) {
  char* end = nullptr;
  double count = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(count) || count <= 0 || count > 1 << 30) return {};
  auto bytes = static_cast<std::uint64_t>(std::ceil(count * static_cast<double>(unit)));
  return bytes;
}

int fail(std::string_view message) {
  printErr(std::string(message) + "\n\n");
  printErr(usage);
  return 2;
}

}  // namespace

std::variant<Settings, int> parseSettings(const std::vector<std::string>& args) {
  Settings result;
  std::optional<bool> listing;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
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
    const DurationFlag* duration = nullptr;
    for (const auto& flag : durationFlags)
      if (flag.name == name) duration = &flag;
    const SizeFlag* size = nullptr;
    for (const auto& flag : sizeFlags)
      if (flag.name == name) size = &flag;
    bool history = name == "-history-per-endpoint" || name == "-history-total";
    bool tlsFile = name == "-tls-cert" || name == "-tls-key";
    if (name != "-listen" && name != "-list-endpoints" && name != "-public-url" && !duration && !size && !history &&
        !tlsFile)
      return fail("unknown argument: " + argument);
    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: " + argument);
      value = args[++i];
    }
    if (name == "-listen") {
      auto endpoint = parseListen(*value);
      if (!endpoint)
        return fail("invalid listen address \"" + *value + "\": want ADDR:PORT, e.g. 127.0.0.1:8080 or [::1]:8080");
      result.listen = *endpoint;
      result.listenText = *value;
    } else if (name == "-public-url") {
      auto origin = parsePublicUrl(*value);
      if (!origin) return fail(origin.error());
      result.publicUrl = *origin;
    } else if (name == "-list-endpoints") {
      if (*value != "yes" && *value != "no")
        return fail("invalid value \"" + *value + "\" for " + name + ": want yes or no");
      listing = *value == "yes";
    } else if (tlsFile) {
      if (value->empty()) return fail("invalid value \"\" for " + name + ": want a file name");
      (name == "-tls-cert" ? result.tlsCertFile : result.tlsKeyFile) = *value;
    } else if (duration) {
      auto parsed = parseSeconds(*value);
      if (!parsed) return fail("invalid value \"" + *value + "\" for " + name + ": want a positive number of seconds");
      result.*(duration->field) = *parsed;
    } else {
      std::uint64_t unit = name == "-history-per-endpoint" ? 1024 : mebibyte;
      auto parsed = parseSize(*value, unit);
      if (!parsed) return fail("invalid value \"" + *value + "\" for " + name + ": want a positive size");
      if (size) result.*(size->field) = *parsed;
      if (name == "-history-per-endpoint") result.history.bytesPerEndpoint = *parsed;
      if (name == "-history-total") result.history.bytesTotal = *parsed;
    }
  }
  if (result.tlsCertFile.empty() != result.tlsKeyFile.empty())
    return fail(result.tlsCertFile.empty() ? "--tls-key needs --tls-cert" : "--tls-cert needs --tls-key");
  // On a shared address the ids are all that keeps one user's endpoint from another.
  result.listEndpoints = listing.value_or(result.listen.address().is_loopback());
  return result;
}

}  // namespace quorvane::relay
