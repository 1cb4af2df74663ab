/*
 * Runs strace as a child process attached to another process and turns its summary table into a
 * sorted list of counts. Starting creates a temporary file, forks the tracer and polls until the
 * kernel shows the target as traced. Stopping interrupts the tracer, reaps it, then parses and
 * deletes the file. The trace value carries the child's pid and the file's path from the first
 * step to the second.
 */
#include "bench/driver/syscall_count.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvane::bench {

namespace {

// strace reports nothing when it is attached; the tracee's status shows it.
bool isTraced(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  return false;
}

}  // namespace

std::optional<SyscallTrace> startSyscallTrace(pid_t pid, std::string& error) {
  SyscallTrace trace;
  char path[] = "/tmp/quorvane-bench-strace-XXXXXX";
  // mkstemp replaces the X's in `path` itself, so the child and the trace below both see the real
  // name.
  int fd = mkstemp(path);
  if (fd < 0) {
    error = std::string("strace output: ") + std::strerror(errno);
    return std::nullopt;
  }
  close(fd);
  trace.summaryPath = path;
  std::string target = std::to_string(pid);
  pid_t tracer = fork();
  if (tracer < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (tracer == 0) {
    // The kernel kills the child if the thread that forked it ends first, so no tracer is left
    // running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, 0);
    dup2(nothing, 1);
    dup2(nothing, 2);
    execlp("strace", "strace", "-c", "-f", "-o", path, "-p", target.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit skips the exit handlers and buffered output inherited
    // from the parent.
    _exit(127);
  }
  trace.tracer = tracer;
  // At most 200 polls of 10 ms, about two seconds; a tracer that exits meanwhile is reaped here
  // and reported.
  for (int waited = 0; waited < 200 && !isTraced(pid); ++waited) {
    int status = 0;
    if (waitpid(tracer, &status, WNOHANG) == tracer) {
      error = "strace could not attach (is it installed? scripts/install-deps.sh installs it)";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return trace;
}

std::optional<SyscallCounts> stopSyscallTrace(const SyscallTrace& trace, std::string& error) {
  // On SIGINT strace detaches and writes its summary, so the file is read only after the child has
  // been reaped.
  kill(trace.tracer, SIGINT);
  int status = 0;
  while (waitpid(trace.tracer, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream summary(trace.summaryPath);
  SyscallCounts counts;
  std::string line;
  while (std::getline(summary, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (fields.size() < 5 || fields.back() == "total" || fields.back() == "syscall") continue;
    // Drops the row of dashes. The errors column may be blank, so the name is taken from the end
    // but the calls from index 3: "40.00 0.000120 2 60 5 read" gives read with 60.
    if (fields[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    counts.emplace_back(fields.back(), std::strtoull(fields[3].c_str(), nullptr, 10));
  }
  unlink(trace.summaryPath.c_str());
  if (counts.empty()) {
    error = "strace counted nothing";
    return std::nullopt;
  }
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return counts;
}

}  // namespace quorvane::bench
