#include "cli/net/proxy.hpp"

#include <cstdlib>

namespace quorvane::net {

std::optional<std::string> processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<std::optional<proxyEndpoint>> proxyFor(std::string_view, std::string_view, std::string_view,
                                              const environmentLookup&) {
  return std::optional<proxyEndpoint>{};
}

boost::asio::awaitable<Result<Done>> openProxyTunnel(boost::asio::ip::tcp::socket&, const proxyEndpoint&,
                                                     std::string_view, std::string_view) {
  co_return Error{"proxy: not supported"};
}

}  // namespace quorvane::net
