#include "relay/tunnel/extensions.hpp"

#include <boost/beast/core/string.hpp>

#include "core/json.hpp"

namespace quorvane::relay {

Result<TunnelExtensions> readAccepted(std::string_view rawAccepted) {
  if (json::kindOf(rawAccepted) != json::Kind::array)
    return Error{std::string("\"accepted\" is a ") + json::kindName(json::kindOf(rawAccepted)) + ", not an array"};
  TunnelExtensions accepted;
  Status read = json::visitArray(rawAccepted, [&](std::string_view element) -> Status {
    if (json::kindOf(element) != json::Kind::string)
      return Error{std::string("an accepted extension is a ") + json::kindName(json::kindOf(element)) +
                   ", not a string"};
    auto token = json::decodeString(element);
    if (!token) return Error{token.error()};
    namespace beast = boost::beast;
    if (beast::iequals(*token, "binary-bodies")) accepted.binaryBodies = true;
    if (beast::iequals(*token, "field-lists")) accepted.fieldLists = true;
    if (beast::iequals(*token, "manual-redirects")) accepted.manualRedirects = true;
    return {};
  });
  if (!read) return Error{"\"accepted\": " + read.error()};
  return accepted;
}

std::string extensionNames(const TunnelExtensions& extensions) {
  std::string names;
  auto add = [&](bool used, std::string_view name) {
    if (!used) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  add(extensions.binaryBodies, "binary-bodies");
  add(extensions.fieldLists, "field-lists");
  add(extensions.manualRedirects, "manual-redirects");
  return names;
}

}  // namespace quorvane::relay
