/*
 * Holds the inspector's static markup, script and style as constants in the program and hands them
 * out by page or by asset name. Both pages share one head and differ in the data-view value on the
 * body element.
 */
#include "relay/inspector_assets.hpp"

namespace quorvane::relay {
namespace {

// The asset links start at the root because the two pages are served at different path depths. The
// script is deferred, so the main element exists when it runs.
constexpr std::string_view pageHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>quorvane-relay inspector</title>\n"
    "<link rel=\"stylesheet\" href=\"/_relay/static/inspector.css\">\n"
    "<script src=\"/_relay/static/inspector.js\" defer></script>\n"
    "</head>\n";

constexpr std::string_view script = "// The inspector's script.\n";
constexpr std::string_view style = "body{font-family:system-ui,sans-serif;margin:2rem}\n";

}  // namespace

std::string inspectorPage(std::string_view) {
  return std::string(pageHead) + "<body data-view=\"list\">\n<main id=\"inspector\"></main>\n</body>\n</html>\n";
}

std::string exchangePage(std::string_view, std::uint64_t) {
  return std::string(pageHead) + "<body data-view=\"exchange\">\n<main id=\"inspector\"></main>\n</body>\n</html>\n";
}

// Names are matched exactly, including case.
std::optional<StaticAsset> staticAsset(std::string_view name) {
  if (name == "inspector.js") return StaticAsset{script, "text/javascript; charset=utf-8"};
  if (name == "inspector.css") return StaticAsset{style, "text/css; charset=utf-8"};
  return std::nullopt;
}

}  // namespace quorvane::relay
