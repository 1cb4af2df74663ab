/*
 * Cuts the query at each "&" and copies a pair into the result only when its name is new.
 */
#include "relay/tunnel/query.hpp"

#include <string>
#include <unordered_set>

namespace quorvane::relay {

FieldList parseQuery(std::string_view query) {
  FieldList result;
  // These views point into the caller's text, which must stay unchanged during the call.
  std::unordered_set<std::string_view> seen;
  while (!query.empty()) {
    auto ampersand = query.find('&');
    std::string_view pair = query.substr(0, ampersand);
    query = ampersand == std::string_view::npos ? std::string_view{} : query.substr(ampersand + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: a=b=c gives a the value b=c.
    auto equals = pair.find('=');
    std::string_view name = pair.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    if (seen.insert(name).second) result.emplace_back(std::string(name), std::string(value));
  }
  return result;
}

}  // namespace quorvane::relay
