// The per-command access scope and the stamp update it feeds.
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "keyspace/eviction.h"
#include "store/access.h"

using namespace velmor;

namespace {

using store::access::AccessScope;
using store::access::NAMED;
using store::access::STAMP;

// TRACK is process-wide, so the destructor sets it back to 0 and no later test inherits a tracking
// mode.
class AccessScopeTest : public testing::Test {
 protected:
  ~AccessScopeTest() override { keyspace::eviction::TRACK = 0; }
  std::chrono::steady_clock::time_point now = keyspace::eviction::start() + std::chrono::seconds(125);
};

TEST_F(AccessScopeTest, StampTemplateFollowsTheTrackingModeAndIsRestored) {
  // 17 is a marker no template here equals, so the check after the scope can tell a restored STAMP
  // from one merely zeroed.
  STAMP = 17;
  keyspace::eviction::TRACK = 1;
  {
    AccessScope s("GET", false, 2, {}, now);
    // Worked through: 125 + 2^24 is 0x0100007D, and with the 0x40000000 flag the template reads
    // 0x4100007D.
    EXPECT_EQ(STAMP, static_cast<int32_t>(0x40000000u | ((125u + (1u << 24)) & 0x3FFFFFFF)));
  }
  EXPECT_EQ(STAMP, 17);
  keyspace::eviction::TRACK = 3;
  {
    AccessScope s("GET", false, 2, {}, now);
    // Mode 3 counts minutes in 16 bits: 16777341 / 60 is 279622, masked to 17478 (0x4446), giving
    // 0x80444600. The low byte, the counter's place, stays zero in the template.
    EXPECT_EQ(static_cast<uint32_t>(STAMP), 0x80000000u | ((((125u + (1u << 24)) / 60) & 0xFFFF) << 8));
  }
  keyspace::eviction::TRACK = 2;  // LRM: reads never stamp
  {
    AccessScope s("GET", false, 2, {}, now);
    EXPECT_EQ(STAMP, 0);
  }
  STAMP = 0;
}

TEST_F(AccessScopeTest, LookingCommandsAndScriptsNeverStamp) {
  keyspace::eviction::TRACK = 1;
  for (std::string_view name : {"TTL", "TYPE", "OBJECT", "EXISTS", "TS.MRANGE", "FT.SEARCH", "FT.X"}) {
    AccessScope s(name, false, 2, {}, now);
    EXPECT_EQ(STAMP, 0) << name;
  }
  AccessScope script("EVAL", true, 3, {}, now);
  EXPECT_EQ(STAMP, 0);
}

TEST_F(AccessScopeTest, FrequencyModeNamesKeysMentionedMoreThanOnce) {
  keyspace::eviction::TRACK = 3;
  // A leftover fill of 4 stands for an earlier command's memo, so reading 0 proves that the scope
  // reset it.
  store::access::COUNTED_KEYS.fill = 4;
  std::vector<std::string_view> keys = {"a", "b", "a", "c", "a", "b"};
  {
    AccessScope s("SINTERSTORE", false, 7, keys, now);
    EXPECT_EQ(store::access::COUNTED_KEYS.fill, 0);
    ASSERT_EQ(NAMED.size(), 2u);
    EXPECT_EQ(NAMED[0].first.view(), "a");
    EXPECT_EQ(NAMED[0].second, 3);
    EXPECT_EQ(NAMED[1].first.view(), "b");
    EXPECT_EQ(NAMED[1].second, 2);
  }
  std::vector<std::string_view> two = {"x", "x"};
  // The repeated x would be named if the argument count allowed it; the empty list also shows that
  // nothing of the SINTERSTORE scope remains.
  AccessScope few("RENAME", false, 2, two, now);  // fewer than 3 arguments
  EXPECT_TRUE(NAMED.empty());
}

TEST(EvictionStamp, LfuCounterStartsAtFiveDecaysAndSaturates) {
  const uint32_t minute = 100;
  // A previous stamp of 0 means no history: minute 100 lands in bits 8 to 23 and the counter
  // starts at 5, so the result is 0x80006405.
  uint32_t fresh = keyspace::eviction::Access::after_use(0, 3, minute * 60);
  EXPECT_EQ(fresh, 0x80000000u | (minute << 8) | 5);
  EXPECT_EQ(keyspace::eviction::Access::after_use(fresh, 3, minute * 60) & 0xFF, 6u);  // p = 1 at 5
  uint32_t ten = 0x80000000u | (minute << 8) | 10;
  // Three minutes idle with a decay of one per minute: 7, then maybe 8.
  uint32_t later = keyspace::eviction::Access::after_use(ten, 3, (minute + 3) * 60) & 0xFF;
  EXPECT_TRUE(later == 7 || later == 8) << later;
  uint32_t full = 0x80000000u | (minute << 8) | 255;
  EXPECT_EQ(keyspace::eviction::Access::after_use(full, 3, minute * 60) & 0xFF, 255u);
  // Mode 0 hands the previous stamp back untouched, whatever the clock says.
  EXPECT_EQ(keyspace::eviction::Access::after_use(1234, 0, 99), 1234u);
  EXPECT_EQ(keyspace::eviction::Access::after_use(0, 1, 0x40000005), 0x40000005u);
}

}  // namespace
