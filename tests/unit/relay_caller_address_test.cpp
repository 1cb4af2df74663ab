// Whom the relay's log names as a request's caller: the CIDR ranges of trusted proxies
// and the choice in X-Forwarded-For.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/front/address_range.hpp"
#include "relay/front/caller_address.hpp"

namespace {

namespace ip = boost::asio::ip;
using quorvane::relay::AddressRange;
using quorvane::relay::parseAddressRange;
using quorvane::relay::parseAddressRanges;

// Parses a list the tests take as valid. A refusal is recorded as a failure together with the
// parser's message, but an empty vector still comes back, so the calling test runs on with no
// ranges.
std::vector<AddressRange> ranges(std::string_view text) {
  auto parsed = parseAddressRanges(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : std::vector<AddressRange>{};
}

TEST(RelayAddressRange, ParsesAddressesAndRanges) {
  struct Case {
    std::string text;
    std::string network;  // empty: refused
    unsigned prefixLength = 0;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", 32},
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"10.1.2.3/8", "10.0.0.0", 8},
      {"0.0.0.0/0", "0.0.0.0", 0},
      {" 127.0.0.1 ", "127.0.0.1", 32},
      {"::1", "::1", 128},
      {"2001:db8::/32", "2001:db8::", 32},
      {"2001:db8:ffff::1/33", "2001:db8:8000::", 33},
      {"::ffff:192.0.2.7", "192.0.2.7", 32},
      {"", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/33", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/8/8", ""},
      {"2001:db8::/129", ""},
      {"1.2.3", ""},
      {"01.2.3.4", ""},
      {"256.0.0.1", ""},
      {"[::1]", ""},
      {"fe80::1%lo", ""},
      {"localhost", ""},
      {"192.0.2.7:80", ""},
  };
  for (const Case& c : cases) {
    auto range = parseAddressRange(c.text);
    if (c.network.empty()) {
      EXPECT_FALSE(range) << c.text;
      continue;
    }
    // ASSERT leaves the test here, as the next lines dereference the result.
    ASSERT_TRUE(range) << c.text << ": " << range.error();
    EXPECT_EQ(range->network.to_string(), c.network) << c.text;
    EXPECT_EQ(range->prefixLength, c.prefixLength) << c.text;
  }
}

TEST(RelayAddressRange, ListsNameTheirFirstBadItem) {
  EXPECT_EQ(ranges("127.0.0.1, 10.0.0.0/8,::1").size(), 3u);
  // A comma with nothing before or after it makes an empty item, which is refused and named as ""
  // rather than skipped.
  for (auto [text, named] :
       {std::pair{"127.0.0.1,", "\"\""}, std::pair{",127.0.0.1", "\"\""}, std::pair{"127.0.0.1,nope,::1", "\"nope\""},
        std::pair{"10.0.0.0/40", "\"10.0.0.0/40\""}}) {
    auto parsed = parseAddressRanges(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), std::string(named) + " is not an IP address or CIDR range");
  }
}

TEST(RelayAddressRange, MatchesByPrefix) {
  struct Case {
    std::string range;
    std::string address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/31", "2001:db9::1", true},
      {"::/0", "::1", true},
      {"::/0", "127.0.0.1", false},
      // A dual-stack listener reports IPv4 peers as IPv4-mapped IPv6.
      {"127.0.0.0/8", "::ffff:127.0.0.5", true},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto range = parseAddressRange(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(quorvane::relay::inRange(*range, ip::make_address(c.address)), c.inside) << c.range << " " << c.address;
  }
}

// Proxies append the address they saw, so entries are read from the right and trusted ones
// skipped; what stands left of the first untrusted entry could have been sent by the client
// itself.
TEST(RelayCallerAddress, ChoosesTheFirstUntrustedFromTheRight) {
  const std::vector<AddressRange> trusted = ranges("127.0.0.1,10.0.0.0/8,2001:db8::/32");
  struct Case {
    std::string what;
    std::vector<std::string_view> forwardedFor;  // the values of the fields, in order
    std::string caller;                          // empty: the peer is the caller
  };
  // A caller behind `proxies` trusted proxies.
  auto behind = [](int proxies) {
    std::string chain = "203.0.113.1";
    for (int i = 0; i < proxies; ++i) chain += ", 10.0.0.1";
    return chain;
  };
  // The chain holds one entry more than its proxies, so 31 gives 32 entries. The strings are named
  // because the cases keep only views, which would dangle on a temporary.
  const std::string long32 = behind(31);
  const std::string long33 = behind(32);
  const Case cases[] = {
      {"one hop", {"203.0.113.7"}, "203.0.113.7"},
      {"a trusted proxy in between", {"203.0.113.7, 10.1.2.3"}, "203.0.113.7"},
      {"the rightmost untrusted, not the leftmost", {"198.51.100.1, 203.0.113.7, 10.0.0.5"}, "203.0.113.7"},
      {"without spaces", {"198.51.100.1,10.0.0.5"}, "198.51.100.1"},
      {"with tabs", {"\t198.51.100.1\t"}, "198.51.100.1"},
      {"fields in order", {"198.51.100.9", "10.0.0.1"}, "198.51.100.9"},
      {"the last field first", {"198.51.100.9", "198.51.100.10"}, "198.51.100.10"},
      {"IPv6", {"2001:db9::1, 2001:db8::1"}, "2001:db9::1"},
      {"IPv4-mapped", {"::ffff:198.51.100.3"}, "198.51.100.3"},
      {"all trusted", {"10.0.0.1, 2001:db8::5, 127.0.0.1"}, ""},
      {"no field", {}, ""},
      {"empty", {""}, ""},
      {"an empty entry", {"203.0.113.7, , 10.0.0.1"}, ""},
      {"malformed at the right", {"203.0.113.7, unknown"}, ""},
      {"malformed beyond the caller is not read", {"garbage, 203.0.113.7"}, "203.0.113.7"},
      {"with a port", {"203.0.113.7:5000"}, ""},
      {"bracketed", {"[2001:db9::1]"}, ""},
      {"obfuscated name", {"_hidden"}, ""},
      {"32 entries are read", {long32}, "203.0.113.1"},
      {"not 33", {long33}, ""},
  };
  for (const Case& c : cases) {
    std::optional<ip::address> caller = quorvane::relay::forwardedCaller(c.forwardedFor, trusted);
    // No caller is compared as an empty string.
    EXPECT_EQ(caller ? caller->to_string() : std::string(), c.caller) << c.what;
  }
}

}  // namespace
