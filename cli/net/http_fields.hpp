#pragma once
// Small HTTP helpers that the client and the relay share: token characters, field
// names and ASCII case.
#include <string>
#include <string_view>

namespace quorvane::net {

// A character allowed in a field name or a method (RFC 9110 5.6.2).
bool isTokenChar(unsigned char c);
// A non-empty run of token characters.
bool isToken(std::string_view text);
// "Content-Type" from "content-TYPE": the first letter and each letter after a
// hyphen upper case, the rest lower case. Names with characters outside the token
// set are returned unchanged.
std::string canonicalFieldName(std::string_view name);
// The text with A-Z lower-cased and every other byte left as it is.
std::string asciiLower(std::string_view text);

}  // namespace quorvane::net
