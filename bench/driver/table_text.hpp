#pragma once
// How the printed tables write figures and line up their columns.
#include <cmath>
#include <cstdio>
#include <string>

#include "bench/driver/spread.hpp"

namespace quorvane::bench {

inline std::string number(double value) {
  char text[32];
  double magnitude = std::fabs(value);
  std::snprintf(text, sizeof text, magnitude >= 100 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.2f", value);
  return text;
}

inline std::string describe(const Spread& s) {
  if (s.empty) return "-";
  if (s.min == s.max) return number(s.median);
  return number(s.median) + " [" + number(s.min) + "–" + number(s.max) + "]";
}

// Pads to a width counted in characters, not bytes (the table holds "µ" and "–").
inline std::string pad(const std::string& text, std::size_t width) {
  std::size_t characters = 0;
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  return characters >= width ? text + " " : text + std::string(width - characters, ' ');
}

}  // namespace quorvane::bench
