#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>

#include "cli/log.hpp"

namespace {

// Captures what a call writes to standard error.
template <class F>
std::string captureStderr(F&& write) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(pipeFds[1], STDERR_FILENO);
  write();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(pipeFds[0]);
  return out;
}

TEST(Log, StampsAndEndsEachLineOnce) {
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)");
  EXPECT_TRUE(std::regex_match(captureStderr([] { quorvane::logLine("hello"); }), stamped));
  EXPECT_TRUE(std::regex_match(captureStderr([] { quorvane::logLine("hello\n"); }), stamped));
}

}  // namespace
