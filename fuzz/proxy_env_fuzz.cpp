// Proxy selection from arbitrary bytes. The input, split at NUL bytes, gives the proxy
// variable's value, the NO_PROXY list, the target host, its port and REQUEST_METHOD
// (absent when there are fewer parts). Besides crashes, this checks that a parsed
// proxy is complete and never shows its password, and that the selection agrees
// with the separately callable steps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/net/proxy.hpp"
#include "core/host_port.hpp"

namespace {

using namespace quorvane::net;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkEndpoint(const ProxyEndpoint& proxy) {
  check(!proxy.host.empty());
  check(quorvane::parsePort(proxy.port).ok());
  check(!proxy.password || proxy.user);
  check(proxy.display.ends_with(":" + proxy.port));
  if (proxy.password) check(proxy.display.find(":xxxxx@") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (true) {
    std::size_t end = input.find('\0');
    parts.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  parts.resize(std::max<std::size_t>(parts.size(), 4));
  const std::string& value = parts[0];
  const std::string& noProxy = parts[1];
  const std::string& host = parts[2];
  const std::string& port = parts[3];
  std::optional<std::string> requestMethod;
  if (parts.size() > 4) requestMethod = parts[4];

  auto parsed = parseProxyValue(value);
  if (parsed && *parsed) checkEndpoint(**parsed);
  if (!parsed) check(parsed.error().starts_with("proxy: unknown scheme: "));
  bool bypassed = noProxyMatches(noProxy, host, port);

  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY" || name == "HTTP_PROXY") return value;
    if (name == "NO_PROXY") return noProxy;
    if (name == "REQUEST_METHOD") return requestMethod;
    return std::nullopt;
  };
  for (std::string_view scheme : {"wss", "ws"}) {
    auto chosen = proxyFor(scheme, host, port, lookup);
    if (chosen && *chosen) {
      checkEndpoint(**chosen);
      check(!bypassed);
      check(parsed && *parsed && (*chosen)->display == (*parsed)->display);
    }
    bool cgiRefusal = scheme == "ws" && requestMethod && !value.empty();
    if (!chosen && !cgiRefusal) check(!parsed && chosen.error() == parsed.error());
  }
  return 0;
}
