/*
 * Fills a buffer from getrandom, repeating after short or interrupted reads. On any other error
 * std::random_device supplies the remaining bytes, starting where the advanced pointer stands.
 */
#include "cli/net/random.hpp"

#include <cerrno>
#include <random>

#include <sys/random.h>

namespace quorvane::net {

void fillRandom(unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t got = getrandom(bytes, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Kernels without getrandom: the standard library's device source.
      std::random_device device;
      for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(device());
      return;
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
}

}  // namespace quorvane::net
