#include "cli/options.hpp"

#include <array>
#include <limits>
#include <optional>

#include "cli/log.hpp"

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

// Decodes one UTF-8 sequence at the start of `bytes`; nullopt when it is not valid
// (overlong forms, surrogates and values past U+10FFFF included).
struct Rune {
  char32_t value;
  std::size_t width;
};

std::optional<Rune> decodeRune(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return Rune{lead, 1};
  std::size_t width;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < width) return std::nullopt;
  if (byte(1) < secondLow || byte(1) > secondHigh) return std::nullopt;
  for (std::size_t i = 2; i < width; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return std::nullopt;
  }
  char32_t value = lead & (0x7F >> width);
  for (std::size_t i = 1; i < width; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return Rune{value, width};
}

// Non-ASCII code points written as escapes: C1 controls, spaces other than U+0020,
// line and paragraph separators, format characters, private use and noncharacters.
// Unassigned code points are shown as they are.
bool printable(char32_t value) {
  struct Range {
    char32_t first, last;
  };
  static constexpr std::array<Range, 28> hidden{{
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},       {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},       {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},     {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
  }};
  if ((value & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  for (const Range& r : hidden) {
    if (value >= r.first && value <= r.last) return false;
  }
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xF];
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

std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    std::optional<Rune> decoded = decodeRune(text);
    if (!decoded) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    char32_t value = decoded->value;
    if (value == '"' || value == '\\') {
      out += '\\';
      out += static_cast<char>(value);
    } else if (value >= 0x80 ? printable(value) : (value >= 0x20 && value < 0x7F)) {
      out.append(text.substr(0, decoded->width));
    } else {
      switch (value) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (value < 0x20 || value == 0x7F) {
            out += "\\x";
            appendHex(out, value, 2);
          } else if (value < 0x10000) {
            out += "\\u";
            appendHex(out, value, 4);
          } else {
            out += "\\U";
            appendHex(out, value, 8);
          }
      }
    }
    text.remove_prefix(decoded->width);
  }
  out += '"';
  return out;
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
