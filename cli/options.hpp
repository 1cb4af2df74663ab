#pragma once
// The command line: argument reordering, the two options, the usage text and the
// service addresses derived from the host and the endpoint identifier.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvane {

struct commandLine {
  std::string EndpointID;
  std::int64_t Port = 3000;
  std::string Host;
  bool Secure = true;
  std::string TunnelURL;   // ws[s]://host/tunnel/<id>
  std::string InspectURL;  // http[s]://host/<id>
};

// Moves every option argument, with the value that belongs to it, ahead of the
// positional arguments. args[0] is the program name and stays first.
void reorderArgs(std::vector<std::string>& args);

// Writes the usage text to standard error.
void printUsage();

// The whole entry sequence: reorders, parses, prints errors and the usage text.
// Returns the run's settings, or the exit status the process must end with.
std::variant<commandLine, int> parseCommandLine(std::vector<std::string> args);

}  // namespace quorvane
