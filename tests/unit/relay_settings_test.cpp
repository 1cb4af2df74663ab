// The relay's command line: which listen addresses it takes, and its error lines, byte
// for byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "relay/settings.hpp"
#include "tests/unit/capture_stderr.hpp"

namespace {

using quorvane::relay::parseSettings;
using quorvane::relay::Settings;

// What follows every error line instead of the usage text.
const std::string helpHint = "try 'quorvane-relay --help'\n";

// Each address is parsed by a real parseSettings call. An accepted one is checked twice, as the
// endpoint the relay would bind and as the text the user typed; a refused one by its exit status
// and its full error output.
TEST(RelaySettings, ListenAddresses) {
  struct Case {
    std::string value;
    std::string endpoint;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"localhost:9000", "127.0.0.1:9000"},
      {"[::1]:8080", "[::1]:8080"},
      {"0.0.0.0:08080", "0.0.0.0:8080"},
      {"127.0.0.1", ""},
      {"[::1]", ""},
      {"[::1]:", ""},
      {"127.0.0.1:65536", ""},
      {"example.test:8080", ""},
      // Taken before: port 0 (a port nobody is told), "::1:8080" (itself an IPv6
      // address) as [::1]:8080, and ports of six digits or more.
      {"127.0.0.1:0", ""},
      {"::1:8080", ""},
      {"127.0.0.1:000080", ""},
  };
  for (const auto& c : cases) {
    // A default-constructed variant holds its first alternative, Settings. A refused row therefore
    // passes only if the parse really stored an int here.
    std::variant<Settings, int> parsed;
    const std::string printed = captureStderr([&] {
      parsed = parseSettings({"--listen", c.value, "--key-file", "k"});
    });
    if (c.endpoint.empty()) {
      // These are ASSERTs because std::get on the wrong alternative throws, which would hide the
      // row's own message.
      ASSERT_TRUE(std::holds_alternative<int>(parsed)) << c.value;
      EXPECT_EQ(std::get<int>(parsed), 2);
      // Standard error is compared whole, so an extra line or a missing hint fails the row as well
      // as a changed wording.
      EXPECT_EQ(printed, "invalid listen address \"" + c.value +
                             "\": want ADDR:PORT, e.g. 127.0.0.1:8080 or [::1]:8080\n" + helpHint);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << c.value << ": " << printed;
    std::ostringstream endpoint;
    endpoint << std::get<Settings>(parsed).listen;
    EXPECT_EQ(endpoint.str(), c.endpoint);
    EXPECT_EQ(std::get<Settings>(parsed).listenText, c.value);
  }
}

// Every row must end with status 2 and exactly one error line followed by the hint. The rows mix
// one and two dashes, and values given after an equals sign or as the next argument, since all of
// these spellings are accepted.
TEST(RelaySettings, ErrorLines) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--nope"}, "unknown argument: --nope"},
      {{"--listen"}, "flag needs an argument: --listen"},
      {{"-reply-timeout=0"}, "invalid value \"0\" for -reply-timeout: want a positive number of seconds"},
      {{"--stall-timeout", "86401"}, "invalid value \"86401\" for -stall-timeout: want a positive number of seconds"},
      {{"--memory-limit=x"}, "invalid value \"x\" for -memory-limit: want a positive size"},
      {{"--history-per-endpoint", "-1"}, "invalid value \"-1\" for -history-per-endpoint: want a positive size"},
      {{"--list-endpoints", "maybe"}, "invalid value \"maybe\" for -list-endpoints: want yes or no"},
      {{"--tls-cert="}, "invalid value \"\" for -tls-cert: want a file name"},
      {{"--tls-cert", "a.pem"}, "--tls-cert needs --tls-key"},
      {{"--plain-ids", "maybe"}, "invalid value \"maybe\" for -plain-ids: want yes or no"},
      {{"--redirects", "Manual"}, "invalid value \"Manual\" for -redirects: want manual or follow"},
      {{"--key-file="}, "invalid value \"\" for -key-file: want a file name"},
      {{"--listen", "127.0.0.1:9000", "--ingest-listen", "localhost:9000"},
       "--ingest-listen must differ from --listen"},
      {{"--listen", "127.0.0.1:65535"}, "--listen port 65535 leaves no next port: give --ingest-listen"},
      {{"--listen", "0.0.0.0:8080"},
       "an exposed relay (a public URL, or a listener off loopback) needs --key-file, so that callers get ingest ids "
       "that reveal nothing of the endpoint ids; make one with: (umask 077; head -c 32 /dev/urandom > relay.key). "
       "--plain-ids yes uses the endpoint ids instead"},
      {{"--log-format", "xml"}, "invalid value \"xml\" for -log-format: want text or json"},
      {{"--log-format="}, "invalid value \"\" for -log-format: want text or json"},
      {{"--trusted-proxy", "10.0.0.0/8,proxy.example.test"},
       "invalid value \"10.0.0.0/8,proxy.example.test\" for -trusted-proxy: \"proxy.example.test\" is not an IP "
       "address or CIDR range; want IP addresses or CIDR ranges separated by commas, e.g. 127.0.0.1,10.0.0.0/8,::1"},
      {{"--trusted-proxy="},
       "invalid value \"\" for -trusted-proxy: \"\" is not an IP address or CIDR range; want IP addresses or CIDR "
       "ranges separated by commas, e.g. 127.0.0.1,10.0.0.0/8,::1"},
      {{"--public-url", "ftp://h"},
       "invalid public URL \"ftp://h\": the scheme must be http or https; want http(s)://HOST[:PORT], e.g. "
       "https://tunnel.example.test"},
  };
  for (const auto& c : cases) {
    std::variant<Settings, int> parsed;
    const std::string printed = captureStderr([&] { parsed = parseSettings(c.args); });
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << c.line;
    EXPECT_EQ(std::get<int>(parsed), 2);
    // The expected text is the whole output, so a parse that went on and reported a second error
    // would fail here.
    EXPECT_EQ(printed, c.line + "\n" + helpHint);
  }
}

// Every spelling of help prints the usage and ends with status 0.
TEST(RelaySettings, HelpPrintsTheUsage) {
  // The loop variable is a std::string, not a const char*, so that it can stand in the argument
  // list beside the others and be streamed on failure.
  for (const std::string flag : {"-h", "-help", "--help"}) {
    std::variant<Settings, int> parsed;
    // Help comes after a valid flag, so the parser has to notice it later in the list too. Its
    // text goes to standard error, like the error lines.
    const std::string printed = captureStderr([&] { parsed = parseSettings({"--listen", "127.0.0.1:9000", flag}); });
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << flag;
    // The int alternative is the exit status: 0 for help, 2 for a refused command line.
    EXPECT_EQ(std::get<int>(parsed), 0);
    EXPECT_TRUE(printed.starts_with("Usage: quorvane-relay [flags]\n")) << printed;
    EXPECT_NE(printed.find("  --tls-key FILE\n"), std::string::npos) << printed;
  }
}

// Each flag has its own unit, and fractions are taken: seconds for the timeout, MiB for the memory
// limit and the history total, KiB for the history of one endpoint.
TEST(RelaySettings, SizesAndDurations) {
  std::variant<Settings, int> parsed;
  captureStderr([&] {
    parsed = parseSettings({"--reply-timeout=0.25", "--memory-limit", "1.5", "--history-per-endpoint=2",
                            "--history-total", "3", "--list-endpoints=no", "--tls-cert", "c", "--tls-key", "k"});
  });
  ASSERT_TRUE(std::holds_alternative<Settings>(parsed));
  const Settings& settings = std::get<Settings>(parsed);
  // 0.25 seconds are stored as 250 milliseconds.
  EXPECT_EQ(settings.replyTimeout.count(), 250);
  // 1.5 MiB is 1.5 * 2^20 = 1572864 bytes, written as 3 * 2^19 to stay in whole numbers.
  EXPECT_EQ(settings.memoryLimit, 3u << 19);
  // 2 KiB here, while the total below counts in MiB: 3 * 2^20 = 3145728 bytes.
  EXPECT_EQ(settings.history.bytesPerEndpoint, 2048u);
  EXPECT_EQ(settings.history.bytesTotal, 3u << 20);
  // The default would be true, since no listener leaves loopback in this command line; false shows
  // that the flag was obeyed.
  EXPECT_FALSE(settings.listEndpoints);
  // Certificate and key are given together, because --tls-cert alone is refused.
  EXPECT_EQ(settings.tlsCertFile, "c");
  EXPECT_EQ(settings.tlsKeyFile, "k");
}

// The log's settings: text by default; trusted proxies given more than once add up.
TEST(RelaySettings, LogFormatAndTrustedProxies) {
  struct Case {
    std::vector<std::string> args;
    quorvane::LogStyle style;
    std::vector<std::string> trusted;  // each range as network/prefix
  };
  // An empty argument list is valid and shows the defaults. The last row gives the flag twice,
  // first with a list of two, and expects all three ranges in the order given.
  const Case cases[] = {
      {{}, quorvane::LogStyle::utcText, {}},
      {{"--log-format", "text"}, quorvane::LogStyle::utcText, {}},
      {{"--log-format=json"}, quorvane::LogStyle::utcJson, {}},
      {{"--trusted-proxy", "127.0.0.1,10.1.0.0/16", "--trusted-proxy=::1"},
       quorvane::LogStyle::utcText,
       {"127.0.0.1/32", "10.1.0.0/16", "::1/128"}},
  };
  for (const auto& c : cases) {
    std::variant<Settings, int> parsed;
    const std::string printed = captureStderr([&] { parsed = parseSettings(c.args); });
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << printed;
    const Settings& settings = std::get<Settings>(parsed);
    EXPECT_EQ(settings.logStyle, c.style);
    std::vector<std::string> trusted;
    for (const auto& range : settings.trustedProxies)
      trusted.push_back(range.network.to_string() + "/" + std::to_string(range.prefixLength));
    EXPECT_EQ(trusted, c.trusted);
  }
}

// Who can reach the relay decides its defaults: the ingest port, whether it is exposed
// (a key needed, long ids), and whether GET / lists the endpoints.
TEST(RelaySettings, ExposureAndIngestDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string ingestListen;
    bool exposed;
    bool listEndpoints;
  };
  // Without --ingest-listen the ingest listener takes the host of --listen as typed and the next
  // port, so localhost:9000 gives localhost:9001. A public URL or a listener off loopback makes
  // the relay exposed, which turns the endpoint list off unless --list-endpoints yes asks for it.
  const Case cases[] = {
      {{}, "127.0.0.1:8081", false, true},
      {{"--listen", "[::1]:9000"}, "[::1]:9001", false, true},
      {{"--listen", "localhost:9000"}, "localhost:9001", false, true},
      {{"--ingest-listen", "127.0.0.1:7000"}, "127.0.0.1:7000", false, true},
      // Behind a front proxy the listeners are on loopback, but strangers reach them.
      {{"--public-url", "https://relay.example.test", "--key-file", "k"}, "127.0.0.1:8081", true, false},
      {{"--ingest-public-url", "https://hooks.example.test", "--plain-ids", "yes"}, "127.0.0.1:8081", true, false},
      {{"--ingest-listen", "0.0.0.0:8081", "--key-file", "k"}, "0.0.0.0:8081", true, false},
      {{"--listen", "0.0.0.0:8080", "--key-file", "k", "--list-endpoints", "yes"}, "0.0.0.0:8081", true, true},
  };
  for (const auto& c : cases) {
    std::variant<Settings, int> parsed;
    const std::string printed = captureStderr([&] { parsed = parseSettings(c.args); });
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << printed;
    const Settings& settings = std::get<Settings>(parsed);
    EXPECT_EQ(settings.ingestListenText, c.ingestListen) << printed;
    // Plain ids replace the need for a key file but do not make the relay less exposed, so the
    // --plain-ids row still expects true.
    EXPECT_EQ(settings.exposed, c.exposed) << c.ingestListen;
    EXPECT_EQ(settings.listEndpoints, c.listEndpoints) << c.ingestListen;
  }
}

}  // namespace
