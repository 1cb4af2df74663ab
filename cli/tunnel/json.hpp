#pragma once
// The small JSON reader and writer the tunnel speaks. The reader keeps each member's
// value as raw JSON text (a view into the input) and decodes only what is asked for;
// the writer escapes strings the way the tunnel service expects.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/result.hpp"

namespace quorvane::json {

// One member of an object: its decoded name and its value as raw JSON text.
struct Member {
  std::string name;
  std::string_view value;
};

enum class Kind { null, boolean, number, string, array, object };

// How deeply arrays and objects may nest before the reader gives up on a message.
inline constexpr std::size_t maxDepth = 10000;

// Parses the first JSON value of `text` as an object; anything after it is not
// looked at. A null counts as an object without members. Fails on malformed or
// truncated input, on any other kind of value, and on nesting deeper than a bound.
// Every nested value is validated; member values stay raw.
Result<std::vector<Member>> parseObject(std::string_view text);

// Called once per member, in message order. Returning an error stops the parse
// and makes it the parse's result.
using MemberVisitor = std::function<std::optional<Error>(std::string name, std::string_view value)>;

// parseObject without collecting: hands each member to `visit` as it is read, so a
// caller that keeps only a few members never holds a list of all of them.
std::optional<Error> visitObject(std::string_view text, const MemberVisitor& visit);

// The kind of a raw value taken from a parsed object.
Kind kindOf(std::string_view rawValue);
const char* kindName(Kind k);  // "string", "number", "object", ...

// Decodes a raw string value. Lone or mismatched surrogate escapes and bytes that
// are not valid UTF-8 become U+FFFD, one per byte, so the result is always valid UTF-8.
Result<std::string> decodeString(std::string_view rawValue);

// Appends `text` as a quoted JSON string: \" \\ \b \t \n \f \r, other control bytes
// as \u00xx, < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, and each byte
// that is not part of valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view text);

// Whether two UTF-8 names are equal under simple Unicode case folding, the way
// member names are matched against the keys of a record.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace quorvane::json
