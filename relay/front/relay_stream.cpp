/*
 * Formats the connection's remote address as text; a socket that is no longer connected gives
 * "unknown peer" instead of an exception.
 */
#include "relay/front/relay_stream.hpp"

namespace quorvane::relay {

std::string RelayStream::peer() const {
  boost::system::error_code error;
  auto endpoint = socket().remote_endpoint(error);
  if (error) return "unknown peer";
  auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

}  // namespace quorvane::relay
