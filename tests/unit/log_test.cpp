#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <regex>
#include <string>

#include "core/log.hpp"
#include "tests/unit/capture_stderr.hpp"

namespace {

using quorvane::LogStyle;

// Sets a style for one test and puts the default back, which the client relies on.
class StyleForTest {
 public:
  explicit StyleForTest(LogStyle style) { quorvane::setLogStyle(style); }
  StyleForTest(const StyleForTest&) = delete;
  StyleForTest& operator=(const StyleForTest&) = delete;
  ~StyleForTest() { quorvane::setLogStyle(LogStyle::localTime); }
};

TEST(Log, StampsAndEndsEachLineOnce) {
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)");
  EXPECT_TRUE(std::regex_match(captureStderr([] { quorvane::logLine("hello"); }), stamped));
  EXPECT_TRUE(std::regex_match(captureStderr([] { quorvane::logLine("hello\n"); }), stamped));
}

// The default style writes no member: the client's lines stay as they were.
TEST(Log, DefaultStyleWritesTheMessageOnly) {
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} a\\x1b b\n)");
  std::string line = captureStderr([] { quorvane::logEvent("a\x1b b", {{"status", std::uint64_t{200}}}); });
  EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

TEST(Log, UtcTextStampsWithMilliseconds) {
  StyleForTest utc(LogStyle::utcText);
  const std::regex stamped(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z hello \\x0a\\xc2\\x9b\n)");
  std::string line = captureStderr([] { quorvane::logEvent("hello \n\u009b", {{"status", std::uint64_t{200}}}); });
  EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

// Each case: what is logged, and the JSON string it must become.
TEST(Log, JsonEscapesEveryControlByte) {
  StyleForTest json(LogStyle::utcJson);
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and \\", R"("quote \" and \\")"},
      {"line\nfeed\r\t", R"("line\nfeed\r\t")"},
      {"esc \x1b[2J bell \x07", R"("esc \u001b[2J bell \u0007")"},
      {"del \x7f", R"("del \u007f")"},
      {"csi \u009b31m next \u0085", R"("csi \u009b31m next \u0085")"},
      {"kept \u00a0 é ✓", "\"kept \u00a0 é ✓\""},
      {"bad \xc2 \xff", R"("bad \ufffd \ufffd")"},
      {"<tag>", R"("\u003ctag\u003e")"},
  };
  for (const Case& c : cases) {
    std::string line = captureStderr([&] { quorvane::logEvent(c.text); });
    const std::regex shape(R"(\{"time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z","message":(.*)\}\n)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, shape)) << line;
    EXPECT_EQ(parts[1].str(), c.written) << c.text;
  }
}

TEST(Log, JsonWritesMembersInOrderWithTheirTypes) {
  StyleForTest json(LogStyle::utcJson);
  std::string line = captureStderr([] {
    quorvane::logEvent("done", {{"path", std::string("/a\"b")},
                                {"status", std::uint64_t{502}},
                                {"bytesIn", std::uint64_t{18446744073709551615ULL}},
                                {"callerClosed", true},
                                {"again", false}});
  });
  const std::string members =
      R"(,"message":"done","path":"/a\"b","status":502,"bytesIn":18446744073709551615,"callerClosed":true,)"
      R"("again":false})"
      "\n";
  ASSERT_GT(line.size(), members.size());
  EXPECT_EQ(line.substr(line.size() - members.size()), members) << line;
  EXPECT_TRUE(line.starts_with("{\"time\":\"")) << line;
}

}  // namespace
