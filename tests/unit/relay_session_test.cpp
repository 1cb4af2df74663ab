#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/tunnel/session.hpp"

namespace {

using namespace quorvane::relay;
namespace http = boost::beast::http;

TEST(UpgradeKey, OnlyOneBase64NonceOfSixteenBytesIsAccepted) {
  struct Case {
    std::vector<std::string> keys;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"dGhlIHNhbXBsZSBub25jZQ=="}, true},
      {{"AAAAAAAAAAAAAAAAAAAAAA=="}, true},
      {{"+/+/+/+/+/+/+/+/+/+/+/=="}, true},
      {{}, false},
      {{""}, false},
      {{"x"}, false},
      {{"dGhlIHNhbXBsZSBub25j"}, false},       // 15 bytes
      {{"dGhlIHNhbXBsZSBub25jZQ"}, false},     // no padding
      {{"dGhlIHNhbXBsZSBub25jZQ==="}, false},  // 25 characters
      {{"dGhlIHNhbXBsZSBub25jZ!=="}, false},   // not base64
      {{"dGhlIHNhbXBsZSBub25jZ =="}, false},   // a space inside
      {{"dGhlIHNhbXBsZSBub25jZQ-_"}, false},   // the URL alphabet
      {{"dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ=="}, false},
  };
  for (const auto& testCase : cases) {
    http::request_header<> upgrade;
    for (const auto& key : testCase.keys) upgrade.insert(http::field::sec_websocket_key, key);
    std::string shown = testCase.keys.empty() ? "(none)" : testCase.keys.front();
    EXPECT_EQ(checkUpgradeKey(upgrade).ok(), testCase.accepted) << shown << " x" << testCase.keys.size();
  }
}

}  // namespace
