/*
 * Starts the relay as a child process on two loopback ports, polls it over HTTP until it answers,
 * and later stops and reaps it. startRelay hands out a RelayProcess whose pid stopRelay signals,
 * waits for and sets back to -1, so a second stop only reports that nothing was started. The two
 * questions about clients take different roads: clientConnected asks the running relay's API,
 * while connectedInLog only reads the file that the relay's standard error is appended to.
 */
#include "bench/driver/relay_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench/driver/loopback_http.hpp"
#include "bench/driver/process_setup.hpp"

namespace quorvane::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto startLimit = std::chrono::seconds(10);
constexpr auto stopLimit = std::chrono::seconds(5);
constexpr auto askLimit = std::chrono::milliseconds(5000);

// A port the system has just handed out; it stays free until the relay binds it, as
// long as nothing else on the machine takes it in between.
unsigned short freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned short port = 0;
  // The zeroed sin_port asks bind for any free port and getsockname reads back which one it chose;
  // if either call fails the result stays 0, which startRelay takes as a failure.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace

std::optional<RelayProcess> startRelay(const RelayCommand& command, std::string& error) {
  RelayProcess relay;
  relay.port = freePort();
  relay.ingestPort = freePort();
  // freePort closes its socket before it returns, so the second call can be handed the first port
  // again; the relay needs two different ones.
  if (relay.port == 0 || relay.ingestPort == 0 || relay.port == relay.ingestPort) {
    error = "no free port on 127.0.0.1";
    return std::nullopt;
  }
  std::vector<std::string> arguments = {command.binary, "--listen", "127.0.0.1:" + std::to_string(relay.port),
                                        "--ingest-listen", "127.0.0.1:" + std::to_string(relay.ingestPort)};
  // These pointers lead into the strings of `arguments`, so that vector must neither change nor go
  // away before execv. Both are built before the fork, which leaves the child nothing to allocate
  // for them.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    // The kernel kills the relay if the driver thread that forked it ends first, and the setting
    // survives execv.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pinToCores(0, command.cores);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across execv, so each is put back to its default; the relay
    // would otherwise inherit the driver's choices. The calls for SIGKILL and SIGSTOP fail, which
    // changes nothing.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
    int nothing = open("/dev/null", O_RDWR);
    int log = open(command.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(nothing, 0);
    dup2(nothing, 1);
    dup2(log >= 0 ? log : nothing, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the driver, and the parent's polling then sees a relay that exited at start.
    _exit(127);
  }
  relay.pid = pid;
  auto giveUp = Clock::now() + startLimit;
  std::string why;
  while (Clock::now() < giveUp) {
    // A return of pid means the child is already reaped, so its number must not be signalled or
    // waited for again.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      relay.pid = -1;
      error = "the relay exited at start (" + command.binary + ")";
      return std::nullopt;
    }
    // Whatever HTTP status comes back counts as being up; `why` keeps the last failure for the
    // timeout message.
    if (httpGet(relay.port, "/", std::chrono::milliseconds(500), why)) return relay;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stopRelay(relay);
  error = "the relay did not answer within 10 s: " + why;
  return std::nullopt;
}

std::string stopRelay(RelayProcess& relay) {
  if (relay.pid <= 0) return "was not started";
  kill(relay.pid, SIGTERM);
  auto giveUp = Clock::now() + stopLimit;
  int status = 0;
  std::string how;
  for (;;) {
    pid_t done = waitpid(relay.pid, &status, WNOHANG);
    if (done == relay.pid) break;
    if (done < 0) {
      how = std::string("waitpid: ") + std::strerror(errno);
      break;
    }
    if (Clock::now() >= giveUp) {
      kill(relay.pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block without a limit of its own.
      waitpid(relay.pid, &status, 0);
      how = "did not stop within 5 s; killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  relay.pid = -1;
  // A timeout or a waitpid error takes precedence over the status, which says nothing useful in
  // those cases.
  if (!how.empty()) return how;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "killed by signal " + std::to_string(WTERMSIG(status));
}

bool clientConnected(const RelayProcess& relay, const std::string& id) {
  std::string ignored;
  auto answer = httpGet(relay.port, "/_relay/api/" + id + "/exchanges", askLimit, ignored);
  return answer && answer->status == 200 && answer->body.find("\"connected\":true") != std::string::npos;
}

std::size_t connectedInLog(const std::string& logPath, const std::string& prefix) {
  std::ifstream log(logPath);
  std::string line;
  std::size_t connected = 0, disconnected = 0;
  // The leading space lets the prefix match only where a word begins: " benchtunnel7" counts,
  // "xbenchtunnel7" does not.
  std::string start = " " + prefix;
  while (std::getline(log, line)) {
    if (line.find(start) == std::string::npos) continue;
    if (line.find(" client connected from ") != std::string::npos) ++connected;
    if (line.find(" disconnected") != std::string::npos) ++disconnected;
  }
  // Lines are counted, not distinct clients, so a client that drops and returns adds two and takes
  // away one. The min stops the unsigned subtraction from wrapping: 3 connects and 5 disconnects
  // give 0.
  return connected - std::min(connected, disconnected);
}

}  // namespace quorvane::bench
