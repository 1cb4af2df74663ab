#include "cli/options.hpp"

#include <limits>
#include <optional>

#include "core/log.hpp"
#include "core/text.hpp"

#ifndef QUORVANE_DEFAULT_HOST
#define QUORVANE_DEFAULT_HOST "quorvane.dev"
#endif

namespace quorvane {
namespace {

constexpr std::string_view defaultHost = QUORVANE_DEFAULT_HOST;
constexpr std::int64_t defaultPort = 3000;

// Options written without "=" take the next argument as their value; the
// reordering pass must move that argument along with them.
bool takesValue(std::string_view name) { return name == "port" || name == "host"; }

std::string usageText() {
  std::string text = "Usage: quorvane <endpoint-id> [flags]\n\nFlags:\n";
  // One entry per option, in name order; a default is shown unless it is the zero value.
  text += "  -host string\n    \tQuorvane server host";
  if (!defaultHost.empty()) text += " (default " + quoted(defaultHost) + ")";
  text += "\n";
  text += "  -port int\n    \tLocal port to forward requests to";
  if (defaultPort != 0) text += " (default " + std::to_string(defaultPort) + ")";
  text += "\n";
  text += "\nExample:\n  quorvane Rb4vNw8sYq2J --port 3000\n";
  return text;
}

// An option error: the message, then the usage text, and status 2.
int failWith(std::string message) {
  printErr(message + "\n" + usageText());
  return 2;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  char seen = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0') {
    char marker = lowerAscii(text[1]);
    if (marker == 'b' || marker == 'o' || marker == 'x') {
      i = 2;
      seen = '0';
      hex = marker == 'x';
    }
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    char lower = lowerAscii(c);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      seen = '0';
      continue;
    }
    if (c == '_') {
      if (seen != '0') return false;
      seen = '_';
      continue;
    }
    if (seen == '_') return false;
    seen = '!';
  }
  return seen != '_';
}

}  // namespace

void reorderArgs(std::vector<std::string>& args) {
  if (args.empty()) return;
  std::vector<std::string> options;
  std::vector<std::string> positionals;
  bool valuePending = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string& argument = args[i];
    if (valuePending) {
      options.push_back(std::move(argument));
      valuePending = false;
    } else if (!argument.empty() && argument[0] == '-') {
      std::size_t nameStart = argument.find_first_not_of('-');
      std::string_view name =
          nameStart == std::string::npos ? std::string_view() : std::string_view(argument).substr(nameStart);
      bool hasValue = argument.find('=') != std::string::npos;
      name = name.substr(0, name.find('='));
      valuePending = !hasValue && takesValue(name);
      options.push_back(std::move(argument));
    } else {
      positionals.push_back(std::move(argument));
      valuePending = false;
    }
  }
  args.resize(1);
  for (auto& argument : options) args.push_back(std::move(argument));
  for (auto& argument : positionals) args.push_back(std::move(argument));
}

void printUsage() { printErr(usageText()); }

Result<std::int64_t> parseInteger(std::string_view text) {
  const Error parseError{"parse error"};
  const Error rangeError{"value out of range"};

  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return parseError;

  unsigned base = 10;
  if (digits[0] == '0') {
    char marker = digits.size() >= 3 ? lowerAscii(digits[1]) : '\0';
    base = marker == 'x' ? 16 : marker == 'b' ? 2 : 8;
    digits.remove_prefix(marker == 'x' || marker == 'b' || marker == 'o' ? 2 : 1);
  }

  // Digits are checked and accumulated in one pass, so whichever fault comes first
  // (a bad character or the overflow) names the error.
  constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  bool underscores = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    char lower = lowerAscii(c);
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      digit = static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return parseError;
    }
    if (digit >= base) return parseError;
    if (magnitude > (maximum - digit) / base) return rangeError;
    magnitude = magnitude * base + digit;
  }
  if (underscores && !underscoresWellPlaced(text)) return parseError;

  constexpr std::uint64_t largestPositive = std::numeric_limits<std::int64_t>::max();
  if (magnitude > largestPositive + (negative ? 1 : 0)) return rangeError;
  // Unsigned negation wraps, and the conversion back is modular, so -2^63 comes out right.
  return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

std::variant<CommandLine, int> parseCommandLine(std::vector<std::string> args) {
  reorderArgs(args);

  CommandLine line;
  line.host = std::string(defaultHost);
  line.port = defaultPort;

  // Options run up to the first argument that is not one; the rest are leftovers.
  std::size_t next = 1;
  while (next < args.size()) {
    const std::string& argument = args[next];
    if (argument.size() < 2 || argument[0] != '-') break;
    if (argument == "--") {
      ++next;
      break;
    }
    std::size_t dashes = argument[1] == '-' ? 2 : 1;
    std::string_view name = std::string_view(argument).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + argument);
    ++next;

    std::optional<std::string> value;
    if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    if (!takesValue(name)) {
      if (name == "h" || name == "help") {
        printUsage();
        return 0;
      }
      return failWith("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (next == args.size()) return failWith("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }
    if (name == "host") {
      line.host = *value;
    } else {
      Result<std::int64_t> port = parseInteger(*value);
      if (!port) return failWith("invalid value " + quoted(*value) + " for flag -port: " + port.error());
      line.port = *port;
    }
  }

  // The first leftover is the endpoint identifier; any further ones are ignored.
  if (next >= args.size() || args[next].empty()) {
    printUsage();
    return 1;
  }
  line.endpointId = args[next];

  line.secure = !(line.host == "localhost" || line.host.starts_with("localhost:") || line.host == "127.0.0.1");
  std::string webSocketScheme = line.secure ? "wss" : "ws";
  std::string webScheme = line.secure ? "https" : "http";
  line.tunnelUrl = webSocketScheme + "://" + line.host + "/tunnel/" + line.endpointId;
  line.inspectUrl = webScheme + "://" + line.host + "/" + line.endpointId;
  return line;
}

}  // namespace quorvane
