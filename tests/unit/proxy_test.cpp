#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cli/net/http_connect.hpp"
#include "cli/net/proxy.hpp"
#include "cli/net/socks5.hpp"

namespace {

using namespace quorvane::net;
using namespace std::string_literals;
using Environment = std::map<std::string, std::string>;

EnvironmentLookup lookupIn(const Environment& variables) {
  return [variables](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// What proxyFor decided, as one comparable text: "direct", the proxy's Display, or
// "error: " and the error text.
std::string decision(std::string_view scheme, std::string_view host, const Environment& variables,
                     std::string_view port = "443") {
  auto proxy = proxyFor(scheme, host, port, lookupIn(variables));
  if (!proxy) return "error: " + proxy.error();
  if (!*proxy) return "direct";
  return (*proxy)->display;
}

const std::string cgiRefusal =
    "error: proxy: refusing to use HTTP_PROXY from a CGI environment (REQUEST_METHOD is set)";

struct SelectionCase {
  const char* what;
  const char* scheme;
  const char* host;
  Environment variables;
  std::string expected;
};

TEST(ProxySelection, ChoosesTheVariableForTheScheme) {
  const Environment both{{"HTTPS_PROXY", "http://secure:1"}, {"HTTP_PROXY", "http://plain:2"}};
  const std::vector<SelectionCase> cases{
      {"wss reads HTTPS_PROXY", "wss", "service.test", both, "http://secure:1"},
      {"https reads HTTPS_PROXY", "https", "service.test", both, "http://secure:1"},
      {"ws reads HTTP_PROXY", "ws", "service.test", both, "http://plain:2"},
      {"http reads HTTP_PROXY", "http", "service.test", both, "http://plain:2"},
      {"lower case is read", "wss", "service.test", {{"https_proxy", "http://lower:3"}}, "http://lower:3"},
      {"upper case first",
       "wss",
       "service.test",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "http://upper:1"},
      {"empty upper counts as unset",
       "wss",
       "service.test",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}},
       "http://lower:2"},
      {"unparsable upper counts as unset",
       "ws",
       "service.test",
       {{"HTTP_PROXY", "http://bad host:1"}, {"http_proxy", "http://lower:2"}},
       "http://lower:2"},
      {"unparsable alone is ignored", "wss", "service.test", {{"HTTPS_PROXY", "::not an address::"}}, "direct"},
      {"nothing set", "wss", "service.test", {}, "direct"},
      {"the other scheme's variable is not used", "wss", "service.test", {{"HTTP_PROXY", "http://plain:2"}}, "direct"},
      {"value without a scheme is http",
       "wss",
       "service.test",
       {{"HTTPS_PROXY", "proxy.test:3128"}},
       "http://proxy.test:3128"},
      {"http default port", "wss", "service.test", {{"HTTPS_PROXY", "http://proxy.test"}}, "http://proxy.test:80"},
      {"socks5 default port",
       "wss",
       "service.test",
       {{"HTTPS_PROXY", "socks5://proxy.test"}},
       "socks5://proxy.test:1080"},
      {"socks5h", "wss", "service.test", {{"HTTPS_PROXY", "socks5h://proxy.test:9050"}}, "socks5h://proxy.test:9050"},
      {"scheme case", "wss", "service.test", {{"HTTPS_PROXY", "HTTP://proxy.test:1"}}, "http://proxy.test:1"},
      {"https proxy",
       "wss",
       "service.test",
       {{"HTTPS_PROXY", "https://proxy.test:443"}},
       "error: proxy: unknown scheme: https"},
      {"unknown scheme",
       "wss",
       "service.test",
       {{"HTTPS_PROXY", "ftp://proxy.test:21"}},
       "error: proxy: unknown scheme: ftp"},
      {"unknown scheme in upper is final",
       "wss",
       "service.test",
       {{"HTTPS_PROXY", "Gopher://proxy.test:70"}, {"https_proxy", "http://lower:2"}},
       "error: proxy: unknown scheme: gopher"},
      {"unknown scheme unused for a bypassed host",
       "wss",
       "localhost",
       {{"HTTPS_PROXY", "ftp://proxy.test:21"}},
       "direct"},
      {"other connection schemes go direct", "ftp", "service.test", both, "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(decision(c.scheme, c.host, c.variables), c.expected) << c.what;
}

TEST(ProxySelection, RefusesHttpProxyInACgiEnvironment) {
  const std::vector<SelectionCase> cases{
      {"ws", "ws", "service.test", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}}, cgiRefusal},
      {"http", "http", "service.test", {{"REQUEST_METHOD", "POST"}, {"HTTP_PROXY", "http://p:1"}}, cgiRefusal},
      {"even for localhost", "ws", "localhost", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}}, cgiRefusal},
      {"even for a loopback address",
       "http",
       "127.0.0.1",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}},
       cgiRefusal},
      {"even when NO_PROXY matches",
       "ws",
       "service.test",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
       cgiRefusal},
      {"even for an unparsable value",
       "ws",
       "service.test",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "not a proxy"}},
       cgiRefusal},
      {"an empty REQUEST_METHOD counts",
       "ws",
       "service.test",
       {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://p:1"}},
       cgiRefusal},
      {"an empty HTTP_PROXY names nothing",
       "ws",
       "service.test",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", ""}},
       "direct"},
      {"lower-case http_proxy is used",
       "ws",
       "service.test",
       {{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://lower:2"}},
       "http://lower:2"},
      {"secure connections are not affected",
       "wss",
       "service.test",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}},
       "http://s:2"},
      {"without REQUEST_METHOD it is used", "ws", "service.test", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decision(c.scheme, c.host, c.variables), c.expected) << c.what;
}

TEST(ProxySelection, LoopbackNeverUsesAProxy) {
  const Environment proxied{{"HTTPS_PROXY", "http://p:1"}};
  for (const char* host : {"localhost", "LocalHost", "localhost.", "api.localhost", "127.0.0.1", "127.255.0.9", "::1",
                           "[::1]", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"})
    EXPECT_EQ(decision("wss", host, proxied), "direct") << host;
  for (const char* host : {"localhost.example.com", "mylocalhost", "128.0.0.1", "::2", "10.0.0.1"})
    EXPECT_EQ(decision("wss", host, proxied), "http://p:1") << host;
}

TEST(ProxySelection, ReadsNoProxyUpperCaseFirst) {
  const std::vector<SelectionCase> cases{
      {"NO_PROXY", "wss", "service.test", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "service.test"}}, "direct"},
      {"no_proxy", "wss", "service.test", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "service.test"}}, "direct"},
      {"upper wins",
       "wss",
       "service.test",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.test"}, {"no_proxy", "service.test"}},
       "http://p:1"},
      {"empty upper counts as unset",
       "wss",
       "service.test",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "service.test"}},
       "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(decision(c.scheme, c.host, c.variables), c.expected) << c.what;
}

struct NoProxyCase {
  const char* list;
  const char* host;
  const char* port;
  bool matches;
};

TEST(NoProxy, MatchesEntries) {
  const std::vector<NoProxyCase> cases{
      {"example.com", "example.com", "443", true},
      {"example.com", "a.example.com", "443", true},
      {"example.com", "a.b.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"example.com", "example.org", "443", false},
      {"example.com", "com", "443", false},
      {".example.com", "example.com", "443", true},
      {".example.com", "a.example.com", "443", true},
      {"*.example.com", "example.com", "443", true},
      {"*.example.com", "a.example.com", "443", true},
      {"example.com.", "a.example.com", "443", true},
      {"example.com", "example.com.", "443", true},
      {"EXAMPLE.com", "a.Example.COM", "443", true},
      {"*", "anything.test", "1", true},
      {"other.test, *", "anything.test", "1", true},
      {" other.test ,  example.com ", "example.com", "443", true},
      {"other.test,,\t,example.com", "example.com", "443", true},
      {"", "example.com", "443", false},
      {"example.com:443", "example.com", "443", true},
      {"example.com:443", "a.example.com", "443", true},
      {"example.com:443", "example.com", "80", false},
      {"example.com:bad", "example.com", "443", false},
      {"10.0.0.1", "10.0.0.1", "443", true},
      {"10.0.0.1", "10.0.0.2", "443", false},
      {"10.0.0.1:8443", "10.0.0.1", "8443", true},
      {"10.0.0.1:8443", "10.0.0.1", "443", false},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.0/24", "192.168.1.77", "443", true},
      {"192.168.1.0/24", "192.168.2.1", "443", false},
      {"192.168.1.128/25", "192.168.1.127", "443", false},
      {"0.0.0.0/0", "203.0.113.9", "443", true},
      {"0.0.0.0/0", "2001:db8::1", "443", false},
      {"10.0.0.0/33", "10.0.0.1", "443", false},
      {"10.0.0.0/x", "10.0.0.1", "443", false},
      {"/8", "10.0.0.1", "443", false},
      {"2001:db8::1", "2001:db8::1", "443", true},
      {"2001:db8::1", "[2001:db8::1]", "443", true},
      {"2001:DB8:0::1", "2001:db8::1", "443", true},
      {"2001:db8::1", "2001:db8::2", "443", false},
      {"[2001:db8::1]", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      {"[2001:db8::1", "2001:db8::1", "443", false},
      {"2001:db8::/32", "2001:db8:ffff::1", "443", true},
      {"2001:db8::/32", "2001:db9::1", "443", false},
      {"2001:db8::/32", "10.0.0.1", "443", false},
      {"3.4", "10.1.3.4", "443", false},  // names never match address literals
      {"example.com", "10.0.0.1", "443", false},
      {"10.0.0.1", "ten.example.com", "443", false},
      {".", "example.com", "443", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.matches)
        << "NO_PROXY=\"" << c.list << "\" host " << c.host << " port " << c.port;
}

struct ValueCase {
  const char* value;
  std::string display;  // "" when the value is ignored, "error: ..." when refused
  std::optional<std::string> user;
  std::optional<std::string> password;
};

TEST(ProxyValue, ParsesAddressesAndCredentials) {
  const std::vector<ValueCase> cases{
      {"http://proxy.test:3128", "http://proxy.test:3128", {}, {}},
      {"proxy.test:3128", "http://proxy.test:3128", {}, {}},
      {"proxy.test", "http://proxy.test:80", {}, {}},
      {"http://proxy.test:3128/", "http://proxy.test:3128", {}, {}},
      {"  http://proxy.test:3128\t", "http://proxy.test:3128", {}, {}},
      {"http://proxy.test:", "http://proxy.test:80", {}, {}},
      {"http://proxy.test:08080", "http://proxy.test:8080", {}, {}},
      {"http://10.1.2.3:1", "http://10.1.2.3:1", {}, {}},
      {"http://[::1]:8080", "http://[::1]:8080", {}, {}},
      {"[2001:db8::5]", "http://[2001:db8::5]:80", {}, {}},
      {"socks5://proxy.test", "socks5://proxy.test:1080", {}, {}},
      {"http://user:secret@proxy.test:1", "http://user:xxxxx@proxy.test:1", "user", "secret"},
      {"user:secret@proxy.test:1", "http://user:xxxxx@proxy.test:1", "user", "secret"},
      {"http://user@proxy.test:1", "http://user@proxy.test:1", "user", {}},
      {"http://user:@proxy.test:1", "http://user:xxxxx@proxy.test:1", "user", ""},
      {"http://:secret@proxy.test:1", "http://:xxxxx@proxy.test:1", "", "secret"},
      {"http://@proxy.test:1", "http://proxy.test:1", {}, {}},
      {"http://us%40er:p%3As%2Fs@proxy.test:1", "http://us@er:xxxxx@proxy.test:1", "us@er", "p:s/s"},
      {"http://user:p@ss@proxy.test:1", "http://user:xxxxx@proxy.test:1", "user", "p@ss"},
      {"socks5h://user:secret@proxy.test:1", "socks5h://user:xxxxx@proxy.test:1", "user", "secret"},
      // Not addresses: ignored.
      {"", "", {}, {}},
      {"http://", "", {}, {}},
      {"http://:80", "", {}, {}},
      {"http://proxy.test:0", "", {}, {}},
      {"http://proxy.test:65536", "", {}, {}},
      {"http://proxy.test:12ab", "", {}, {}},
      {"http://proxy test:1", "", {}, {}},
      {"http://[::1:1", "", {}, {}},
      {"http://[10.0.0.1]:1", "", {}, {}},
      {"http://[::1]x", "", {}, {}},
      {"http://user:%zz@proxy.test:1", "", {}, {}},
      {"http://user:%4@proxy.test:1", "", {}, {}},
      {"1http://proxy.test:1", "", {}, {}},
      {"::1", "", {}, {}},
      {"//proxy.test:1", "", {}, {}},
      // Addresses with a scheme that isn't spoken.
      {"https://proxy.test:443", "error: proxy: unknown scheme: https", {}, {}},
      {"socks4://proxy.test:1080", "error: proxy: unknown scheme: socks4", {}, {}},
      {"FTP://proxy.test", "error: proxy: unknown scheme: ftp", {}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parseProxyValue(c.value);
    std::string display = !parsed ? "error: " + parsed.error() : *parsed ? (*parsed)->display : "";
    EXPECT_EQ(display, c.display) << c.value;
    if (!parsed || !*parsed) continue;
    EXPECT_EQ((*parsed)->user, c.user) << c.value;
    EXPECT_EQ((*parsed)->password, c.password) << c.value;
  }
}

TEST(ProxyValue, SetsKindHostAndPort) {
  auto socks = parseProxyValue("socks5h://[fd00::7]:9050");
  ASSERT_TRUE(socks && *socks);
  EXPECT_EQ((*socks)->kind, ProxyEndpoint::Kind::socks5);
  EXPECT_EQ((*socks)->host, "fd00::7");
  EXPECT_EQ((*socks)->port, "9050");
  auto http = parseProxyValue("proxy.test");
  ASSERT_TRUE(http && *http);
  EXPECT_EQ((*http)->kind, ProxyEndpoint::Kind::http);
  EXPECT_EQ((*http)->port, "80");
}

ProxyEndpoint httpProxy(std::string_view value) {
  auto parsed = parseProxyValue(value);
  EXPECT_TRUE(parsed && *parsed) << value;
  return parsed && *parsed ? **parsed : ProxyEndpoint{};
}

TEST(HttpConnect, WritesTheRequest) {
  struct RequestCase {
    const char* proxy;
    const char* host;
    const char* port;
    std::string request;
  };
  const std::vector<RequestCase> cases{
      {"http://p:1", "service.test", "443", "CONNECT service.test:443 HTTP/1.1\r\nHost: service.test:443\r\n\r\n"},
      {"http://user:pass@p:1", "service.test", "443",
       "CONNECT service.test:443 HTTP/1.1\r\nHost: service.test:443\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"http://user:@p:1", "service.test", "443",
       "CONNECT service.test:443 HTTP/1.1\r\nHost: service.test:443\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {"http://user@p:1", "service.test", "443", "CONNECT service.test:443 HTTP/1.1\r\nHost: service.test:443\r\n\r\n"},
      {"http://p%C3%A4ul:%C3%BC@p:1", "service.test", "80",
       "CONNECT service.test:80 HTTP/1.1\r\nHost: service.test:80\r\n"
       "Proxy-Authorization: Basic cMOkdWw6w7w=\r\n\r\n"},
      {"http://p:1", "2001:db8::1", "8443", "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n"},
      {"http://p:1", "[2001:db8::1]", "8443",
       "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto request = connectRequest(httpProxy(c.proxy), c.host, c.port);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*request, c.request) << c.proxy;
  }
}

TEST(HttpConnect, RefusesTargetsThatCouldAddLines) {
  for (const char* host : {"a.test\r\nX-Injected: 1", "a.test b", "", "a/b"})
    EXPECT_FALSE(connectRequest(httpProxy("http://p:1"), host, "443")) << host;
  EXPECT_FALSE(connectRequest(httpProxy("http://p:1"), "a.test", "443\r\n"));
}

TEST(HttpConnect, FindsTheEndOfTheAnswer) {
  EXPECT_EQ(connectAnswerEnd("HTTP/1.1 200 OK\r\n\r\n"), 19u);
  EXPECT_EQ(connectAnswerEnd("HTTP/1.1 200 OK\r\nA: b\r\n\r\n\x16\x03\x01"), 25u);
  EXPECT_EQ(connectAnswerEnd("HTTP/1.1 200 OK\n\nrest"), 17u);
  EXPECT_EQ(connectAnswerEnd("HTTP/1.1 200 OK\r\nA: b\r\n"), std::nullopt);
  EXPECT_EQ(connectAnswerEnd("HTTP/1.1 200 OK\r\n\r"), std::nullopt);
  EXPECT_EQ(connectAnswerEnd(""), std::nullopt);
}

TEST(HttpConnect, ReadsTheAnswer) {
  struct AnswerCase {
    std::string header;
    std::string error;  // empty for success
  };
  const std::vector<AnswerCase> cases{
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nProxy-agent: test/1\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
       "Proxy Authentication Required"},
      {"HTTP/1.1 403 Access denied by rule 7\r\n\r\n", "Access denied by rule 7"},
      {"HTTP/1.1 502 \r\n\r\n", "Bad Gateway"},
      {"HTTP/1.1 555 \r\n\r\n", "proxy: answer status 555"},
      {"HTTP/1.1 201 Created\r\n\r\n", "Created"},
      {"HTTP/1.1 200 OK\r\n", "proxy: malformed answer: incomplete header"},
  };
  for (const auto& c : cases) {
    auto answer = parseConnectAnswer(c.header);
    EXPECT_EQ(answer ? "" : answer.error(), c.error) << c.header;
  }
  for (std::string garbage : {"hello\n\n", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                              "HTTP/1.1 200 OK\r\nbad header\r\n\r\n", "\r\n\r\n"}) {
    auto answer = parseConnectAnswer(garbage);
    ASSERT_FALSE(answer) << garbage;
    EXPECT_TRUE(answer.error().starts_with("proxy: malformed answer")) << answer.error();
  }
}

TEST(Socks5, WritesGreetingsAndRequests) {
  EXPECT_EQ(socksGreeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(socksGreeting(true), "\x05\x02\x00\x02"s);
  EXPECT_EQ(*socksPasswordRequest("user", "pass"), "\x01\x04user\x04pass"s);
  EXPECT_EQ(*socksPasswordRequest("u", ""), "\x01\x01u\x00"s);
  EXPECT_FALSE(socksPasswordRequest("", "pass"));
  EXPECT_FALSE(socksPasswordRequest(std::string(256, 'u'), "pass"));
  auto tooLong = socksPasswordRequest("user", std::string(256, 'p'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().find("pppp"), std::string::npos);

  EXPECT_EQ(*socksConnectRequest("service.test", "443"), "\x05\x01\x00\x03\x0cservice.test\x01\xbb"s);
  EXPECT_EQ(*socksConnectRequest("10.1.2.3", "8080"), "\x05\x01\x00\x01\x0a\x01\x02\x03\x1f\x90"s);
  EXPECT_EQ(*socksConnectRequest("[2001:db8::1]", "1"),
            "\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01"s);
  EXPECT_FALSE(socksConnectRequest(std::string(256, 'a'), "443"));
  EXPECT_FALSE(socksConnectRequest("service.test", "0"));
}

TEST(Socks5, ReadsTheMethodChoice) {
  struct ChoiceCase {
    std::string answer;
    bool offeredPassword;
    std::string expected;  // "none", "password" or the error text
  };
  const std::vector<ChoiceCase> cases{
      {"\x05\x00"s, false, "none"},
      {"\x05\x00"s, true, "none"},
      {"\x05\x02"s, true, "password"},
      {"\x05\x02"s, false, "socks5: the proxy chose an authentication method that was not offered (2)"},
      {"\x05\xff"s, false, "socks5: the proxy requires authentication"},
      {"\x05\xff"s, true, "socks5: the proxy accepts none of the offered authentication methods"},
      {"\x05\x01"s, true, "socks5: the proxy chose an authentication method that was not offered (1)"},
      {"\x04\x00"s, false, "socks5: malformed answer from the proxy"},
      {"HT", false, "socks5: malformed answer from the proxy"},
  };
  for (const auto& c : cases) {
    auto choice = parseSocksMethodChoice(c.answer, c.offeredPassword);
    EXPECT_EQ(!choice ? choice.error() : *choice ? "password" : "none", c.expected);
  }
  EXPECT_TRUE(parseSocksPasswordReply("\x01\x00"s));
  EXPECT_EQ(parseSocksPasswordReply("\x01\x01"s).error(), "socks5: authentication failed");
  EXPECT_EQ(parseSocksPasswordReply("\x09\x00"s).error(), "socks5: malformed answer from the proxy");
}

TEST(Socks5, ReadsTheConnectReply) {
  struct ReplyCase {
    std::string head;
    std::string expected;  // the reply's length, or the error text
  };
  const std::vector<ReplyCase> cases{
      {"\x05\x00\x00\x01\x7f"s, "10"},
      {"\x05\x00\x00\x04\x00"s, "22"},
      {"\x05\x00\x00\x03\x0c"s, "19"},
      {"\x05\x00\x00\x03\x00"s, "7"},
      {"\x05\x01\x00\x01\x00"s, "socks5: general failure of the proxy"},
      {"\x05\x02\x00\x01\x00"s, "socks5: connection not allowed by the proxy's rules"},
      {"\x05\x03\x00\x01\x00"s, "socks5: network unreachable (reported by the proxy)"},
      {"\x05\x04\x00\x01\x00"s, "socks5: host unreachable (reported by the proxy)"},
      {"\x05\x05\x00\x01\x00"s, "socks5: connection refused (reported by the proxy)"},
      {"\x05\x06\x00\x01\x00"s, "socks5: TTL expired (reported by the proxy)"},
      {"\x05\x07\x00\x01\x00"s, "socks5: command not supported by the proxy"},
      {"\x05\x08\x00\x01\x00"s, "socks5: address type not supported by the proxy"},
      {"\x05\x09\x00\x01\x00"s, "socks5: unknown reply code 9"},
      {"\x05\x00\x00\x02\x00"s, "socks5: malformed reply from the proxy (address type 2)"},
      {"\x04\x00\x00\x01\x00"s, "socks5: malformed reply from the proxy"},
      {"\x05\x00"s, "socks5: malformed reply from the proxy"},
  };
  for (const auto& c : cases) {
    auto length = parseSocksReply(c.head);
    EXPECT_EQ(length ? std::to_string(*length) : length.error(), c.expected);
  }
}

// The handshakes over a real loopback connection to a scripted proxy. Each step of
// the script reads a number of bytes from the client and then answers; after the
// last step the proxy closes its sending side.
namespace asio = boost::asio;

struct Step {
  std::size_t read;
  std::string answer;
};

struct TunnelOutcome {
  std::string result;    // "ok" or the error text
  std::string received;  // what the proxy got from the client
  std::string after;     // what the client could read from the socket afterwards
};

TunnelOutcome runAgainstScriptedProxy(const ProxyEndpoint& proxy, const std::vector<Step>& script) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  TunnelOutcome outcome;
  auto asTuple = asio::as_tuple(asio::use_awaitable);

  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto [acceptError, peer] = co_await acceptor.async_accept(asTuple);
        if (acceptError) co_return;
        for (const auto& [count, answer] : script) {
          std::string part(count, '\0');
          auto [readError, n] = co_await asio::async_read(peer, asio::buffer(part), asTuple);
          outcome.received += part.substr(0, n);
          if (readError) co_return;
          co_await asio::async_write(peer, asio::buffer(answer), asTuple);
        }
        peer.shutdown(asio::ip::tcp::socket::shutdown_send);
        char sink[256];
        for (;;) {
          auto [error, n] = co_await peer.async_read_some(asio::buffer(sink), asTuple);
          if (error) break;
        }
      },
      asio::detached);

  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(context);
        co_await socket.async_connect(acceptor.local_endpoint(), asTuple);
        auto tunnel = co_await openProxyTunnel(socket, proxy, "service.test", "443");
        outcome.result = tunnel ? "ok" : tunnel.error();
        if (tunnel) {
          std::string rest(64, '\0');
          auto [error, n] = co_await asio::async_read(socket, asio::buffer(rest), asTuple);
          outcome.after = rest.substr(0, n);
        }
        socket.close();
      },
      asio::detached);
  context.run_for(std::chrono::seconds(10));
  return outcome;
}

TEST(ProxyTunnel, ConnectLeavesTheTunnelledBytesUnread) {
  const std::string request = "CONNECT service.test:443 HTTP/1.1\r\nHost: service.test:443\r\n\r\n";
  // The answer and the first tunnelled bytes in one segment.
  auto whole = runAgainstScriptedProxy(httpProxy("http://p:1"),
                                       {{request.size(), "HTTP/1.1 200 Connection established\r\n\r\nSERVER-FIRST"}});
  EXPECT_EQ(whole.result, "ok");
  EXPECT_EQ(whole.received, request);
  EXPECT_EQ(whole.after, "SERVER-FIRST");

  // In pieces that split the empty line.
  auto pieces = runAgainstScriptedProxy(httpProxy("http://p:1"),
                                        {{request.size(), "HTTP/1.1 200 OK\r"}, {0, "\nA: b\r\n\r"}, {0, "\nNEXT"}});
  EXPECT_EQ(pieces.result, "ok");
  EXPECT_EQ(pieces.after, "NEXT");
}

TEST(ProxyTunnel, ConnectFailuresAreErrors) {
  const auto proxy = httpProxy("http://user:secret@p:1");
  const auto request = *connectRequest(proxy, "service.test", "443");
  struct FailureCase {
    std::string answer;
    std::string error;
  };
  const std::vector<FailureCase> cases{
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nno!", "Proxy Authentication Required"},
      {"", "proxy: connection closed before the CONNECT answer"},
      {"HTTP/1.1 200 OK\r\n", "proxy: connection closed before the CONNECT answer"},
      {"garbage\n\n", "proxy: malformed answer: bad version"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(maxConnectAnswer, 'x'), "proxy: CONNECT answer header too large"},
  };
  for (const auto& c : cases) {
    auto outcome = runAgainstScriptedProxy(proxy, {{request.size(), c.answer}});
    EXPECT_EQ(outcome.received, request);
    EXPECT_EQ(outcome.result, c.error);
  }
}

TEST(ProxyTunnel, Socks5Handshakes) {
  const std::string connect = "\x05\x01\x00\x03\x0cservice.test\x01\xbb"s;
  const std::string granted = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;
  const std::string login = "\x01\x04user\x06secret"s;

  auto plain =
      runAgainstScriptedProxy(httpProxy("socks5://p:1"), {{3, "\x05\x00"s}, {connect.size(), granted + "TUNNEL"}});
  EXPECT_EQ(plain.result, "ok");
  EXPECT_EQ(plain.received, "\x05\x01\x00"s + connect);
  EXPECT_EQ(plain.after, "TUNNEL");

  // The bound address as a name: its length byte decides how much belongs to the reply.
  auto named = runAgainstScriptedProxy(
      httpProxy("socks5://p:1"),
      {{3, "\x05\x00"s}, {connect.size(), "\x05\x00\x00\x03\x03"s + "abc\x00\x50"s + "TUNNEL"}});
  EXPECT_EQ(named.result, "ok");
  EXPECT_EQ(named.after, "TUNNEL");

  auto withPassword =
      runAgainstScriptedProxy(httpProxy("socks5://user:secret@p:1"),
                              {{4, "\x05\x02"s}, {login.size(), "\x01\x00"s}, {connect.size(), granted + "TUNNEL"}});
  EXPECT_EQ(withPassword.result, "ok");
  EXPECT_EQ(withPassword.received, "\x05\x02\x00\x02"s + login + connect);
  EXPECT_EQ(withPassword.after, "TUNNEL");

  auto refused =
      runAgainstScriptedProxy(httpProxy("socks5://user:secret@p:1"), {{4, "\x05\x02"s}, {login.size(), "\x01\x01"s}});
  EXPECT_EQ(refused.result, "socks5: authentication failed");

  auto unreachable =
      runAgainstScriptedProxy(httpProxy("socks5://p:1"), {{3, "\x05\x00"s}, {connect.size(), "\x05\x04\x00\x01\x00"s}});
  EXPECT_EQ(unreachable.result, "socks5: host unreachable (reported by the proxy)");

  auto closed = runAgainstScriptedProxy(httpProxy("socks5://p:1"), {{3, "\x05"s}});
  EXPECT_EQ(closed.result, "socks5: the proxy closed the connection before its method choice");
}

}  // namespace
