// The text rules both programs share, one table each: the rows where copies of a rule
// used to disagree are marked, so that a change to the rule shows whom it touches.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/host_port.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace {

using namespace std::string_literals;
using namespace quorvane;

TEST(Printable, EscapesEveryControlForLogsAndConsoleLines) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"GET /plain?a=1", "GET /plain?a=1"},
      {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x00\x7f"s, "\\x00\\x7f"},
      // C1 controls (U+0080..U+009F) as UTF-8: U+009B is a terminal's CSI. The client's
      // console lines let them through before.
      {"\xC2\x9B"
       "31m",
       "\\xc2\\x9b31m"},
      {"\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},
      {"\xC2\xA0 é ✓", "\xC2\xA0 é ✓"},  // U+00A0 and beyond are text
      {"\x9B\xC2", "\x9B\xC2"},          // bytes that are not UTF-8 reach no terminal as C1
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << testing::PrintToString(c.text);
}

TEST(Quoted, ShowsEveryCharacterUnambiguously) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain é", R"("plain é")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xC2\x9B\xC2\xA0", R"("\u009b\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xFF\xC3", R"("\xff\xc3")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // a surrogate is no character
  };
  for (const auto& c : cases) EXPECT_EQ(quorvane::quoted(c.text), c.shown) << testing::PrintToString(c.text);
}

TEST(Truncated, CutsAtACharacterBoundary) {
  EXPECT_EQ(truncated("short", 5), "short");
  EXPECT_EQ(truncated("longer", 4), "long…");
  EXPECT_EQ(truncated("ab✓", 3), "ab…");  // not inside the three bytes of ✓
}

TEST(ValidUtf8Length, TheLongestValidPrefix) {
  struct Case {
    std::string text;
    std::size_t valid;
  };
  const std::string ascii40(40, 'a');
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {ascii40, 40},
      {ascii40 + "é✓𝄞", 49},
      {ascii40 + "\xFF" + ascii40, 40},  // past the runs skipped a block at a time
      {"é\xE2\x82", 2},                  // a character cut short at the end
      {"ab\xC0\xAF", 2},                 // overlong
      {"\xED\xA0\x80", 0},               // surrogate
      {"\xF4\x90\x80\x80", 0},           // past U+10FFFF
      {"nul\0inside"s, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUtf8Length(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(isValidUtf8(c.text), c.valid == c.text.size()) << testing::PrintToString(c.text);
  }
}

TEST(SizeText, ExactInMebibytesOrBytes) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  const Case cases[] = {
      {1 << 20, "1 MiB"},
      {256u << 20, "256 MiB"},
      {std::uint64_t{1024} << 20, "1024 MiB"},
      // The client's copies rounded down: "0 MiB" and "1 MiB".
      {1500, "1500 bytes"},
      {(1 << 20) + 1, "1048577 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
}

TEST(SplitHostPort, BracketsColonsAndErrors) {
  struct Case {
    std::string text;
    std::string host, port;
    bool hasPort, bracketed;
    std::string error;
  };
  const Case cases[] = {
      {"example.test", "example.test", "", false, false, ""},
      {"example.test:8080", "example.test", "8080", true, false, ""},
      {"example.test:", "example.test", "", true, false, ""},
      {"127.0.0.1:80", "127.0.0.1", "80", true, false, ""},
      {"[::1]", "::1", "", false, true, ""},
      {"[::1]:8443", "::1", "8443", true, true, ""},
      {"[::1]:", "::1", "", true, true, ""},
      {"[]:1", "", "1", true, true, ""},
      // More than one colon: a bare IPv6 address. The relay's --listen took
      // "::1:8080" as [::1]:8080, and its --public-url "a:b:c" as host "a", port "b:c".
      {"::1", "::1", "", false, false, ""},
      {"::1:8080", "::1:8080", "", false, false, ""},
      {"a:b:c", "a:b:c", "", false, false, ""},
      // The client's --host dialled "[::1" as a name and dropped the "x" of "[::1]x".
      {"[::1", "", "", false, false, "unterminated IPv6 address"},
      {"[::1]x", "", "", false, false, "unexpected text after the address"},
      {"[::1]8080", "", "", false, false, "unexpected text after the address"},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(split) << c.text;
      EXPECT_EQ(split.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(split) << c.text << ": " << split.error();
    EXPECT_EQ(split->host, c.host) << c.text;
    EXPECT_EQ(split->port, c.port) << c.text;
    EXPECT_EQ(split->hasPort, c.hasPort) << c.text;
    EXPECT_EQ(split->bracketed, c.bracketed) << c.text;
  }
}

TEST(JoinHostPort, BracketsIpv6) {
  EXPECT_EQ(joinHostPort("example.test", "80"), "example.test:80");
  EXPECT_EQ(joinHostPort("127.0.0.1", "8080"), "127.0.0.1:8080");
  EXPECT_EQ(joinHostPort("::1", "8443"), "[::1]:8443");
}

TEST(ParsePort, OneToFiveDigitsFrom1To65535) {
  struct Case {
    std::string text;
    int port;  // 0: refused
  };
  const Case cases[] = {
      {"1", 1},
      {"80", 80},
      {"08080", 8080},
      {"65535", 65535},
      // 0 is no port to connect to or listen on: the client's dial and the relay's
      // --listen took it before.
      {"0", 0},
      {"00000", 0},
      {"65536", 0},
      {"99999", 0},
      // Six digits or more: the relay's --listen and --public-url took "000080".
      {"000080", 0},
      {"123456", 0},
      // Signs and blanks: the client's dial took "+80" and " 80".
      {"+80", 0},
      {" 80", 0},
      {"-1", 0},
      {"", 0},
      {"8x", 0},
      {"0x50", 0},
  };
  for (const auto& c : cases) {
    auto port = parsePort(c.text);
    if (c.port == 0) {
      ASSERT_FALSE(port) << c.text;
      EXPECT_EQ(port.error(), "invalid port \"" + c.text + "\"");
    } else {
      ASSERT_TRUE(port) << c.text;
      EXPECT_EQ(*port, c.port) << c.text;
    }
  }
}

}  // namespace
