// Shared by the shard-map tests: a map whose clock is pinned, a scope for the
// thread's access stamp, and a string read helper.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/access.h"
#include "store/shard_map.h"

using namespace velmor;

namespace store_map_test {

inline constexpr int64_t NOW = 1'700'000'000'000;

// A map whose clock reads NOW (as within one write-lock hold).
class MapTest : public testing::Test {
 protected:
  MapTest() { m.now_cache = NOW; }
  store::shard_map::ShardMap m;
};

class StampScope {
 public:
  explicit StampScope(int32_t s) : previous_(store::access::STAMP) { store::access::STAMP = s; }
  ~StampScope() { store::access::STAMP = previous_; }

 private:
  int32_t previous_;
};

// prefix followed by the decimal number.
inline std::string numbered(std::string_view prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// The string value of a live key, or "<absent>".
inline std::string str_of(const store::shard_map::ShardMap& m, std::string_view key) {
  auto v = m.peek(key);
  if (!v) return "<absent>";
  return std::string(v->as_str().view());
}

}  // namespace store_map_test
