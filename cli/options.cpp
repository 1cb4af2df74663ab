#include "cli/options.hpp"

#include "cli/log.hpp"

namespace quorvane {

void reorderArgs(std::vector<std::string>&) {}

void printUsage() { printErr("Usage: quorvane <endpoint-id> [flags]\n\n"); }

std::variant<commandLine, int> parseCommandLine(std::vector<std::string>) {
  printUsage();
  return 1;
}

}  // namespace quorvane
