#include "relay/front/host_names.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/host_port.hpp"
#include "core/http_fields.hpp"
#include "core/text.hpp"
#include "relay/front/public_url.hpp"

namespace quorvane::relay {
namespace {

std::string hostOf(std::string_view authority) {
  Result<HostPort> split = splitHostPort(authority);
  return net::asciiLower(split ? split->host : authority);
}

bool isAddress(const std::string& host) {
  boost::system::error_code error;
  boost::asio::ip::make_address(host, error);
  return !error;
}

}  // namespace

Admission checkHostName(const Settings& settings, std::string_view hostField) {
  if (hostField.empty()) return {};
  std::string host = hostOf(hostField);
  if (host.ends_with('.')) host.pop_back();  // the same name, fully qualified
  if (isAddress(host) || host == "localhost" || host.ends_with(".localhost")) return {};
  if (host == hostOf(settings.listenText)) return {};
  if (settings.publicUrl && host == hostOf(authorityOf(*settings.publicUrl))) return {};
  return Refusal{421, "this relay does not answer for the host name " + quoted(truncated(host, 256)) +
                          ": use its address, localhost, or the name given with --public-url"};
}

}  // namespace quorvane::relay
