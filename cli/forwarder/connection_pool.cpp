/*
 * Tests an idle socket with a non-blocking one-byte peek; waiting data, end of stream and other
 * errors fail it.
 */
#include "cli/forwarder/connection_pool.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace quorvane {

bool isQuiet(net::tcp::socket& socket) {
  char byte = 0;
  ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace quorvane
