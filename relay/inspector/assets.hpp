#pragma once
// The inspector's pages and their script and style, built into the binary. The pages
// are static markup: the script renders everything from the JSON API, so nothing a
// caller or client sent is ever part of the markup.
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::relay {

struct StaticAsset {
  std::string_view body;
  std::string_view contentType;
};

// The pages are the same for every endpoint and exchange: their script reads which one
// to show from the page's own address.

// GET /<id>: the endpoint's live list.
std::string inspectorPage();

// GET /_relay/exchange/<id>/<n>: one exchange in full (the relay has checked that it exists).
std::string exchangePage();

// GET /_relay/static/<name>: "inspector.js", "inspector.css"; nothing for other names.
std::optional<StaticAsset> staticAsset(std::string_view name);

}  // namespace quorvane::relay
