/*
 * Splits a query string into decoded name and value pairs, keeping one value for each name.
 * parseQuery cuts the raw text at "&" and "=" first and decodes the parts with percentDecode
 * afterwards, so an escaped separator stays data: "a=1%262" gives a the value "1&2".
 */
#include "relay/query.hpp"

#include <unordered_set>

namespace quorvane::relay {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits, so decoded bytes are not read again: "%2541" gives "%41", and
        // "%2B" stays a plus even when plusIsSpace is set.
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

fieldList parseQuery(std::string_view query) {
  fieldList result;
  std::unordered_set<std::string> seen;
  while (!query.empty()) {
    auto ampersand = query.find('&');
    std::string_view pair = query.substr(0, ampersand);
    query = ampersand == std::string_view::npos ? std::string_view{} : query.substr(ampersand + 1);
    if (pair.empty()) continue;
    // The first "=" divides the pair, so "a=b=c" gives a the value "b=c".
    auto equals = pair.find('=');
    std::string name = percentDecode(pair.substr(0, equals), true);
    std::string value = equals == std::string_view::npos ? std::string{} : percentDecode(pair.substr(equals + 1), true);
    // Names are compared after decoding, so "a" and "%61" count as the same name.
    if (seen.insert(name).second) result.emplace_back(std::move(name), std::move(value));
  }
  return result;
}

}  // namespace quorvane::relay
