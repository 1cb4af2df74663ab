/*
 * Both helpers return new strings and leave their input alone. logEvent escapes a complete message
 * just before logLine, while callers use truncated beforehand on single values.
 */
#include "relay/event_log.hpp"

#include "core/log.hpp"

namespace quorvane::relay {

std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // U+0080..U+009F: C1 controls, CSI among them.
      escape(c);
      // The increment consumes the second byte too, so C2 9B becomes \xc2\x9b and is not examined
      // twice.
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string truncated(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With limit 2, "aé" (61 C3 A9) steps back from A9 to 1, giving "a…". The mark's three bytes
  // come on top of the limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

void logEvent(std::string_view message) { logLine(printable(message)); }

}  // namespace quorvane::relay
