#pragma once
// Captures what a call writes to standard error (small outputs: they must fit the
// pipe's buffer, since nothing reads it while the call runs).
#include <gtest/gtest.h>

#include <unistd.h>
#include <string>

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
