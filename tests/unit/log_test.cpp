/*
 * Captures what logLine writes to stderr and checks that it is stamped and ends in a single line
 * feed, whether or not the text had one.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <regex>
#include <string>

#include "core/log.hpp"
#include "tests/unit/capture_stderr.hpp"

namespace {

TEST(Log, StampsAndEndsEachLineOnce) {
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)");
  EXPECT_TRUE(std::regex_match(captureStderr([] { quorvane::logLine("hello"); }), stamped));
  EXPECT_TRUE(std::regex_match(captureStderr([] { quorvane::logLine("hello\n"); }), stamped));
}

}  // namespace
