/*
 * Parses absolute http and https addresses and resolves redirect references against them.
 * splitReference cuts the text into views without validating the host, and fromParts checks,
 * normalises and encodes the pieces, so every Url built here passes the same checks. Resolving
 * picks each component from the reference or the base and hands the mix to fromParts. Fragments
 * and user information are dropped on the way.
 */
#include "cli/net/url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/host_port.hpp"
#include "core/http_fields.hpp"

namespace quorvane::net {
namespace {

// "%" is not in the list, so existing escapes survive and encoding a target a second time leaves
// it unchanged.
bool needsEncoding(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '#': return true;
    default: return false;
  }
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  bool absolute = !path.empty() && path.front() == '/';
  std::size_t start = absolute ? 1 : 0;
  bool trailingSlash = false;
  // The bound includes path.size() so that a final "/" yields one last empty segment. That segment
  // keeps the slash: "/a/" becomes "a" and "", joined again as "/a/".
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailingSlash = last;
    } else if (segment == "..") {
      // A ".." above the root is ignored, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      trailingSlash = last;
    } else {
      segments.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  // A final "." or ".." names a directory, so its slash is put back: "/a/b/.." gives "/a/".
  if (trailingSlash && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

// The views point into the text given to splitReference, which must outlive them. The flags tell
// an absent part from an empty one: "/a?" has a query, "/a" has none.
struct ReferenceParts {
  std::string_view scheme;
  bool hasAuthority = false;
  std::string_view authority;
  std::string_view path;
  bool hasQuery = false;
  std::string_view query;
};

ReferenceParts splitReference(std::string_view text) {
  ReferenceParts parts;
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  auto colon = text.find(':');
  auto firstDelimiter = text.find_first_of("/?");
  // A colon ends a scheme only when it comes before any "/" or "?", so "a/b:c" is a path.
  // "localhost:80" does read as scheme "localhost" and is then refused for lacking an authority.
  if (colon != std::string_view::npos && colon > 0 &&
      (firstDelimiter == std::string_view::npos || colon < firstDelimiter) &&
      std::isalpha(static_cast<unsigned char>(text[0])) && std::all_of(text.begin(), text.begin() + colon, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    parts.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    auto end = text.find_first_of("/?");
    parts.hasAuthority = true;
    parts.authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  }
  auto question = text.find('?');
  parts.path = text.substr(0, question);
  if (question != std::string_view::npos) {
    parts.hasQuery = true;
    parts.query = text.substr(question + 1);
  }
  return parts;
}

Result<Url> fromParts(std::string_view scheme, std::string_view authority, std::string path, bool hasQuery,
                      std::string_view query) {
  Url out;
  out.scheme = asciiLower(scheme);
  if (out.scheme != "http" && out.scheme != "https") return Error{"unsupported protocol scheme \"" + out.scheme + "\""};
  // The last "@" ends the user information, so everything before it is discarded and doesn't reach
  // the stored address.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  Result<HostPort> split = splitHostPort(authority);
  if (!split) return Error{"invalid host in address"};
  const std::string_view host = split->host;
  const std::string_view port = split->port;
  if (host.empty()) return Error{"no host in address"};
  // A colon is allowed only in a bracketed host. "%" is refused, so neither escaped host names nor
  // IPv6 zone suffixes get through.
  for (unsigned char c : host)
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("/?#@\\\"<>%[]").find(static_cast<char>(c)) != std::string_view::npos ||
        (c == ':' && !split->bracketed))
      return Error{"invalid host in address"};
  if (!port.empty() && !parsePort(port)) return Error{"invalid port in address"};
  out.host = asciiLower(host);
  out.explicitPort = !port.empty();
  out.port = port.empty() ? (out.scheme == "https" ? "443" : "80") : std::string(port);
  if (path.empty()) path = "/";
  out.target = encodeTargetBytes(path);
  // The "?" is kept even when the query is empty, because the two targets can differ for a server.
  if (hasQuery) out.target += "?" + encodeTargetBytes(query);
  return out;
}

}  // namespace

std::string Url::authority() const {
  if (explicitPort) return joinHostPort(host, port);
  // The host is stored without brackets, so a colon in it marks an IPv6 literal that needs them
  // back. fromParts depends on this when it parses the base's authority again.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Url::text() const { return scheme + "://" + authority() + target; }

std::string encodeTargetBytes(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (needsEncoding(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  ReferenceParts parts = splitReference(text);
  // Relative text is refused here. Unlike resolveReference, this path keeps dot segments as
  // written.
  if (parts.scheme.empty() || !parts.hasAuthority) return Error{"invalid address \"" + std::string(text) + "\""};
  return fromParts(parts.scheme, parts.authority, std::string(parts.path), parts.hasQuery, parts.query);
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  ReferenceParts parts = splitReference(reference);
  if (!parts.scheme.empty()) {
    if (!parts.hasAuthority) return Error{"invalid redirect address \"" + std::string(reference) + "\""};
    return fromParts(parts.scheme, parts.authority, removeDotSegments(parts.path), parts.hasQuery, parts.query);
  }
  // A reference such as "//other/x" takes only the scheme from the base.
  if (parts.hasAuthority)
    return fromParts(base.scheme, parts.authority, removeDotSegments(parts.path), parts.hasQuery, parts.query);

  // The query is cut off first, because a slash in it, as in "/a/b?u=/x", would be mistaken for
  // the last path slash below.
  std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  std::string_view baseQuery;
  bool baseHasQuery = false;
  if (auto question = base.target.find('?'); question != std::string::npos) {
    baseHasQuery = true;
    baseQuery = std::string_view(base.target).substr(question + 1);
  }
  std::string path;
  if (parts.path.empty()) {
    path = std::string(basePath);
    // An empty reference, or one with only a fragment, keeps the base's path and query. "?q" keeps
    // the path and replaces the query.
    if (!parts.hasQuery) return fromParts(base.scheme, base.authority(), path, baseHasQuery, baseQuery);
  } else if (parts.path.front() == '/') {
    path = removeDotSegments(parts.path);
  } else {
    // The reference replaces everything after the base's last slash: base "/a/b" with "../c"
    // merges to "/a/../c", which reduces to "/c".
    auto lastSlash = basePath.rfind('/');
    std::string merged = lastSlash == std::string_view::npos ? "/" : std::string(basePath.substr(0, lastSlash + 1));
    merged += parts.path;
    path = removeDotSegments(merged);
  }
  return fromParts(base.scheme, base.authority(), path, parts.hasQuery, parts.query);
}

}  // namespace quorvane::net
