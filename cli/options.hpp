#pragma once
// The command line: argument reordering, the two options, the usage text and the
// service addresses derived from the host and the endpoint identifier.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace quorvane {

struct CommandLine {
  std::string endpointId;
  std::int64_t port = 3000;
  std::string host;
  bool secure = true;
  std::string tunnelUrl;   // ws[s]://host/tunnel/<id>
  std::string inspectUrl;  // http[s]://host/<id>
};

// Moves every option argument, with the value that belongs to it, ahead of the
// positional arguments. args[0] is the program name and stays first.
void reorderArgs(std::vector<std::string>& args);

// Writes the usage text to standard error.
void printUsage();

// The whole entry sequence: reorders, parses, prints errors and the usage text.
// Returns the run's settings, or the exit status the process must end with
// (0 after help, 1 without an endpoint identifier, 2 for a bad option). It never
// exits by itself, so tests and the fuzzer can call it repeatedly.
std::variant<CommandLine, int> parseCommandLine(std::vector<std::string> args);

// Reads a signed 64-bit integer the way `port` accepts it: optional sign, decimal,
// 0x/0o/0b prefixes in either case, a leading 0 for octal, single underscores
// between digits. The error text is "parse error" or "value out of range".
Result<std::int64_t> parseInteger(std::string_view text);

}  // namespace quorvane
