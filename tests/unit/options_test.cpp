#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/options.hpp"
#include "core/text.hpp"
#include "tests/unit/capture_stderr.hpp"

namespace {

using quorvane::CommandLine;
using quorvane::parseCommandLine;
using Args = std::vector<std::string>;

const std::string defaultHost = QUORVANE_DEFAULT_HOST;

const std::string usage =
    "Usage: quorvane <endpoint-id> [flags]\n"
    "\n"
    "Flags:\n"
    "  -host string\n"
    "    \tQuorvane server host (default \"" +
    defaultHost +
    "\")\n"
    "  -port int\n"
    "    \tLocal port to forward requests to (default 3000)\n"
    "\n"
    "Example:\n"
    "  quorvane Rb4vNw8sYq2J --port 3000\n";

struct Parsed {
  std::variant<CommandLine, int> result;
  std::string errors;
};

Parsed parse(const Args& args) {
  Parsed outcome{1, ""};
  outcome.errors = captureStderr([&] { outcome.result = parseCommandLine(args); });
  return outcome;
}

std::string describe(const Args& args) {
  std::string text;
  for (const auto& argument : args) text += "[" + argument + "] ";
  return text;
}

TEST(Options, ReorderArgsMovesOptionsAndTheirValuesAhead) {
  struct TestCase {
    Args in, out;
  };
  const TestCase cases[] = {
      {{"q", "id", "--port", "4000"}, {"q", "--port", "4000", "id"}},
      {{"q", "--port=4000", "id"}, {"q", "--port=4000", "id"}},
      {{"q", "id", "--port=4000", "x"}, {"q", "--port=4000", "id", "x"}},
      {{"q", "id", "-host", "-weird"}, {"q", "-host", "-weird", "id"}},
      {{"q", "id", "--port"}, {"q", "--port", "id"}},
      {{"q", "--", "--port", "1", "id"}, {"q", "--", "--port", "1", "id"}},
      {{"q", "id", "--", "--port", "1"}, {"q", "--", "--port", "1", "id"}},
      {{"q", "id", "-"}, {"q", "-", "id"}},
      {{"q", "id", "", "--port", "1"}, {"q", "--port", "1", "id", ""}},
      {{"q", "--port", "", "id"}, {"q", "--port", "", "id"}},
      {{"q", "a", "--port", "1", "b", "--host", "h", "c"}, {"q", "--port", "1", "--host", "h", "a", "b", "c"}},
      {{"q", "id", "---port", "1"}, {"q", "---port", "1", "id"}},
      {{"q", "id", "--port", "--host", "h"}, {"q", "--port", "--host", "id", "h"}},
      // Only the value-taking names, compared exactly, take the next argument.
      {{"q", "id", "-h", "x"}, {"q", "-h", "id", "x"}},
      {{"q", "id", "--Port", "x"}, {"q", "--Port", "id", "x"}},
      {{"q", "id", "--port=", "x"}, {"q", "--port=", "id", "x"}},
      {{"q", "id", "--host=a=b", "x"}, {"q", "--host=a=b", "id", "x"}},
      {{"q", "x", "--=port", "y"}, {"q", "--=port", "x", "y"}},
      {{"q", "x", "--", "y"}, {"q", "--", "x", "y"}},
      {{"q"}, {"q"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Args args = c.in;
    quorvane::reorderArgs(args);
    EXPECT_EQ(args, c.out) << describe(c.in);
  }
}

TEST(Options, ValidCommandLinesGiveTheSettingsAndAddresses) {
  struct TestCase {
    Args args;
    std::string endpoint;
    std::int64_t port;
    std::string host;
    bool secure;
    std::string tunnel, inspect;
  };
  const std::string h = defaultHost;
  const TestCase cases[] = {
      {{"q", "Rb4"}, "Rb4", 3000, h, true, "wss://" + h + "/tunnel/Rb4", "https://" + h + "/Rb4"},
      {{"q", "Rb4", "--host", "localhost:8080"},
       "Rb4",
       3000,
       "localhost:8080",
       false,
       "ws://localhost:8080/tunnel/Rb4",
       "http://localhost:8080/Rb4"},
      {{"q", "-host=localhost", "id"},
       "id",
       3000,
       "localhost",
       false,
       "ws://localhost/tunnel/id",
       "http://localhost/id"},
      {{"q", "id", "--host", "127.0.0.1"},
       "id",
       3000,
       "127.0.0.1",
       false,
       "ws://127.0.0.1/tunnel/id",
       "http://127.0.0.1/id"},
      {{"q", "id", "--host", "127.0.0.1:8080"},
       "id",
       3000,
       "127.0.0.1:8080",
       true,
       "wss://127.0.0.1:8080/tunnel/id",
       "https://127.0.0.1:8080/id"},
      {{"q", "id", "--host", "localhostfoo"},
       "id",
       3000,
       "localhostfoo",
       true,
       "wss://localhostfoo/tunnel/id",
       "https://localhostfoo/id"},
      {{"q", "id", "--host", "LOCALHOST"},
       "id",
       3000,
       "LOCALHOST",
       true,
       "wss://LOCALHOST/tunnel/id",
       "https://LOCALHOST/id"},
      // Host and identifier go into the addresses unescaped.
      {{"q", "a/b?c", "--host=x y"}, "a/b?c", 3000, "x y", true, "wss://x y/tunnel/a/b?c", "https://x y/a/b?c"},
      {{"q", "id", "--host="}, "id", 3000, "", true, "wss:///tunnel/id", "https:///id"},
      {{"q", "-port", "8080", "--host", "localhost", "id"},
       "id",
       8080,
       "localhost",
       false,
       "ws://localhost/tunnel/id",
       "http://localhost/id"},
      {{"q", "id", "-host", "-weird"}, "id", 3000, "-weird", true, "wss://-weird/tunnel/id", "https://-weird/id"},
      // The last of a repeated option wins; leftovers after the first are ignored.
      {{"q", "--port", "1", "first", "second", "--port=2", "--host", "a", "--host", "localhost"},
       "first",
       2,
       "localhost",
       false,
       "ws://localhost/tunnel/first",
       "http://localhost/first"},
      // Parsing stops at "--" (dropped) and at a lone "-" (kept as the identifier).
      {{"q", "--host", "localhost", "--", "--port", "1", "id"},
       "--port",
       3000,
       "localhost",
       false,
       "ws://localhost/tunnel/--port",
       "http://localhost/--port"},
      {{"q", "--host", "localhost", "-", "id"},
       "-",
       3000,
       "localhost",
       false,
       "ws://localhost/tunnel/-",
       "http://localhost/-"},
      {{"q", "--host", "localhost", "--port=5", "--", "id"},
       "id",
       5,
       "localhost",
       false,
       "ws://localhost/tunnel/id",
       "http://localhost/id"},
  };
  for (const auto& c : cases) {
    Parsed outcome = parse(c.args);
    const auto* line = std::get_if<CommandLine>(&outcome.result);
    ASSERT_NE(line, nullptr) << describe(c.args) << outcome.errors;
    EXPECT_EQ(outcome.errors, "") << describe(c.args);
    EXPECT_EQ(line->endpointId, c.endpoint) << describe(c.args);
    EXPECT_EQ(line->port, c.port) << describe(c.args);
    EXPECT_EQ(line->host, c.host) << describe(c.args);
    EXPECT_EQ(line->secure, c.secure) << describe(c.args);
    EXPECT_EQ(line->tunnelUrl, c.tunnel) << describe(c.args);
    EXPECT_EQ(line->inspectUrl, c.inspect) << describe(c.args);
  }
}

TEST(Options, PortAcceptsSignedIntegersInEveryBase) {
  struct TestCase {
    std::string value;
    std::int64_t port;
  };
  const TestCase cases[] = {
      {"0x10", 16},
      {"0X1F", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"017", 15},
      {"0", 0},
      {"00", 0},
      {"-0", 0},
      {"-5", -5},
      {"+7", 7},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_17", 15},
      {"0b1_0_1", 5},
      {"-0x1_0", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"70000", 70000},
  };
  for (const auto& c : cases) {
    Args args{"q", "id", "--host", "localhost", "--port", c.value};
    Parsed outcome = parse(args);
    const auto* line = std::get_if<CommandLine>(&outcome.result);
    ASSERT_NE(line, nullptr) << c.value << ": " << outcome.errors;
    EXPECT_EQ(line->port, c.port) << c.value;
  }
}

TEST(Options, BadPortsNameTheValueAndTheReason) {
  struct TestCase {
    std::string value;
    std::string line;
  };
  const TestCase cases[] = {
      {"80a", R"(invalid value "80a" for flag -port: parse error)"},
      {"", R"(invalid value "" for flag -port: parse error)"},
      {"+", R"(invalid value "+" for flag -port: parse error)"},
      {"-", R"(invalid value "-" for flag -port: parse error)"},
      {"++1", R"(invalid value "++1" for flag -port: parse error)"},
      {"+-1", R"(invalid value "+-1" for flag -port: parse error)"},
      {"0x", R"(invalid value "0x" for flag -port: parse error)"},
      {"0b", R"(invalid value "0b" for flag -port: parse error)"},
      {"0x_", R"(invalid value "0x_" for flag -port: parse error)"},
      {"08", R"(invalid value "08" for flag -port: parse error)"},
      {"0o8", R"(invalid value "0o8" for flag -port: parse error)"},
      {"0b102", R"(invalid value "0b102" for flag -port: parse error)"},
      {"0x1g", R"(invalid value "0x1g" for flag -port: parse error)"},
      {"1__0", R"(invalid value "1__0" for flag -port: parse error)"},
      {"_1", R"(invalid value "_1" for flag -port: parse error)"},
      {"1_", R"(invalid value "1_" for flag -port: parse error)"},
      {"0_", R"(invalid value "0_" for flag -port: parse error)"},
      {"1e3", R"(invalid value "1e3" for flag -port: parse error)"},
      {" 1", R"(invalid value " 1" for flag -port: parse error)"},
      {"1.0", R"(invalid value "1.0" for flag -port: parse error)"},
      {"9223372036854775808", R"(invalid value "9223372036854775808" for flag -port: value out of range)"},
      {"-9223372036854775809", R"(invalid value "-9223372036854775809" for flag -port: value out of range)"},
      {"18446744073709551616", R"(invalid value "18446744073709551616" for flag -port: value out of range)"},
      {"0x8000000000000000", R"(invalid value "0x8000000000000000" for flag -port: value out of range)"},
      // The fault met first while reading the digits decides the reason.
      {"99999999999999999999a", R"(invalid value "99999999999999999999a" for flag -port: value out of range)"},
      {"9a9999999999999999999", R"(invalid value "9a9999999999999999999" for flag -port: parse error)"},
      {"99999999999999999999_", R"(invalid value "99999999999999999999_" for flag -port: value out of range)"},
      // The value is shown quoted and escaped.
      {"1\t2", R"(invalid value "1\t2" for flag -port: parse error)"},
      {"a\"b\\c", R"(invalid value "a\"b\\c" for flag -port: parse error)"},
  };
  for (const auto& c : cases) {
    Args args{"q", "id", "--host", "localhost", "--port", c.value};
    Parsed outcome = parse(args);
    ASSERT_TRUE(std::holds_alternative<int>(outcome.result)) << c.value;
    EXPECT_EQ(std::get<int>(outcome.result), 2) << c.value;
    EXPECT_EQ(outcome.errors, c.line + "\n" + usage) << c.value;
  }
}

TEST(Options, HelpErrorsAndMissingIdentifierEndWithTheirStatus) {
  struct TestCase {
    Args args;
    int status;
    std::string line;  // the error line before the usage text, if any
  };
  const TestCase cases[] = {
      {{"q", "-h"}, 0, ""},
      {{"q", "-help"}, 0, ""},
      {{"q", "--h"}, 0, ""},
      {{"q", "--help"}, 0, ""},
      {{"q", "id", "-h"}, 0, ""},
      {{"q", "-h=x", "id"}, 0, ""},
      {{"q", "--help", "--verbose"}, 0, ""},
      {{"q", "--port", "80a", "--help"}, 2, R"(invalid value "80a" for flag -port: parse error)"},
      {{"q"}, 1, ""},
      {{}, 1, ""},
      {{"q", ""}, 1, ""},
      {{"q", "", "id"}, 1, ""},
      {{"q", "--port", "1", "--"}, 1, ""},
      {{"q", "4000", "--port"}, 1, ""},
      {{"q", "--verbose", "id"}, 2, "flag provided but not defined: -verbose"},
      {{"q", "-verbose=x", "id"}, 2, "flag provided but not defined: -verbose"},
      {{"q", "-Port=1", "id"}, 2, "flag provided but not defined: -Port"},
      {{"q", "--verbose", "--help"}, 2, "flag provided but not defined: -verbose"},
      {{"q", "---port", "1", "id"}, 2, "bad flag syntax: ---port"},
      {{"q", "-=x", "id"}, 2, "bad flag syntax: -=x"},
      {{"q", "--=", "id"}, 2, "bad flag syntax: --="},
      {{"q", "--host"}, 2, "flag needs an argument: -host"},
      {{"q", "id", "--host"}, 1, ""},  // the identifier becomes the host
      {{"q", "--port"}, 2, "flag needs an argument: -port"},
      {{"q", "id", "--port"}, 2, R"(invalid value "id" for flag -port: parse error)"},
      {{"q", "--port=", "id"}, 2, R"(invalid value "" for flag -port: parse error)"},
      {{"q", "--port=1=2", "id"}, 2, R"(invalid value "1=2" for flag -port: parse error)"},
      {{"q", "--port", "x", "--verbose", "id"}, 2, R"(invalid value "x" for flag -port: parse error)"},
  };
  for (const auto& c : cases) {
    Parsed outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(outcome.result)) << describe(c.args);
    EXPECT_EQ(std::get<int>(outcome.result), c.status) << describe(c.args);
    EXPECT_EQ(outcome.errors, c.line.empty() ? usage : c.line + "\n" + usage) << describe(c.args);
  }
}

TEST(Options, UsageTextIsExact) {
  EXPECT_EQ(captureStderr([] { quorvane::printUsage(); }), usage);
}

TEST(Options, QuotedEscapesWhatIsNotPrintable) {
  struct TestCase {
    std::string text, quoted;
  };
  const TestCase cases[] = {
      {"", R"("")"},
      {"plain text ~!", R"("plain text ~!")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"é日本😀", "\"é日本😀\""},
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xef\xbf\xbf", R"("\uffff")"},          // noncharacter
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quorvane::quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
