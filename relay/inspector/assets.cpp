/*
 * Finds the embedded pages, script and style by file name. The pages are read under fixed names,
 * while a requested name must first be in servedFiles, which also gives its content type.
 */
#include "relay/inspector/assets.hpp"

#include "relay/inspector/embedded_files.hpp"

namespace quorvane::relay {
namespace {

// The files served under /_relay/static/; the pages have routes of their own.
struct ServedFile {
  std::string_view name;
  std::string_view contentType;
};
constexpr ServedFile servedFiles[] = {
    {"inspector.js", "text/javascript; charset=utf-8"},
    {"inspector.css", "text/css; charset=utf-8"},
};

// Gives an empty view when no embedded file has the name, so renaming a file without changing its
// name here yields an empty page.
std::string_view fileBytes(std::string_view name) {
  for (const InspectorFile& file : inspectorFiles())
    if (file.name == name) return file.bytes;
  return {};
}

}  // namespace

std::string inspectorPage() { return std::string(fileBytes("endpoint.html")); }

std::string exchangePage() { return std::string(fileBytes("exchange.html")); }

std::optional<StaticAsset> staticAsset(std::string_view name) {
  for (const ServedFile& file : servedFiles)
    if (file.name == name) return StaticAsset{fileBytes(name), file.contentType};
  return std::nullopt;
}

}  // namespace quorvane::relay
