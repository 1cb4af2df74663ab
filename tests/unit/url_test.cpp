#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/net/url.hpp"

namespace {

using namespace quorvane::net;

// The resolved address as one comparable text, or "error: " and the error text.
std::string resolved(std::string_view base, std::string_view reference) {
  auto parsedBase = parseUrl(base);
  if (!parsedBase) return "bad base: " + parsedBase.error();
  auto result = resolveReference(*parsedBase, reference);
  if (!result) return "error: " + result.error();
  return result->text();
}

struct ResolveCase {
  const char* reference;
  const char* expected;
};

// RFC 3986 section 5.4, with the base "http://a/b/c/d;p?q". A fragment is never part of
// a request, so the results carry none, and a root path is written out as "/".
TEST(ResolveReference, NormalExamples) {
  const std::vector<ResolveCase> cases{
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved("http://a/b/c/d;p?q", c.reference), c.expected) << c.reference;
}

TEST(ResolveReference, AbnormalExamples) {
  const std::vector<ResolveCase> cases{
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g"},
      {"g#s/../x", "http://a/b/c/g"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved("http://a/b/c/d;p?q", c.reference), c.expected) << c.reference;
}

TEST(ResolveReference, RedirectsBetweenLocalAddresses) {
  const std::vector<ResolveCase> cases{
      {"https://127.0.0.1:4443/s?x=1", "https://127.0.0.1:4443/s?x=1"},
      {"HTTP://LocalHost:3000/Path", "http://localhost:3000/Path"},
      {"//127.0.0.1:4000/x", "http://127.0.0.1:4000/x"},
      {"//[::1]:4000", "http://[::1]:4000/"},
      {"https://localhost", "https://localhost/"},
      {"https://localhost:443/", "https://localhost:443/"},
      {"http://user:secret@localhost:3000/in", "http://localhost:3000/in"},
      // Bytes that may not stand in a request target go out as %XX, existing escapes stay.
      {"/a b/\xc3\xbc?q=\"x y\"", "http://localhost:3000/a%20b/%C3%BC?q=%22x%20y%22"},
      {"/a\r\nSet-Cookie: x", "http://localhost:3000/a%0D%0ASet-Cookie:%20x"},
      {"/%41%2F?b=%20", "http://localhost:3000/%41%2F?b=%20"},
      {"x\ty", "http://localhost:3000/dir/x%09y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolved("http://localhost:3000/dir/page?old=1", c.reference), c.expected) << c.reference;
}

TEST(ResolveReference, RefusesWhatIsNotAnHttpAddress) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"http:g", "error: invalid redirect address \"http:g\""},
      {"ftp://a/x", "error: unsupported protocol scheme \"ftp\""},
      {"mailto:someone@example.com", "error: invalid redirect address \"mailto:someone@example.com\""},
      {"//", "error: no host in address"},
      {"http://:80/", "error: no host in address"},
      {"//a:http/", "error: invalid port in address"},
  };
  for (const auto& [reference, expected] : cases)
    EXPECT_EQ(resolved("http://a/b/c/d;p?q", reference), expected) << reference;
}

TEST(ParseUrl, Parts) {
  struct PartsCase {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    bool explicitPort;
    const char* target;
    const char* authority;
  };
  const std::vector<PartsCase> cases{
      {"http://localhost:3000/status", "http", "localhost", "3000", true, "/status", "localhost:3000"},
      {"http://Example.COM", "http", "example.com", "80", false, "/", "example.com"},
      {"HTTPS://example.com?q", "https", "example.com", "443", false, "/?q", "example.com"},
      {"https://[::1]:8443/p?a=1#frag", "https", "::1", "8443", true, "/p?a=1", "[::1]:8443"},
      {"http://[::1]/", "http", "::1", "80", false, "/", "[::1]"},
      {"http://u:p@127.0.0.1:1/x", "http", "127.0.0.1", "1", true, "/x", "127.0.0.1:1"},
      {"http://h/a b?c d", "http", "h", "80", false, "/a%20b?c%20d", "h"},
  };
  for (const auto& c : cases) {
    auto parsed = parseUrl(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->explicitPort, c.explicitPort) << c.text;
    EXPECT_EQ(parsed->target, c.target) << c.text;
    EXPECT_EQ(parsed->authority(), c.authority) << c.text;
  }
}

TEST(ParseUrl, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "invalid address \"\""},
      {"/path", "invalid address \"/path\""},
      {"localhost:3000", "invalid address \"localhost:3000\""},
      {"http:/x", "invalid address \"http:/x\""},
      {"ftp://host/", "unsupported protocol scheme \"ftp\""},
      {"ws://host/", "unsupported protocol scheme \"ws\""},
      {"http://", "no host in address"},
      {"http:///path", "no host in address"},
      {"http://user@/x", "no host in address"},
      {"http://h:port/", "invalid port in address"},
      {"http://h:123456/", "invalid port in address"},
      {"http://h:-1/", "invalid port in address"},
      {"http://[::1/", "invalid host in address"},
      {"http://[::1]x/", "invalid host in address"},
      {"http://a b/", "invalid host in address"},
      {"http://a%20b/", "invalid host in address"},
      {std::string("http://a\0b/", 11), "invalid host in address"},
      {"http://a\r\nb/", "invalid host in address"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parseUrl(text);
    ASSERT_FALSE(parsed) << text << " parsed as " << parsed->text();
    EXPECT_EQ(parsed.error(), expected) << text;
  }
}

TEST(EncodeTargetBytes, EncodesExactlyTheBytesARequestTargetCannotHold) {
  const std::string encoded = "\"<>\\^`{|}#";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool expectEncoded = byte <= 0x20 || byte >= 0x7F || encoded.find(c) != std::string::npos;
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", byte);
    EXPECT_EQ(encodeTargetBytes(std::string(1, c)), expectEncoded ? std::string(hex) : std::string(1, c))
        << "byte " << byte;
  }
}

TEST(EncodeTargetBytes, Texts) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"a=1&b=2+3%20?x/y", "a=1&b=2+3%20?x/y"},
      {"a b", "a%20b"},
      {"line\r\nX-Injected: 1", "line%0D%0AX-Injected:%201"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"\xff\xfe", "%FF%FE"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"#frag", "%23frag"},
      {"{\"json\":[1]}", "%7B%22json%22:[1]%7D"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(encodeTargetBytes(text), expected) << text;
}

}  // namespace
