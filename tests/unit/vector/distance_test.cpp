// Distance kernels: the metric distances on small fixed cases, blob decoding,
// scaling to unit length, and every kernel form checked bit for bit against a
// scalar model of its fixed order of operations (lanes, fused steps, folds).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "vector/distance.h"
#include "vector/simd.h"

namespace distance_test {
namespace {

namespace v = velmor::vector;
namespace simd = velmor::vector::simd;
using F = std::vector<float>;

TEST(Distance, MetricsOnSmallCases) {
  EXPECT_EQ(v::dist_l2_sq(F{0, 0}, F{3, 4}), 25.0f);
  // The third element of the longer vector is ignored, so the sum is 1*1 + 2*1 = 3.
  EXPECT_EQ(simd::dot_at(simd::selected(), F{1, 2, 3}, F{1, 1}), 3.0f);  // the shorter length
  // The inner product distance is one minus the dot product, and an empty sum is 0, which gives 1.
  EXPECT_EQ(v::dist_ip(F{}, F{}), 1.0f);
  EXPECT_EQ(v::distance(v::DistanceMetric::Cosine, F{}, F{}), 1.0f);
  // A vector of length zero has no direction; the expected distance is 1, not the NaN that 0/0
  // would give.
  EXPECT_EQ(v::distance(v::DistanceMetric::Cosine, F{0, 0}, F{1, 2}), 1.0f);
  EXPECT_EQ(v::distance(v::DistanceMetric::Cosine, F{1, 0}, F{0, 1}), 1.0f);
  EXPECT_EQ(v::distance(v::DistanceMetric::Cosine, F{1, 0}, F{-1, 0}), 2.0f);
  EXPECT_NEAR(v::distance(v::DistanceMetric::Cosine, F{0.3f, 0.7f, 2}, F{0.3f, 0.7f, 2}), 0.0f, 1e-6);
  // 1 - (1*3 + 2*4) = -10, so this distance can be negative and must not be clamped at zero.
  EXPECT_EQ(v::distance(v::DistanceMetric::Ip, F{1, 2}, F{3, 4}), -10.0f);
  EXPECT_EQ(v::distance(v::DistanceMetric::L2, F{1, 1, 1}, F{0, 0, 0}), 3.0f);
  // A NaN input has to stay visible in the result and not fall into the zero-length case, which
  // yields 1.
  EXPECT_TRUE(std::isnan(v::distance(v::DistanceMetric::Cosine, F{NAN, 1}, F{1, 1})));
}

TEST(Distance, MetricNamesAndVectorTypes) {
  EXPECT_EQ(v::metric_from_str("innerproduct"), v::DistanceMetric::Ip);
  EXPECT_EQ(v::metric_from_str("ip"), v::DistanceMetric::Ip);
  EXPECT_EQ(v::metric_from_str("cosine"), v::DistanceMetric::Cosine);
  EXPECT_EQ(v::metric_from_str("L2"), v::DistanceMetric::L2);
  // Names have to match whole: a trailing or inner space gives no value.
  for (const char* bad : {"L1", "", "COSINE ", "I P"}) EXPECT_FALSE(v::metric_from_str(bad).has_value()) << bad;
  EXPECT_EQ(v::parse_vector_type("bfloat16"), v::VectorType::BFloat16);
  EXPECT_FALSE(v::parse_vector_type("FLOAT").has_value());
  EXPECT_FALSE(v::parse_vector_type("FLOAT32 ").has_value());
}

// Packs each word low byte first, so 0x3C00 becomes the bytes 00 3C.
std::string bytes16(std::initializer_list<uint16_t> words) {
  std::string out;
  for (uint16_t w : words) {
    out += static_cast<char>(w & 0xFF);
    out += static_cast<char>(w >> 8);
  }
  return out;
}
// Comparing bit patterns tells -0 from +0 and lets a NaN equal itself, neither of which float ==
// does.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(Distance, DecodesBlobs) {
  // Four 32-bit floats take exactly 16 bytes; a blob one byte short or one byte long is refused.
  EXPECT_FALSE(v::decode(v::VectorType::Float32, std::string(15, '\0'), 4).has_value());
  EXPECT_FALSE(v::decode(v::VectorType::Float32, std::string(17, '\0'), 4).has_value());
  EXPECT_EQ(v::decode(v::VectorType::Float32, "", 0)->size(), 0u);
  // The words cover one, the smallest subnormal, both infinities, two NaNs that differ in sign and
  // payload, and negative zero.
  const F half = *v::decode(v::VectorType::Float16, bytes16({0x3C00, 0x0001, 0x7C00, 0xFC00, 0x7E01, 0xFE00, 0x8000}), 7);
  EXPECT_EQ(half[0], 1.0f);
  EXPECT_EQ(half[1], std::ldexp(1.0f, -24));
  EXPECT_EQ(half[2], INFINITY);
  EXPECT_EQ(half[3], -INFINITY);
  // Both NaN inputs come out as the same quiet NaN, with sign and payload dropped.
  EXPECT_EQ(bits(half[4]), 0x7FC00000u);
  EXPECT_EQ(bits(half[5]), 0x7FC00000u);
  EXPECT_EQ(bits(half[6]), 0x80000000u);
  // A bfloat16 word is the upper half of a 32-bit float: 0x3F80 widens to 0x3F800000, which is
  // 1.0.
  const F bf = *v::decode(v::VectorType::BFloat16, bytes16({0x3F80, 0xC000}), 2);
  EXPECT_EQ(bf, (F{1.0f, -2.0f}));
  double d[2] = {1e300, 0.1};
  const F wide = *v::decode(v::VectorType::Float64, std::string(reinterpret_cast<const char*>(d), 16), 2);
  // 1e300 is beyond the float range, so narrowing gives infinity and the decode still succeeds.
  EXPECT_EQ(wide[0], INFINITY);
  EXPECT_EQ(wide[1], 0.1f);
}

TEST(Distance, ScalesToUnitLength) {
  EXPECT_EQ(v::normalize_to_unit(F{3, 4}), (F{0.6f, 0.8f}));
  // A zero vector comes back unchanged, since dividing by its length would give NaN.
  EXPECT_EQ(v::normalize_to_unit(F{0, 0}), (F{0, 0}));
  EXPECT_TRUE(v::normalize_to_unit(F{}).empty());
  const F q{1, 2};
  EXPECT_EQ(v::PreparedQuery(q, v::DistanceMetric::Cosine).to_raw(F{0, 0}), 1.0f);
  // The dot product of {1, 2} with itself is 5, so the raw distance is -4.
  EXPECT_EQ(v::PreparedQuery(q, v::DistanceMetric::Ip).to_raw(q), 1.0f - 5.0f);
  EXPECT_EQ(v::PreparedQuery(q, v::DistanceMetric::L2).to_raw(q), 0.0f);
}

// The query is borrowed outside COSINE: a named vector or a span is taken, a
// temporary vector (freed before the first measurement) does not compile.
template <class Query>
constexpr bool TAKES_QUERY = std::is_constructible_v<v::PreparedQuery, Query, v::DistanceMetric>;
static_assert(TAKES_QUERY<F&> && TAKES_QUERY<const F&> && TAKES_QUERY<std::span<const float>>);
static_assert(!TAKES_QUERY<F> && !TAKES_QUERY<const F>);

// ---- Scalar models of the kernel forms ------------------------------------------

enum class Kind { Dot, L2 };

// One fused step of the term of element i into acc.
float fused(Kind k, float x, float y, float acc) {
  // std::fma rounds once, after the addition; a separate multiply and add could differ in the last
  // bit.
  if (k == Kind::Dot) return std::fma(x, y, acc);
  // The difference is rounded on its own first; only the squaring and the addition share one
  // rounding.
  const float d = x - y;
  return std::fma(d, d, acc);
}
// The volatile store forces the product to be rounded to float before the caller adds it, so the
// compiler cannot merge the two into a fused step.
float rounded_term(Kind k, float x, float y) {
  if (k == Kind::Dot) {
    volatile float t = x * y;
    return t;
  }
  const float d = x - y;
  volatile float t = d * d;
  return t;
}

// Eight running sums take whole blocks of eight and are then folded; the rest is added one by one.
// For n = 17, two blocks cover 16 elements and one is left over.
float model_portable(Kind k, const F& a, const F& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float l[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) l[j] = l[j] + rounded_term(k, a[i + j], b[i + j]);
  // Float addition is not associative, so this grouping is part of the expected result. It pairs
  // neighbours last, unlike fold(), which adds w0 to w2 and w1 to w3.
  const float s0 = l[0] + l[4], s1 = l[1] + l[5], s2 = l[2] + l[6], s3 = l[3] + l[7];
  float total = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) total = total + rounded_term(k, a[i], b[i]);
  return total;
}

// Halves the lanes by adding the upper half onto the lower until one sum is left. It works on a
// copy, and lanes must be 8 or 16.
float fold(const float* v, int lanes) {
  float u[16];
  std::copy(v, v + lanes, u);
  if (lanes == 16)
    for (int l = 0; l < 8; ++l) u[l] = u[l] + u[l + 8];
  const float w0 = u[0] + u[4], w1 = u[1] + u[5], w2 = u[2] + u[6], w3 = u[3] + u[7];
  return (w0 + w2) + (w1 + w3);
}

// Four accumulators of eight lanes take blocks of 32, then single groups of eight go to the first
// one, then scalars follow. For n = 45 that is one block, one group and five scalars.
float model_avx2(Kind k, const F& a, const F& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float acc[4][8] = {};
  std::size_t i = 0;
  bool blocks = false;
  for (; i + 32 <= n; i += 32, blocks = true)
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 8; ++l) acc[j][l] = fused(k, a[i + 8 * j + l], b[i + 8 * j + l], acc[j][l]);
  // The fourth accumulator is merged here because the final sum below reads only the first three.
  if (blocks)
    for (int l = 0; l < 8; ++l) acc[2][l] = acc[3][l] + acc[2][l];
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) acc[0][l] = fused(k, a[i + l], b[i + l], acc[0][l]);
  float v8[8];
  for (int l = 0; l < 8; ++l) v8[l] = acc[2][l] + (acc[1][l] + acc[0][l]);
  float total = fold(v8, 8);
  // The tail is added after the fold with separately rounded products, not fused steps.
  for (; i < n; ++i) total = total + rounded_term(k, a[i], b[i]);
  return total;
}

// Same scheme with sixteen lanes, except that the tail is fused into the lanes of the second
// accumulator before the fold. For n = 100, one block of 64 and two groups of 16 leave four
// elements for lanes 0 to 3.
float model_avx512(Kind k, const F& a, const F& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float acc[4][16] = {};
  std::size_t i = 0;
  bool blocks = false;
  for (; i + 64 <= n; i += 64, blocks = true)
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 16; ++l) acc[j][l] = fused(k, a[i + 16 * j + l], b[i + 16 * j + l], acc[j][l]);
  if (blocks)
    for (int l = 0; l < 16; ++l) acc[2][l] = acc[3][l] + acc[2][l];
  for (; i + 16 <= n; i += 16)
    for (int l = 0; l < 16; ++l) acc[0][l] = fused(k, a[i + l], b[i + l], acc[0][l]);
  for (int l = 0; i + l < n; ++l) acc[1][l] = fused(k, a[i + l], b[i + l], acc[1][l]);
  float v16[16];
  for (int l = 0; l < 16; ++l) v16[l] = acc[2][l] + (acc[0][l] + acc[1][l]);
  return fold(v16, 16);
}

// The combined kernels: three sums of the same shape (a.b, a.a, b.b).
simd::DotNorms model_norms(simd::Level level, const F& a, const F& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int lanes = level == simd::Level::Avx512 ? 16 : 8;
  // Models one of the three sums. Wide levels use two accumulators here, not four, so the rounding
  // can differ from that of the plain dot kernel.
  auto one = [&](const F& x, const F& y) -> float {
    if (level == simd::Level::Portable) return model_portable(Kind::Dot, x, y);
    float first[16] = {}, second[16] = {};
    std::size_t i = 0;
    for (; i + 2 * lanes <= n; i += 2 * lanes)
      for (int l = 0; l < lanes; ++l) {
        first[l] = std::fma(x[i + l], y[i + l], first[l]);
        second[l] = std::fma(x[i + lanes + l], y[i + lanes + l], second[l]);
      }
    // A single test is enough, as the loop above leaves fewer than two groups.
    if (i + lanes <= n) {
      for (int l = 0; l < lanes; ++l) first[l] = std::fma(x[i + l], y[i + l], first[l]);
      i += lanes;
    }
    // With sixteen lanes the tail joins the second accumulator before the fold; with eight it is
    // added to the folded total further down.
    if (lanes == 16)
      for (int l = 0; i + l < n; ++l) second[l] = std::fma(x[i + l], y[i + l], second[l]);
    float v[16];
    for (int l = 0; l < lanes; ++l) v[l] = lanes == 16 ? first[l] + second[l] : second[l] + first[l];
    float total = fold(v, lanes);
    if (lanes == 8)
      for (; i < n; ++i) total = total + rounded_term(Kind::Dot, x[i], y[i]);
    return total;
  };
  // Both inputs are cut to the common length first; otherwise b.b would count the extra element of
  // a longer b.
  F a2(a.begin(), a.begin() + static_cast<long>(n)), b2(b.begin(), b.begin() + static_cast<long>(n));
  return simd::DotNorms{one(a2, b2), one(a2, a2), one(b2, b2)};
}

TEST(Distance, EveryKernelFollowsItsOrderOfOperations) {
  std::vector<simd::Level> levels = {simd::Level::Portable};
  const simd::Level best = simd::detect();
  // Only levels this machine supports are run, since a kernel with unsupported instructions would
  // crash the test. A machine with Avx512 also checks the Avx2 form.
  if (best == simd::Level::Avx2 || best == simd::Level::Avx512) levels.push_back(simd::Level::Avx2);
  if (best == simd::Level::Avx512) levels.push_back(simd::Level::Avx512);
  // The fixed seed makes a failure repeatable with the same build.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // Factors from 2^-20 to 2^20 mix large and small terms, so a changed order of additions is
  // likely to show in the rounding.
  std::uniform_int_distribution<int> scale(-20, 20);
  // The lengths sit on and around the block sizes 8, 16, 32, 64 and 128, so empty, full and
  // partial tails are all reached.
  for (std::size_t n : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 128, 129, 200, 300}) {
    for (int round = 0; round < 4; ++round) {
      F a(n), b(n + round % 2);  // sometimes one longer list
      for (float& x : a) x = std::ldexp(unit(rng), scale(rng));
      for (float& x : b) x = std::ldexp(unit(rng), scale(rng));
      for (simd::Level level : levels) {
        float dot_model = 0, l2_model = 0;
        if (level == simd::Level::Portable) {
          dot_model = model_portable(Kind::Dot, a, b);
          l2_model = model_portable(Kind::L2, a, b);
        } else if (level == simd::Level::Avx2) {
          dot_model = model_avx2(Kind::Dot, a, b);
          l2_model = model_avx2(Kind::L2, a, b);
        } else {
          dot_model = model_avx512(Kind::Dot, a, b);
          l2_model = model_avx512(Kind::L2, a, b);
        }
        const std::string where = std::string(simd::level_name(level)) + " n=" + std::to_string(n);
        // The match must be exact to the bit; a tolerance would hide a reordered or unfused step.
        EXPECT_EQ(bits(simd::dot_at(level, a, b)), bits(dot_model)) << where;
        EXPECT_EQ(bits(simd::l2_sq_at(level, a, b)), bits(l2_model)) << where;
        const simd::DotNorms got = simd::dot_norms_at(level, a, b), want = model_norms(level, a, b);
        EXPECT_EQ(bits(got.dot), bits(want.dot)) << where;
        EXPECT_EQ(bits(got.aa), bits(want.aa)) << where;
        EXPECT_EQ(bits(got.bb), bits(want.bb)) << where;
      }
    }
  }
}

TEST(Distance, TheLevelIsChosenOnceAndNamed) {
  EXPECT_EQ(simd::selected(), simd::detect());
  // The stored byte is the level plus one, so no level is stored as 0. The selected() call above
  // ensures a choice has been made before this load.
  EXPECT_EQ(simd::LEVEL.load(), static_cast<uint8_t>(simd::detect()) + 1);
  EXPECT_EQ(simd::level_name(simd::Level::Avx512), "Avx512");
  EXPECT_EQ(simd::level_name(simd::Level::Portable), "Portable");
}

}  // namespace
}  // namespace distance_test
