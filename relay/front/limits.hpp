#pragma once
// Bounds of the HTTP side that more than one of its files keeps.
#include <chrono>
#include <cstdint>

namespace quorvane::relay {

// A request head (request line and fields) may take 64 KiB. Beast cannot hold a
// field of 64 KiB or more at all, in a request or in a response.
inline constexpr std::uint32_t headLimit = 64 * 1024;
// How long writing one answer, or reading one request's body, may take.
inline constexpr auto transferLimit = std::chrono::minutes(5);

}  // namespace quorvane::relay
