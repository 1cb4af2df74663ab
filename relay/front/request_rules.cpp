#include "relay/front/request_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <unordered_set>

#include "core/http_fields.hpp"

namespace quorvane::relay {
namespace {

namespace http = boost::beast::http;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The elements of a comma-separated field value, trimmed, empty ones left out.
std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> elements;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view element = trim(value.substr(0, comma));
    if (!element.empty()) elements.push_back(element);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return elements;
}

// uri-host [ ":" port ]: a registered name, an IPv4 address or an IP literal in brackets.
bool isHostValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("-._~!$&'()*+,;=%:[]").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::optional<Refusal> checkTransferCodings(const http::request_header<>& head) {
  std::vector<std::string> codings;
  bool present = false;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    present = true;
    for (std::string_view element : listElements(field.value())) {
      std::string_view coding = trim(element.substr(0, element.find(';')));
      codings.push_back(net::asciiLower(coding));
    }
  }
  if (!present) return std::nullopt;
  if (head.version() < 11) return Refusal{400, "bad request: Transfer-Encoding in an HTTP/1.0 request"};
  if (codings.empty() || codings.back() != "chunked")
    return Refusal{400, "bad request: the final transfer coding is not chunked"};
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return Refusal{400, "bad request: chunked is applied more than once"};
    return Refusal{501, "transfer coding not supported: " + codings[i]};
  }
  return std::nullopt;
}

// Fields that describe the caller's connection to the relay, not the request.
bool isHopByHop(std::string_view lowerName) {
  static constexpr std::array<std::string_view, 8> names = {
      "connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade", "expect"};
  return std::find(names.begin(), names.end(), lowerName) != names.end();
}

Route makeRoute(Route::Kind kind, std::string endpointId, std::string path, std::string query) {
  Route made{kind, std::move(endpointId), std::move(path), std::move(query), 0, {}};
  return made;
}

std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::uint64_t> exchangeNumber(std::string_view text) {
  std::uint64_t number = 0;
  auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || problem != std::errc{} || end != text.data() + text.size() || number == 0) return std::nullopt;
  return number;
}

// The routes under /_relay/ by their shape: the endpoint id stands for "{id}" and an
// exchange number for "{n}".
struct InspectorShape {
  std::string_view shape;
  Route::Kind kind;
};
constexpr InspectorShape inspectorShapes[] = {
    {"exchange/{id}/{n}", Route::exchangePage},
    {"api/{id}/events", Route::events},
    {"api/{id}/exchanges", Route::exchangeList},
    {"api/{id}/exchanges/{n}", Route::exchange},
    {"api/{id}/exchanges/{n}/request.body", Route::requestBody},
    {"api/{id}/exchanges/{n}/response.body", Route::responseBody},
    {"api/{id}/exchanges/{n}/replay", Route::replay},
};

// The routes under /_relay/ (`rest` is what follows it).
Route inspectorRoute(std::string_view rest, http::verb method) {
  Route notFound = makeRoute(Route::notFound, {}, {}, {});
  auto segments = splitSegments(rest);
  Route route = notFound;
  if (segments.size() == 2 && segments[0] == "static" && !segments[1].empty()) {
    route = makeRoute(Route::staticAsset, {}, std::string(segments[1]), {});
  } else {
    if (segments.size() < 2) return notFound;
    auto id = net::percentDecode(segments[1]);
    if (!id || id->empty()) return notFound;
    std::string shape = std::string(segments[0]) + "/{id}";
    for (std::size_t i = 2; i < segments.size(); ++i) {
      auto number = exchangeNumber(segments[i]);
      if (number) route.number = *number;
      shape += "/" + (number ? std::string("{n}") : std::string(segments[i]));
    }
    auto found = std::find_if(std::begin(inspectorShapes), std::end(inspectorShapes),
                              [&](const InspectorShape& known) { return known.shape == shape; });
    if (found == std::end(inspectorShapes)) return notFound;
    route.kind = found->kind;
    route.endpointId = std::move(*id);
  }
  bool readOnly = method == http::verb::get || method == http::verb::head;
  if (route.kind == Route::replay && method != http::verb::post) {
    route.allowed = "POST";
  } else if (route.kind == Route::events && method != http::verb::get) {
    route.allowed = "GET";
  } else if (route.kind != Route::replay && route.kind != Route::events && !readOnly) {
    route.allowed = "GET, HEAD";
  }
  if (!route.allowed.empty()) route.kind = Route::wrongMethod;
  return route;
}

}  // namespace

bool isReservedId(std::string_view endpointId) { return endpointId == "tunnel" || endpointId == "_relay"; }

std::vector<std::string> connectionOptions(std::string_view value) {
  std::vector<std::string> names;
  for (std::string_view element : listElements(value)) names.push_back(net::asciiLower(element));
  return names;
}

Route routeOf(std::string_view target, http::verb method) {
  if (!target.starts_with('/')) return makeRoute(Route::badTarget, {}, {}, {});
  auto questionMark = target.find('?');
  std::string_view path = target.substr(0, questionMark);
  std::string query(questionMark == std::string_view::npos ? std::string_view{} : target.substr(questionMark + 1));
  bool readOnly = method == http::verb::get || method == http::verb::head;
  if (path == "/") return makeRoute(readOnly ? Route::index : Route::notFound, {}, {}, {});

  auto slash = path.find('/', 1);
  std::string id(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  if (id.empty()) return makeRoute(Route::notFound, {}, {}, {});
  if (id == "_relay") {
    if (slash == std::string_view::npos) return makeRoute(Route::notFound, {}, {}, {});
    return inspectorRoute(path.substr(slash + 1), method);
  }
  if (id == "tunnel" && slash != std::string_view::npos) {
    std::string tunnelId(path.substr(slash + 1));
    if (tunnelId.empty() || tunnelId.find('/') != std::string::npos) return makeRoute(Route::notFound, {}, {}, {});
    return makeRoute(Route::tunnel, std::move(tunnelId), {}, {});
  }
  if (slash == std::string_view::npos) {
    if (readOnly) return makeRoute(Route::inspect, std::move(id), {}, {});
    return makeRoute(Route::forward, std::move(id), "/", std::move(query));
  }
  return makeRoute(Route::forward, std::move(id), std::string(path.substr(slash)), std::move(query));
}

std::optional<Refusal> checkRequestHead(const http::request_header<>& head) {
  std::size_t hosts = 0;
  for (const auto& field : head) {
    if (field.name() != http::field::host) continue;
    ++hosts;
    if (!isHostValue(field.value())) return Refusal{400, "bad request: invalid Host field"};
  }
  if (hosts > 1) return Refusal{400, "bad request: more than one Host field"};
  if (hosts == 0 && head.version() >= 11) return Refusal{400, "bad request: no Host field"};
  return checkTransferCodings(head);
}

FieldList forwardedHeaders(const http::request_header<>& head) {
  std::unordered_set<std::string> left;
  for (const auto& field : head) {
    if (field.name() != http::field::connection) continue;
    for (auto& name : connectionOptions(field.value())) left.insert(std::move(name));
  }
  left.insert("accept-encoding");
  FieldList headers;
  for (const auto& field : head) {
    std::string lower = net::asciiLower(field.name_string());
    if (isHopByHop(lower) || !left.insert(lower).second) continue;
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

}  // namespace quorvane::relay
