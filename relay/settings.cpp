#include "relay/settings.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/host_port.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "relay/front/public_url.hpp"

namespace quorvane::relay {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view usage =
    "Usage: quorvane-relay [flags]\n"
    "\n"
    "A small tunnel service: clients connect at ws://ADDR/tunnel/<endpoint-id>, and\n"
    "http://ADDR/<endpoint-id> is the endpoint's inspector: its recent exchanges in\n"
    "full, live, with replay (JSON API under /_relay/api/). Callers send requests to\n"
    "http://INGEST/<ingest-id>/..., which reach the client; the inspector shows the\n"
    "ingest id (derived from the endpoint id with the relay key, or the id itself\n"
    "without one). With --tls-cert and --tls-key both ports serve https and wss.\n"
    "\n"
    "Flags:\n"
    "  --listen ADDR:PORT\n"
    "    \tthe owner's address (inspector and tunnels), e.g. 127.0.0.1:8080 or [::1]:8080\n"
    "    \t(default 127.0.0.1:8080)\n"
    "  --ingest-listen ADDR:PORT\n"
    "    \tthe callers' address (forwarded requests only) (default: the --listen address\n"
    "    \twith the next port)\n"
    "  --key-file FILE\n"
    "    \tthe relay key (32 random bytes or more, readable by its owner only) that ingest\n"
    "    \tids are derived from; make one with: (umask 077; head -c 32 /dev/urandom > FILE)\n"
    "    \tneeded when the relay is exposed (a public URL, or not on loopback)\n"
    "  --plain-ids yes|no\n"
    "    \ton an exposed relay without --key-file, use endpoint ids as ingest ids: whoever\n"
    "    \tsends to an endpoint can then inspect it and take it over (default no)\n"
    "  --threads N\n"
    "    \tthe event loops the relay runs, one thread each (default: one per core)\n"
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
    "  --redirects manual|follow\n"
    "    \tmanual: a caller gets the local server's redirects as they are, where its client\n"
    "    \tcan pass them on; follow: the client follows them (default manual)\n"
    "  --public-url URL\n"
    "    \tthe scheme, host and port owners and clients use for the --listen side,\n"
    "    \te.g. https://relay.example.test (default: the caller's Host, over http)\n"
    "  --ingest-public-url URL\n"
    "    \tthe scheme, host and port callers use for the ingest side, for the URLs the\n"
    "    \tinspector shows, e.g. https://hooks.example.test (default: the inspector's\n"
    "    \thost with the ingest port)\n"
    "  --list-endpoints yes|no\n"
    "    \twhether GET / lists the connected endpoints (default: yes unless exposed)\n"
    "  --tls-cert FILE\n"
    "    \tthe certificate chain (PEM) to serve https and wss with; needs --tls-key\n"
    "  --tls-key FILE\n"
    "    \tthe private key (PEM, without a passphrase) of that certificate\n"
    "  --log-format text|json\n"
    "    \tlog lines as text or as one JSON object each, stamped in UTC (default text)\n"
    "  --trusted-proxy ADDRESS[,ADDRESS...]\n"
    "    \tfront proxies (IP addresses or CIDR ranges) whose X-Forwarded-For names the\n"
    "    \tcaller in the log, e.g. 127.0.0.1,10.0.0.0/8,::1 (default none)\n";

// The settings as the arguments fill them in, and what can only be settled after the
// last one.
struct Parsing {
  Settings settings;
  std::optional<bool> listing;
  bool ingestListenGiven = false;
};

// Reads one flag's value into `parsing`; fails with the line to print.
using ValueReader = Status (*)(Parsing& parsing, std::string_view name, const std::string& value);

struct Flag {
  std::string_view name;  // with one dash, whatever the command line had
  ValueReader read;
};

std::string invalidValue(std::string_view name, const std::string& value, std::string_view want) {
  return "invalid value \"" + value + "\" for " + std::string(name) + ": " + std::string(want);
}

Result<ip::tcp::endpoint> parseListen(std::string_view text) {
  const Error invalid{"invalid listen address \"" + std::string(text) +
                      "\": want ADDR:PORT, e.g. 127.0.0.1:8080 or [::1]:8080"};
  Result<HostPort> split = splitHostPort(text);
  if (!split || !split->hasPort) return invalid;
  Result<std::uint16_t> port = parsePort(split->port);
  if (!port) return invalid;
  const std::string host = split->host == "localhost" ? "127.0.0.1" : std::string(split->host);
  boost::system::error_code error;
  auto address = ip::make_address(host, error);
  if (error) return invalid;
  return ip::tcp::endpoint(address, *port);
}

// Fractions are allowed so that tests can use short limits.
Result<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // An empty text has to be refused by itself: strtod then leaves end on the terminator, which
  // looks like a complete parse. Anything after the number, as in 5s, leaves end short of it, and
  // isfinite turns away nan and inf.
  if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
    return Error{"want a positive number of seconds"};
  // Rounding up keeps a tiny value from becoming a zero duration: 0.0001 seconds gives 1 ms, 1.5
  // gives 1500.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// A positive size in `unit`s; fractions are allowed so that tests can use small bounds.
Result<std::uint64_t> parseSize(const std::string& text, std::uint64_t unit) {
  char* end = nullptr;
  double count = std::strtod(text.c_str(), &end);
  // The upper bound keeps the product below exact in a double and well inside 64 bits: 2^30 units
  // of one mebibyte are 2^50 bytes.
  if (text.empty() || *end != '\0' || !std::isfinite(count) || count <= 0 || count > 1 << 30)
    return Error{"want a positive size"};
  // 0.5 with a unit of 1024 gives 512, and a fraction of a byte counts as a whole one, so the
  // result is at least 1.
  return static_cast<std::uint64_t>(std::ceil(count * static_cast<double>(unit)));
}

Status readListen(Parsing& parsing, std::string_view, const std::string& value) {
  Result<ip::tcp::endpoint> endpoint = parseListen(value);
  if (!endpoint) return Error{endpoint.error()};
  parsing.settings.listen = *endpoint;
  parsing.settings.listenText = value;
  return {};
}

Status readIngestListen(Parsing& parsing, std::string_view, const std::string& value) {
  Result<ip::tcp::endpoint> endpoint = parseListen(value);
  if (!endpoint) return Error{endpoint.error()};
  parsing.settings.ingestListen = *endpoint;
  parsing.settings.ingestListenText = value;
  parsing.ingestListenGiven = true;
  return {};
}

template <std::optional<std::string> Settings::*field>
Status readPublicUrl(Parsing& parsing, std::string_view, const std::string& value) {
  Result<std::string> origin = parsePublicUrl(value);
  if (!origin) return Error{origin.error()};
  parsing.settings.*field = *origin;
  return {};
}

Result<bool> parseYesNo(std::string_view name, const std::string& value) {
  if (value != "yes" && value != "no") return Error{invalidValue(name, value, "want yes or no")};
  return value == "yes";
}

Status readListing(Parsing& parsing, std::string_view name, const std::string& value) {
  Result<bool> yes = parseYesNo(name, value);
  if (!yes) return Error{yes.error()};
  parsing.listing = *yes;
  return {};
}

Status readRedirects(Parsing& parsing, std::string_view name, const std::string& value) {
  if (value != "manual" && value != "follow") return Error{invalidValue(name, value, "want manual or follow")};
  parsing.settings.passRedirects = value == "manual";
  return {};
}

Status readPlainIds(Parsing& parsing, std::string_view name, const std::string& value) {
  Result<bool> yes = parseYesNo(name, value);
  if (!yes) return Error{yes.error()};
  parsing.settings.plainIds = *yes;
  return {};
}

Status readLogFormat(Parsing& parsing, std::string_view name, const std::string& value) {
  if (value != "text" && value != "json") return Error{invalidValue(name, value, "want text or json")};
  parsing.settings.logStyle = value == "json" ? LogStyle::utcJson : LogStyle::utcText;
  return {};
}

// Given more than once, the lists add up.
Status readTrustedProxies(Parsing& parsing, std::string_view name, const std::string& value) {
  Result<std::vector<AddressRange>> ranges = parseAddressRanges(value);
  if (!ranges)
    return Error{invalidValue(name, value,
                              ranges.error() + "; want IP addresses or CIDR ranges separated by commas, e.g. "
                                               "127.0.0.1,10.0.0.0/8,::1")};
  auto& trusted = parsing.settings.trustedProxies;
  trusted.insert(trusted.end(), ranges->begin(), ranges->end());
  return {};
}

// The parsers for one kind of value each, filling the field they are given.

template <std::string Settings::*field>
Status readFileName(Parsing& parsing, std::string_view name, const std::string& value) {
  // finish takes an empty name to mean that the flag was not given, so an explicit empty one must
  // fail here.
  if (value.empty()) return Error{invalidValue(name, value, "want a file name")};
  parsing.settings.*field = value;
  return {};
}

// The member pointer is a template argument, so each field gets a plain function that fits
// ValueReader and the table needs no captured state.
template <std::chrono::milliseconds Settings::*field>
Status readSeconds(Parsing& parsing, std::string_view name, const std::string& value) {
  Result<std::chrono::milliseconds> duration = parseSeconds(value);
  if (!duration) return Error{invalidValue(name, value, duration.error())};
  parsing.settings.*field = *duration;
  return {};
}

// Takes a reference because the history limits sit inside a nested struct, out of reach of a
// pointer to a member of Settings; Size lets it fill their std::size_t as well as the
// std::uint64_t fields.
template <class Size>
Status readSize(Size& into, std::uint64_t unit, std::string_view name, const std::string& value) {
  Result<std::uint64_t> size = parseSize(value, unit);
  if (!size) return Error{invalidValue(name, value, size.error())};
  into = static_cast<Size>(*size);
  return {};
}

template <std::uint64_t Settings::*field>
Status readMebibytes(Parsing& parsing, std::string_view name, const std::string& value) {
  return readSize(parsing.settings.*field, mebibyte, name, value);
}

Status readThreads(Parsing& parsing, std::string_view name, const std::string& value) {
  char* end = nullptr;
  unsigned long count = std::strtoul(value.c_str(), &end, 10);
  bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || *end != '\0' || count < 1 || count > threadsMaximum)
    return Error{invalidValue(name, value, "want a whole number from 1 to " + std::to_string(threadsMaximum))};
  parsing.settings.threads = static_cast<unsigned>(count);
  return {};
}

Status readHistoryPerEndpoint(Parsing& parsing, std::string_view name, const std::string& value) {
  return readSize(parsing.settings.history.bytesPerEndpoint, 1024, name, value);
}

Status readHistoryTotal(Parsing& parsing, std::string_view name, const std::string& value) {
  return readSize(parsing.settings.history.bytesTotal, mebibyte, name, value);
}

constexpr Flag flags[] = {
    {"-listen", readListen},
    {"-ingest-listen", readIngestListen},
    {"-key-file", readFileName<&Settings::keyFile>},
    {"-plain-ids", readPlainIds},
    {"-public-url", readPublicUrl<&Settings::publicUrl>},
    {"-ingest-public-url", readPublicUrl<&Settings::ingestPublicUrl>},
    {"-list-endpoints", readListing},
    {"-tls-cert", readFileName<&Settings::tlsCertFile>},
    {"-tls-key", readFileName<&Settings::tlsKeyFile>},
    {"-threads", readThreads},
    {"-reply-timeout", readSeconds<&Settings::replyTimeout>},
    {"-ping-interval", readSeconds<&Settings::pingInterval>},
    {"-header-timeout", readSeconds<&Settings::headerTimeout>},
    {"-stall-timeout", readSeconds<&Settings::stallTimeout>},
    {"-memory-limit", readMebibytes<&Settings::memoryLimit>},
    {"-body-limit", readMebibytes<&Settings::bodyLimit>},
    {"-message-limit", readMebibytes<&Settings::messageLimit>},
    {"-queue-limit", readMebibytes<&Settings::queueLimit>},
    {"-header-memory", readMebibytes<&Settings::headerMemory>},
    {"-history-per-endpoint", readHistoryPerEndpoint},
    {"-history-total", readHistoryTotal},
    {"-redirects", readRedirects},
    {"-log-format", readLogFormat},
    {"-trusted-proxy", readTrustedProxies},
};

const Flag* findFlag(std::string_view name) {
  for (const Flag& flag : flags)
    if (flag.name == name) return &flag;
  return nullptr;
}

// What can only be checked once every argument is read.
Result<Settings> finish(Parsing parsing) {
  Settings& settings = parsing.settings;
  if (settings.tlsCertFile.empty() != settings.tlsKeyFile.empty())
    return Error{settings.tlsCertFile.empty() ? "--tls-key needs --tls-cert" : "--tls-cert needs --tls-key"};
  if (!parsing.ingestListenGiven) {
    if (settings.listen.port() == 65535) return Error{"--listen port 65535 leaves no next port: give --ingest-listen"};
    settings.ingestListen = ip::tcp::endpoint(settings.listen.address(), settings.listen.port() + 1);
    settings.ingestListenText =
        joinHostPort(splitHostPort(settings.listenText)->host, std::to_string(settings.ingestListen.port()));
  }
  if (settings.ingestListen == settings.listen) return Error{"--ingest-listen must differ from --listen"};
  settings.exposed = settings.publicUrl || settings.ingestPublicUrl || !settings.listen.address().is_loopback() ||
                     !settings.ingestListen.address().is_loopback();
  if (settings.exposed && settings.keyFile.empty() && !settings.plainIds)
    return Error{
        "an exposed relay (a public URL, or a listener off loopback) needs --key-file, so that callers "
        "get ingest ids that reveal nothing of the endpoint ids; make one with: (umask 077; head -c 32 "
        "/dev/urandom > relay.key). --plain-ids yes uses the endpoint ids instead"};
  // The endpoint ids are the owners' secrets: listed only where strangers can't look.
  settings.listEndpoints = parsing.listing.value_or(!settings.exposed);
  return std::move(settings);
}

// One line and a pointer to the usage: in a service's journal the whole usage text would
// bury the error.
int fail(std::string_view message) {
  printErr(std::string(message) + "\ntry 'quorvane-relay --help'\n");
  return 2;
}

}  // namespace

std::variant<Settings, int> parseSettings(const std::vector<std::string>& args) {
  Parsing parsing;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    // Seen only where a flag name is expected: in --listen --help the second word is taken as the
    // address and fails.
    if (argument == "-h" || argument == "-help" || argument == "--help") {
      printErr(usage);
      return 0;
    }
    std::string name = argument;
    std::optional<std::string> value;
    // Only the first = splits, so a value may contain more of them. --tls-key= yields an empty
    // value rather than none, and the next argument is not consumed.
    if (auto equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    // -listen and --listen both become -listen; a third dash would leave two and match nothing.
    if (name.starts_with("--")) name.erase(0, 1);
    const Flag* flag = findFlag(name);
    if (!flag) return fail("unknown argument: " + argument);
    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: " + argument);
      value = args[++i];
    }
    // A flag given twice is read twice, and the later value replaces the earlier one.
    if (Status read = flag->read(parsing, name, *value); !read) return fail(read.error());
  }
  Result<Settings> settings = finish(std::move(parsing));
  if (!settings) return fail(settings.error());
  return std::move(*settings);
}

}  // namespace quorvane::relay
