/*
 * Each parse and decode call here returns an error, every value counts as null, and text is
 * written between quotes byte for byte.
 */
#include "cli/tunnel/json.hpp"

namespace quorvane::json {

Result<std::vector<member>> parseObject(std::string_view) { return Error{"not implemented"}; }
kind kindOf(std::string_view) { return kind::null; }
const char* kindName(kind) { return "null"; }
Result<std::string> decodeString(std::string_view) { return Error{"not implemented"}; }
void appendString(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

}  // namespace quorvane::json
