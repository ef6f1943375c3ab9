/*
 * Fills a shard map, deletes most of it and checks that shrink() returns both table buckets and
 * deadline-list cells. Reallocating must leave each surviving key readable and each listed entry's
 * recorded position valid, which is tested by removing those entries afterwards. A second case
 * checks that a small table stays as it is even when nearly empty.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "types/shared_bytes.h"
#include "types/value.h"

using namespace velmor;

namespace store_map_test {
namespace {

types::VelmorValue value_of(std::string_view s) {
  return types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(s));
}

TEST_F(MapTest, ShrinkGivesBackASparseTableAndListsAndKeepsEveryKey) {
  constexpr int N = 4000;
  for (int i = 0; i < N; ++i) {
    std::string k = numbered("k", i);
    if (i % 2) {
      m.insert_expiring(k, value_of(k), NOW + 1'000'000 + i);
    } else {
      m.insert_str(std::string_view(k), std::string_view(k));
    }
  }
  EXPECT_FALSE(m.sparse());
  const std::size_t full_buckets = m.bucket_count();
  const std::size_t full_lists = m.ttl.allocated();
  // Keep one key in ten.
  for (int i = 0; i < N; ++i) {
    // Residues 0 and 1 survive, 800 keys in total: the 400 even ones have no deadline and the 400
    // odd ones do, so both kinds go through the shrink and the lists must end at N / 10.
    if (i % 10 != 0 && i % 10 != 1) m.remove(numbered("k", i));
  }
  ASSERT_TRUE(m.sparse());
  m.shrink();
  EXPECT_FALSE(m.sparse());
  EXPECT_LT(m.bucket_count(), full_buckets);
  EXPECT_GE(m.capacity(), m.len());
  EXPECT_LT(m.ttl.allocated(), full_lists);
  EXPECT_EQ(m.ttl.len(), static_cast<std::size_t>(N / 10));
  for (int i = 0; i < N; ++i) {
    std::string k = numbered("k", i);
    EXPECT_EQ(str_of(m, k), (i % 10 == 0 || i % 10 == 1) ? k : "<absent>") << k;
  }
  // List positions survived the reallocation: removing keys with deadlines
  // unlinks them cleanly.
  for (int i = 1; i < N; i += 10) ASSERT_TRUE(m.remove(numbered("k", i)).has_value());
  EXPECT_EQ(m.ttl.len(), 0u);
}

TEST_F(MapTest, SmallOrDenseTablesAreNotShrunk) {
  for (int i = 0; i < 100; ++i) m.insert_str(std::string_view(numbered("k", i)), std::string_view("v"));
  for (int i = 0; i < 95; ++i) m.remove(numbered("k", i));
  EXPECT_FALSE(m.sparse());  // below 256 of capacity
  const std::size_t before = m.bucket_count();
  m.shrink();
  EXPECT_EQ(m.bucket_count(), before);
}

}  // namespace
}  // namespace store_map_test
