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

// Valid UTF-8 without C0 controls (but those `allowed`), DEL, C1 controls, or the
// bidirectional controls (U+200E, U+200F, U+202A..U+202E, U+2066..U+2069).
bool plainText(std::string_view text, std::string_view allowed) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7f) && allowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p + i, text.size() - i);
    if (length == 0) return false;
    if (length == 2 && c == 0xC2 && p[i + 1] < 0xA0) return false;
    if (length == 3 && c == 0xE2) {
      const unsigned char second = p[i + 1];
      const unsigned char third = p[i + 2];
      if (second == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE))) return false;
      if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return false;
    }
    i += length;
  }
  return true;
}

bool onCommandLine(std::string_view name, std::string_view value) {
  return net::isToken(name) && plainText(value, "\t");
}

// curl reads "[...]" and "{...}" in a URL as globs (--globoff always: a stored path
// is never a pattern) and resolves "." and ".." segments.
std::string urlOptions(std::string_view url) {
  std::string options = " --globoff";
  std::string_view path = url.substr(0, url.find('?'));
  for (std::string_view dots : {"/./", "/../"})
    if (path.find(dots) != std::string_view::npos) return options + " --path-as-is";
  if (path.ends_with("/.") || path.ends_with("/..")) options += " --path-as-is";
  return options;
}

// curl would cut the URL at "#" and refuse or rewrite controls and spaces.
std::string sendableUrl(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '#') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool hasField(const FieldList& fields, std::string_view lowerName) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& field) { return net::asciiLower(field.first) == lowerName; });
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

bool bodyOnCommandLine(const StoredBody& body) {
  return body.complete() && body.size <= commandLineBodyBytes && plainText(body.bytes(), "\t\n");
}

std::string curlCommand(const ExchangeRecord& record, std::string_view url, std::string_view bodyFile) {
  const bool hasBody = record.requestBody.size > 0;
  // -q must come first: it keeps curl from reading ~/.curlrc, whose options would
  // change what the command sends and where.
  std::string command = "curl -q";
  command += urlOptions(url);
  if (record.method == "HEAD") {
    command += " --head";
  } else if (record.method != "GET" || hasBody) {
    command += " -X " + shellQuote(record.method);
  }
  for (const auto& [name, value] : record.requestHeaders) {
    if (leftToCurl(name) || !onCommandLine(name, value)) continue;
    // "Name:" would make curl drop the field; "Name;" sends it empty. A token never
    // starts with "@", so curl never reads the argument as a file of fields.
    command += " -H " + shellQuote(value.empty() ? name + ";" : name + ": " + value);
  }
  if (hasBody) {
    // curl would add a form Content-Type the request did not have.
    if (!hasField(record.requestHeaders, "content-type")) command += " -H 'Content-Type:'";
    if (bodyOnCommandLine(record.requestBody)) {
      // --data-raw gives "@" and "<" no meaning: the text is the body.
      command += " --data-raw " + shellQuote(record.requestBody.bytes());
    } else {
      command += " --data-binary " + shellQuote("@" + std::string(bodyFile));
    }
  }
  std::string sendable = sendableUrl(url);
  // A URL that begins like an option would be read as one.
  command += sendable.starts_with("http://") || sendable.starts_with("https://") ? " " : " --url ";
  command += shellQuote(sendable);
  return command;
}

}  // namespace quorvane::relay
