#pragma once
// Small HTTP helpers that the client and the relay share: token characters, field
// names, ASCII case and percent-encoding.
#include <optional>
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
// "%41b" gives "Ab"; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);
// Every byte but letters, digits and those in `kept` written as %XX.
std::string percentEncode(std::string_view text, std::string_view kept);

}  // namespace quorvane::net
