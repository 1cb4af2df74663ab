#pragma once
// The inspector's pages and their script and style, as the relay serves them. The pages
// are static markup: their script fills them in from the JSON API.
#include <optional>
#include <string_view>

namespace quorvane::relay {

// GET /<id>: the endpoint's live list of exchanges.
std::string_view inspectorPage();

// GET /_relay/exchange/<id>/<n>: one exchange in full.
std::string_view exchangePage();

struct StaticAsset {
  std::string_view contentType;
  std::string_view body;
};

// GET /_relay/static/<name>: "inspector.js" or "inspector.css"; nothing for other names.
std::optional<StaticAsset> staticAsset(std::string_view name);

}  // namespace quorvane::relay
