#pragma once
// The inspector's pages, script and style: the files of relay/inspector/static/, built
// into the binary by embed.cmake there, so the relay needs nothing beside itself.
#include <span>
#include <string_view>

namespace quorvane::relay {

struct InspectorFile {
  std::string_view name;  // the file's name in relay/inspector/static/, e.g. "inspector.js"
  std::string_view bytes;
};

std::span<const InspectorFile> inspectorFiles();

}  // namespace quorvane::relay
