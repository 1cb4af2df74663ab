#pragma once
// The body of POST /_relay/api/<id>/exchanges/<n>/replay: the changes to make to the
// stored request before it is sent again. Read from callers, so every member is
// checked: a method is a token, a path starts with "/" and holds no spaces or control
// bytes, field names are tokens and values hold no CR, LF or NUL.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "relay/state/history.hpp"

namespace quorvane::relay {

struct ReplayChanges {
  std::optional<std::string> method;
  std::optional<std::string> path;   // without the query
  std::optional<std::string> query;  // set with `path`: what followed "?", or ""
  std::optional<FieldList> headers;  // replaces the stored fields as a whole
  std::optional<std::string> body;   // from "body" (text) or "bodyBase64"
};

// An empty text or {} is no change. Unknown members are errors, so that a misspelt
// change is not silently left out.
Result<ReplayChanges> parseReplayChanges(std::string_view text);

}  // namespace quorvane::relay
