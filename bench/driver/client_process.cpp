#include "bench/driver/client_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/driver/process_setup.hpp"

extern char** environ;

namespace quorvane::bench {

namespace asio = boost::asio;

namespace {

bool isProxySetting(std::string_view entry) {
  // The "=" belongs to each name, so HTTP_PROXY_X=1 stays in the environment; the comparison is
  // case-sensitive, hence both spellings.
  for (std::string_view name : {"HTTP_PROXY=", "HTTPS_PROXY=", "NO_PROXY=", "ALL_PROXY=", "http_proxy=", "https_proxy=",
                                "no_proxy=", "all_proxy=", "REQUEST_METHOD="})
    if (entry.rfind(name, 0) == 0) return true;
  return false;
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void becomeClient(const ClientCommand& command, char* const* argv, char* const* envp, int reportFd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (command.core >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(command.core, &set);
    sched_setaffinity(0, sizeof set, &set);
  } else if (!command.cores.empty()) {
    pinToCores(0, command.cores);
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && command.openFileLimit != RLIM_INFINITY) {
    limit.rlim_cur = command.openFileLimit;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Dispositions set to "ignore" survive exec; the client must start as from a shell.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int nothing = open("/dev/null", O_RDWR);
  int log = open(command.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (nothing < 0 || log < 0) {
    int code = errno;
    (void)!write(reportFd, &code, sizeof code);
    _exit(127);
  }
  dup2(nothing, 0);
  dup2(nothing, 1);
  dup2(log, 2);
  execve(argv[0], argv, envp);
  int code = errno;
  (void)!write(reportFd, &code, sizeof code);
  _exit(127);
}

}  // namespace

std::optional<pid_t> startClient(const ClientCommand& command, std::string& error) {
  std::vector<std::string> arguments = {command.binary, command.endpointId,
                                        "--host",       "localhost:" + std::to_string(command.servicePort),
                                        "--port",       std::to_string(command.localPort)};
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry)
    if (!isProxySetting(*entry)) envp.push_back(*entry);
  envp.push_back(nullptr);

  // A close-on-exec pipe tells a failed exec (the child writes errno) from a started client (EOF).
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return std::nullopt;
  }
  if (pid == 0) becomeClient(command, argv.data(), envp.data(), report[1]);
  close(report[1]);
  int code = 0;
  ssize_t got;
  do got = read(report[0], &code, sizeof code);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    waitpid(pid, nullptr, 0);
    error = "start " + command.binary + ": " + std::strerror(code);
    return std::nullopt;
  }
  return pid;
}

void signalClient(pid_t pid, int signal) {
  // kill takes 0 as the caller's process group and -1 as every process it may signal.
  if (pid > 0) kill(pid, signal);
}

bool hasExited(pid_t pid) {
  // waitid also returns 0 while the client still runs, but then leaves si_pid at 0; WNOWAIT keeps
  // the status for reapClient.
  siginfo_t info{};
  return pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

asio::awaitable<std::string> reapClient(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) co_return "was not started";  // waitpid(-1) would reap the local server
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  auto giveUp = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polling every 5 ms instead of blocking in waitpid lets the executor's other coroutines go on.
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) co_return std::string("waitpid: ") + std::strerror(errno);
    if (std::chrono::steady_clock::now() >= giveUp) {
      signalClient(pid, SIGKILL);
      waitpid(pid, &status, 0);
      co_return "did not exit within " + std::to_string(limit.count()) + " ms; killed";
    }
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return "";
  if (WIFEXITED(status)) co_return "exited with status " + std::to_string(WEXITSTATUS(status));
  co_return "killed by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace quorvane::bench
