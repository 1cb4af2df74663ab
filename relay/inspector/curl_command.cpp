/*
 * Turns a stored exchange into one curl command: method, fields, body, then URL. Values from the
 * record go through shellQuote, and options are added where curl's defaults would change the
 * request.
 */
#include "relay/inspector/curl_command.hpp"

#include <algorithm>
#include <array>

#include "core/http_fields.hpp"
#include "core/utf8.hpp"

namespace quorvane::relay {
namespace {

bool leftToCurl(std::string_view name) {
  static constexpr std::array<std::string_view, 11> names = {
      "host",    "content-length",    "connection", "keep-alive", "proxy-connection", "te",
      "trailer", "transfer-encoding", "upgrade",    "expect",     "accept-encoding"};
  std::string lower = net::asciiLower(name);
  return std::find(names.begin(), names.end(), lower) != names.end();
}

// curl reads "[...]" and "{...}" in a URL as globs, and resolves "." and ".." segments.
std::string urlOptions(std::string_view url) {
  std::string options;
  if (url.find_first_of("[]{}") != std::string_view::npos) options += " --globoff";
  // Only the path is searched, since curl does not resolve dots in a query. Without the option
  // "/a/../b" would be sent as "/b".
  std::string_view path = url.substr(0, url.find('?'));
  for (std::string_view dots : {"/./", "/../"})
    if (path.find(dots) != std::string_view::npos) return options + " --path-as-is";
  if (path.ends_with("/.") || path.ends_with("/..")) options += " --path-as-is";
  return options;
}

}  // namespace

std::string shellQuote(std::string_view text) {
  // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added
  // and the word reopened: it's becomes 'it'\''s'. Empty text gives '', which is still one
  // argument.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string curlCommand(const ExchangeRecord& record, std::string_view url, std::string_view bodyFile) {
  std::string_view body = record.requestBody.bytes();
  bool hasBody = record.requestBody.size > 0;
  std::string command = "curl";
  if (record.method == "HEAD") {
    // With "-X HEAD" curl would wait for a body that never comes.
    command += " --head";
  } else if (record.method != "GET" || hasBody) {
    // A GET with a body has to be named, because --data-binary alone would make it a POST.
    command += " -X " + shellQuote(record.method);
  }
  for (const auto& [name, value] : record.requestHeaders) {
    if (leftToCurl(name)) continue;
    // "Name:" would make curl drop the field; "Name;" sends it empty.
    command += " -H " + shellQuote(value.empty() ? name + ";" : name + ": " + value);
  }
  if (hasBody) {
    bool onLine = record.requestBody.complete() && isValidUtf8(body) && body.find('\0') == std::string_view::npos;
    command += " --data-binary " + (onLine ? shellQuote(body) : shellQuote("@" + std::string(bodyFile)));
  }
  command += urlOptions(url);
  command += " " + shellQuote(url);
  return command;
}

}  // namespace quorvane::relay
