#include <string>
#include <variant>
#include <vector>

#include "cli/options.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = quorvane::parseCommandLine(std::move(args));
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  return 0;
}
