/*
 * Character-level helpers for HTTP text: recognising tokens, changing the case of names, and
 * percent-coding. Token checks go through a table built at compile time, and canonicalFieldName
 * relies on them to return a name that is no token unchanged. The case changes touch ASCII letters
 * only, whatever the locale.
 */
#include "core/http_fields.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace quorvane::net {

namespace {

// As a table: this runs for every header of every request.
constexpr std::array<bool, 256> tokenCharacters = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  // In ASCII 'A' to 'Z' lie 32 below 'a' to 'z', so one loop marks both cases.
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 32] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

bool isTokenChar(unsigned char c) { return tokenCharacters[c]; }

bool isToken(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string canonicalFieldName(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // The letter after a '-' starts a new word: "x-request-ID" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Two hex digits must follow: in "a%4", i is 1 and i + 2 equals the size 3, so decoding fails.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    decoded += static_cast<char>(value);
    // Decoded output is not scanned again: "%2541" gives "%41", not "A".
    i += 2;
  }
  return decoded;
}

std::string percentEncode(std::string_view text, std::string_view kept) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quorvane::net
