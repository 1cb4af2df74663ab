#pragma once
// Unpredictable bytes from the kernel (getrandom). Used for WebSocket keys and
// masks; it keeps the plain-ws path free of OpenSSL, whose start-up alone costs a
// few megabytes of memory.
#include <cstddef>

namespace quorvane::net {

void fillRandom(unsigned char* bytes, std::size_t count);

}  // namespace quorvane::net
