// The --host of the client command the relay's pages show. The same rows are checked
// against inspector.js's clientHost in the browser test, so the two stay one rule.
#include <gtest/gtest.h>

#include <string>

#include "relay/inspector/index_page.hpp"

namespace {

TEST(ClientHost, LoopbackWithoutTlsIsLocalhostWithTlsANumberAndPort) {
  struct Case {
    std::string origin, host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "localhost:8080"},
      {"http://[::1]:8080", "localhost:8080"},
      {"http://localhost:8080", "localhost:8080"},
      {"http://tunnel.example.test:8080", "tunnel.example.test:8080"},
      {"https://localhost", "127.0.0.1:443"},
      {"https://localhost:8443", "127.0.0.1:8443"},
      {"https://127.0.0.1:8443", "127.0.0.1:8443"},
      {"https://[::1]:8443", "[::1]:8443"},
      {"https://tunnel.example.test", "tunnel.example.test"},
      {"https://[2001:db8::1]", "[2001:db8::1]"},
      // The page's script gave these before; the relay's index page gave "[::1]" (which the
      // client dials with TLS), "127.0.0.1", "localhost:80", "LOCALHOST:8080" and
      // "tunnel.example.test:443".
      {"http://[::1]", "localhost"},
      {"http://127.0.0.1", "localhost"},
      {"http://127.0.0.1:80", "localhost"},
      {"http://LOCALHOST:8080", "localhost:8080"},
      {"https://tunnel.example.test:443", "tunnel.example.test"},
      // Both gave "127.0.0.1", which the client dials without TLS.
      {"https://127.0.0.1", "127.0.0.1:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvane::relay::clientHost(c.origin), c.host) << c.origin;
}

}  // namespace
