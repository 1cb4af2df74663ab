#include "cli/tunnel/extensions.hpp"

#include <boost/beast/core/string.hpp>

#include "core/http_fields.hpp"

namespace quorvane {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

TunnelExtensions parseExtensions(std::string_view value) {
  if (value.size() > maxExtensionsField) return {};
  TunnelExtensions found;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view token = trimmed(value.substr(0, comma));
    if (!token.empty()) {
      if (!net::isToken(token)) return {};
      namespace beast = boost::beast;
      if (beast::iequals(token, "binary-bodies")) found.binaryBodies = true;
      if (beast::iequals(token, "field-lists")) found.fieldLists = true;
      if (beast::iequals(token, "manual-redirects")) found.manualRedirects = true;
    }
    if (comma == std::string_view::npos) return found;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace quorvane
