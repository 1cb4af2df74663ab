#include <gtest/gtest.h>

#include <string>

#include "relay/state/ingest_ids.hpp"

namespace {

using namespace quorvane::relay;

// Which endpoints an ingest id leads back to: those remembered lately, never one whose
// id no client may connect with, and the oldest give way to newer ones.
TEST(RecentEndpoints, RememberedWithinTheirBounds) {
  IngestIds ids;
  ids.key = std::string(32, 'k');
  std::string owner = "owner-id-of-twenty-two";
  std::string ingest = rememberEndpoint(ids, owner);
  EXPECT_EQ(recentEndpoint(ids, ingest), owner);

  std::string tooLong(endpointIdMaximum + 1, 'x');
  EXPECT_EQ(recentEndpoint(ids, rememberEndpoint(ids, tooLong)), std::nullopt);
  EXPECT_EQ(ids.recent.size(), 1U);

  for (std::size_t n = 0; n < recentEndpoints; ++n) rememberEndpoint(ids, "endpoint-" + std::to_string(n));
  EXPECT_EQ(ids.recent.size(), recentEndpoints);
  EXPECT_EQ(recentEndpoint(ids, ingest), std::nullopt);
  EXPECT_EQ(recentEndpoint(ids, ingestIdOf(ids, "endpoint-0")), "endpoint-0");
}

TEST(RecentEndpoints, WithoutAKeyTheIngestIdIsTheEndpointId) {
  IngestIds ids;
  EXPECT_EQ(rememberEndpoint(ids, "demo"), "demo");
  EXPECT_EQ(recentEndpoint(ids, "anything"), "anything");
  EXPECT_TRUE(ids.recent.empty());
}

}  // namespace
