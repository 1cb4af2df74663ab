// Address parsing and redirect resolution from arbitrary bytes. The input, split at its
// first line feed, gives a base address and a Location; without a line feed the whole
// input is parsed as an address and resolved as a Location against a fixed local base.
// Besides crashes, this checks that every address that comes out is one the HTTP
// client can put on the wire as it is: a known scheme, a host and a numeric port, a
// request target that starts with "/" and holds no byte a request line can't carry,
// and a text form that parses back to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/net/url.hpp"

namespace {

using namespace quorvane::net;

void check(bool condition) {
  if (!condition) std::abort();
}

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool mayStandInTarget(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("\"<>\\^`{|}#").find(static_cast<char>(c)) == std::string_view::npos;
}

bool sameAddress(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.explicitPort == b.explicitPort &&
         a.target == b.target;
}

void checkAddress(const Url& address) {
  check(address.scheme == "http" || address.scheme == "https");
  check(!address.host.empty());
  for (unsigned char c : address.host) check(c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'));
  check(isDigits(address.port) && address.port.size() <= 5);
  if (!address.explicitPort) check(address.port == (address.scheme == "https" ? "443" : "80"));
  check(!address.target.empty() && address.target.front() == '/');
  for (unsigned char c : address.target) check(mayStandInTarget(c));
  check(encodeTargetBytes(address.target) == address.target);
  for (unsigned char c : address.authority()) check(c > 0x20 && c < 0x7F);

  auto again = parseUrl(address.text());
  check(again.ok());
  check(sameAddress(*again, address));
  auto itself = resolveReference(address, "");
  check(itself.ok() && sameAddress(*itself, address));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view baseText = "http://localhost:3000/dir/page?q=1";
  std::string_view reference = input;
  if (auto lineFeed = input.find('\n'); lineFeed != std::string_view::npos) {
    baseText = input.substr(0, lineFeed);
    reference = input.substr(lineFeed + 1);
  } else if (auto parsed = parseUrl(input)) {
    checkAddress(*parsed);
  }

  auto base = parseUrl(baseText);
  if (!base) return 0;
  checkAddress(*base);
  if (auto next = resolveReference(*base, reference)) {
    checkAddress(*next);
    // Taken as an absolute Location, the result resolves to itself once its dot
    // segments are gone (a "" Location keeps the base path as it was, dots included).
    auto absolute = resolveReference(*base, next->text());
    check(absolute.ok());
    auto again = resolveReference(*base, absolute->text());
    check(again.ok() && sameAddress(*again, *absolute));
  }
  return 0;
}
