#include <csignal>
#include <string>
#include <variant>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/options.hpp"
#include "cli/run.hpp"
#include "core/log.hpp"

namespace {

// A large fan-out holds one local connection per request in flight; the soft
// open-file limit (often 1024) would refuse them long before the hard one.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed connection or console are reported as errors, not signals.
  std::signal(SIGPIPE, SIG_IGN);

  auto parsed = quorvane::parseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  raiseOpenFileLimit();

  boost::asio::io_context loop(1);
  quorvane::Status connected;
  boost::asio::co_spawn(loop, quorvane::runTunnel(std::get<quorvane::CommandLine>(std::move(parsed))),
                        [&](std::exception_ptr failure, quorvane::Status result) {
                          if (failure) {
                            quorvane::logUnexpected(failure);
                            connected = quorvane::Error{"unexpected failure"};
                          } else {
                            connected = std::move(result);
                          }
                          loop.stop();  // forward tasks still running are abandoned
                        });
  loop.run();
  quorvane::flushOut();
  if (!connected) quorvane::logFatal("Failed to connect: " + connected.error());
  return 0;
}
