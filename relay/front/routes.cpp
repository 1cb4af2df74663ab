#include "relay/front/routes.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "core/http_fields.hpp"

namespace quorvane::relay {
namespace {

namespace http = boost::beast::http;

// The result has at least one segment, and a trailing "/" adds an empty one: "static/" gives
// "static" and "".
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// Takes a whole segment of decimal digits that fits 64 bits. "0" and "12a" give nothing, and
// inspectorRoute then compares them as literal text.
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
  Route notFound{.kind = Route::notFound};
  auto segments = splitSegments(rest);
  Route route = notFound;
  if (segments.size() == 2 && segments[0] == "static" && !segments[1].empty()) {
    route = Route{.kind = Route::staticAsset, .path = std::string(segments[1])};
  } else if (segments.size() == 1 && (segments[0] == "health" || segments[0] == "metrics")) {
    route = Route{.kind = segments[0] == "health" ? Route::health : Route::metrics};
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

Route routeOf(std::string_view target, http::verb method, Side side) {
  if (!target.starts_with('/')) return Route{.kind = Route::badTarget};
  auto questionMark = target.find('?');
  std::string_view path = target.substr(0, questionMark);
  std::string query(questionMark == std::string_view::npos ? std::string_view{} : target.substr(questionMark + 1));
  bool readOnly = method == http::verb::get || method == http::verb::head;
  if (path == "/") return Route{.kind = readOnly && side == Side::owner ? Route::index : Route::notFound, .side = side};

  auto slash = path.find('/', 1);
  std::string id(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  if (side == Side::ingest) {
    // Every method on /<ingest-id> goes to "/".
    if (id.empty() || isReservedId(id)) return Route{.kind = Route::notFound, .side = side};
    return Route{.kind = Route::forward,
                 .endpointId = std::move(id),
                 .path = slash == std::string_view::npos ? "/" : std::string(path.substr(slash)),
                 .query = std::move(query),
                 .side = side};
  }
  if (id.empty()) return Route{.kind = Route::notFound};
  if (id == "_relay") {
    if (slash == std::string_view::npos) return Route{.kind = Route::notFound};
    return inspectorRoute(path.substr(slash + 1), method);
  }
  if (id == "tunnel" && slash != std::string_view::npos) {
    std::string tunnelId(path.substr(slash + 1));
    if (tunnelId.empty() || tunnelId.find('/') != std::string::npos) return Route{.kind = Route::notFound};
    return Route{.kind = Route::tunnel, .endpointId = std::move(tunnelId)};
  }
  if (isReservedId(id)) return Route{.kind = Route::notFound};
  if (slash == std::string_view::npos && readOnly) return Route{.kind = Route::inspect, .endpointId = std::move(id)};
  return Route{.kind = Route::ingestOnly, .endpointId = std::move(id)};
}

}  // namespace quorvane::relay
