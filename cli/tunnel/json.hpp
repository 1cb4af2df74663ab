#pragma once
// The small JSON reader and writer the tunnel speaks. The reader keeps each member's
// value as raw JSON text (a view into the input) and decodes only what is asked for;
// the writer escapes strings the way the tunnel service expects.
#include <string>
#include <string_view>
#include <vector>

#include "cli/result.hpp"

namespace quorvane::json {

// One member of an object: its decoded name and its value as raw JSON text.
struct member {
  std::string name;
  std::string_view value;
};

enum class kind { null, boolean, number, string, array, object };

// Parses the first JSON value of `text` as an object; anything after it is not
// looked at. A null counts as an object without members. Fails on malformed or
// truncated input, on any other kind of value, and on nesting deeper than a bound.
Result<std::vector<member>> parseObject(std::string_view text);

// The kind of a raw value taken from a parsed object.
kind kindOf(std::string_view rawValue);
const char* kindName(kind k);  // "string", "number", "object", ...

// Decodes a raw string value. Lone or mismatched surrogate escapes and bytes that
// are not valid UTF-8 become U+FFFD.
Result<std::string> decodeString(std::string_view rawValue);

// Appends `text` as a quoted JSON string: \" \\ \b \t \n \f \r, other control bytes
// as \u00xx, < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, and each byte
// that is not part of valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view text);

}  // namespace quorvane::json
