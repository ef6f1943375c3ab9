// FT.HYBRID fusion: reciprocal-rank and linear scores, the text leg's
// bounded collector against a full sort, result tuples, ordering, paging and
// the six-digit score text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "search/aggregate/hybrid_fuse.h"

namespace hybrid_fuse_test {
namespace {

namespace a = velmor::search::aggregate;

double score_of(const std::vector<a::FusedHit>& fused, const std::string& key) {
  for (const a::FusedHit& f : fused)
    if (f.key == key) return f.score;
  ADD_FAILURE() << "no fused " << key;
  return NAN;
}

std::vector<std::string> keys_of(const std::vector<a::FusedHit>& fused) {
  std::vector<std::string> out;
  for (const a::FusedHit& f : fused) out.push_back(f.key);
  return out;
}

TEST(HybridFuse, ReciprocalRankAddsOneTermPerLegWithinTheWindow) {
  const std::vector<a::TextHit> text = {{"a", 9}, {"b", 8}, {"c", 7}};
  const std::vector<a::VectorHit> vec = {{"x", 0.1}, {"y", 0.2}, {"a", 0.3}, {"z", 0.4}};
  const auto fused = a::rrf_fuse(text, vec, 20, 60);
  EXPECT_DOUBLE_EQ(score_of(fused, "a"), 1.0 / 61 + 1.0 / 63);  // first by text, third by vector
  EXPECT_DOUBLE_EQ(score_of(fused, "b"), 1.0 / 62);             // text only, second
  EXPECT_DOUBLE_EQ(score_of(fused, "z"), 1.0 / 64);
  EXPECT_EQ(keys_of(fused), (std::vector<std::string>{"a", "x", "b", "y", "c", "z"}));

  // Only the first two of each leg take part; the constant moves every term.
  const auto narrow = a::rrf_fuse(text, vec, 2, 0);
  EXPECT_EQ(keys_of(narrow), (std::vector<std::string>{"a", "x", "b", "y"}));
  EXPECT_DOUBLE_EQ(score_of(narrow, "b"), 0.5);
  EXPECT_TRUE(a::rrf_fuse(text, vec, 0, 60).empty());
}

TEST(HybridFuse, LinearNormalisesEachLegOverItsTakenHits) {
  struct Case {
    const char* name;
    std::vector<a::TextHit> text;
    std::vector<a::VectorHit> vec;
    double alpha, beta;
    uint64_t window;
    std::vector<a::FusedHit> want;
  };
  const std::vector<Case> cases = {
      {"one text hit takes the whole alpha", {{"a", 3}}, {}, 0.7, 0.3, 20, {{"a", 0.7}}},
      {"equal distances each take the whole beta",
       {},
       {{"a", 2}, {"b", 2}},
       0.7,
       0.3,
       20,
       {{"a", 0.3}, {"b", 0.3}}},
      {"nearest takes beta, farthest nothing",
       {},
       {{"a", 0}, {"b", 1}, {"c", 25}},
       0.5,
       1.0,
       20,
       {{"a", 1.0}, {"b", 1.0 - 1.0 / 25}, {"c", 0}}},
      {"both legs add; the window cuts before normalising",
       {{"a", 4}, {"b", 2}, {"c", 0}},
       {{"b", 1}, {"a", 3}, {"c", 0}},
       0.5,
       0.5,
       2,
       {{"a", 0.5}, {"b", 0.5}}},
      {"negative weights", {{"a", 4}, {"b", 2}}, {}, -1, 0.5, 20, {{"b", 0}, {"a", -1}}},
  };
  for (const Case& c : cases) {
    const auto got = a::linear_fuse(c.text, c.vec, c.alpha, c.beta, c.window);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.want[i].key) << c.name << " #" << i;
      EXPECT_DOUBLE_EQ(got[i].score, c.want[i].score) << c.name << " #" << i;
    }
  }
}

// The collector must keep exactly the first WINDOW of the full sort (ties by
// key bytes, a prefix first) and the score of every vector key that matched,
// whatever order the matches come in.
TEST(HybridFuse, TextTopKeepsTheFirstWindowOfTheFullSort) {
  std::mt19937 rng(7);
  std::vector<a::TextHit> all;
  for (int i = 0; i < 300; ++i) {
    // Few distinct scores, so that ties are decided by the key.
    all.push_back({"k" + std::to_string(i), static_cast<double>(rng() % 7)});
  }
  all.push_back({"k", 6});    // a prefix of every other key
  all.push_back({"neg", -INFINITY});
  std::vector<a::TextHit> sorted = all;
  std::sort(sorted.begin(), sorted.end(), [](const a::TextHit& x, const a::TextHit& y) {
    return x.score != y.score ? x.score > y.score : x.key < y.key;
  });
  const std::vector<a::VectorHit> vec = {{"k250", 1}, {"neg", 2}, {"absent", 3}};
  for (uint64_t window : {uint64_t{0}, uint64_t{1}, uint64_t{20}, uint64_t{302}, UINT64_MAX}) {
    std::shuffle(all.begin(), all.end(), rng);
    a::TextTop top(window, vec);
    for (const a::TextHit& h : all) top.offer(h.key, h.score);
    const std::vector<a::TextHit> want(sorted.begin(), sorted.begin() + std::min<uint64_t>(window, sorted.size()));
    EXPECT_EQ(top.ranked(), want) << "window " << window;
    const auto scores = top.scores();
    for (const a::TextHit& h : want) EXPECT_EQ(scores.at(h.key), h.score);
    double k250 = 0;
    for (const a::TextHit& h : all)
      if (h.key == "k250") k250 = h.score;
    EXPECT_EQ(scores.at(std::string_view("k250")), k250) << "window " << window;
    EXPECT_EQ(scores.at(std::string_view("neg")), -INFINITY);
    EXPECT_FALSE(scores.contains(std::string_view("absent")));
  }
}

TEST(HybridFuse, ResultRowsShowScoresBeyondTheWindow) {
  // WINDOW 3: "g" is only the seventh nearest, but the text leg brings it
  // in, and its row shows its distance; the text hit "t25" is outside the
  // text window yet the vector leg brings it in with its text score.
  std::vector<a::VectorHit> vec;
  for (const char* k : {"a", "b", "c", "d", "e", "f", "g"}) vec.push_back({k, static_cast<double>(vec.size())});
  vec.push_back({"t25", 9});
  a::TextTop top(3, vec);
  top.offer("g", 5);
  top.offer("x", 4);
  top.offer("y", 3);
  top.offer("t25", 1);
  const auto fused = a::rrf_fuse(top.ranked(), std::span<const a::VectorHit>(vec).first(3), 3, 60);
  auto results = a::hybrid_results(fused, top.scores(), vec);
  ASSERT_EQ(results.size(), 6u);
  for (const a::HybridResult& r : results) {
    if (r.key == "g") { EXPECT_EQ(r.distance, 6); }
    if (r.key == "g") { EXPECT_EQ(r.text, 5); }
    if (r.key == "a") { EXPECT_EQ(r.text, 0); }
    if (r.key == "x") { EXPECT_EQ(r.distance, 0); }
  }
  // A key outside both windows is not fused even though both legs know it.
  EXPECT_TRUE(std::none_of(results.begin(), results.end(), [](const auto& r) { return r.key == "t25"; }));
}

TEST(HybridFuse, OrderingIsStableAndPagingCuts) {
  auto make = [] {
    std::vector<a::HybridResult> rs;
    for (int i = 0; i < 12; ++i) rs.push_back({"k" + std::to_string(i), 12.0 - i, 0, 0});
    return rs;
  };
  auto rs = make();
  // Missing values read as minus infinity: last with DESC, first ascending.
  std::vector<double> v = {2, -INFINITY, 1, 2, 1, 3, -INFINITY, 0, 0, 0, 0, 0};
  a::order_results(rs, v, true);
  EXPECT_EQ(rs[0].key, "k5");
  EXPECT_EQ(rs[1].key, "k0");  // ties keep the fused order
  EXPECT_EQ(rs[2].key, "k3");
  EXPECT_EQ(rs[10].key, "k1");
  EXPECT_EQ(rs[11].key, "k6");
  rs = make();
  a::order_results(rs, v, false);
  EXPECT_EQ(rs[0].key, "k1");
  EXPECT_EQ(rs[1].key, "k6");
  EXPECT_EQ(rs[11].key, "k5");

  struct Case {
    uint64_t offset, count;
    std::size_t size;
    const char* first;
  };
  for (const Case& c : std::vector<Case>{{5, 10, 7, "k5"}, {0, 0, 0, ""}, {20, 5, 0, ""}, {0, UINT64_MAX, 12, "k0"}}) {
    rs = make();
    a::page_results(rs, c.offset, c.count);
    ASSERT_EQ(rs.size(), c.size) << c.offset << " " << c.count;
    if (c.size) { EXPECT_EQ(rs[0].key, c.first); }
  }
}

TEST(HybridFuse, ScoresHaveSixDigitsAfterThePoint) {
  EXPECT_EQ(a::six_digits(1.0 / 61), "0.016393");
  EXPECT_EQ(a::six_digits(1.0 / 61 + 1.0 / 61), "0.032787");
  EXPECT_EQ(a::six_digits(0), "0.000000");
  EXPECT_EQ(a::six_digits(1), "1.000000");
  EXPECT_EQ(a::six_digits(-2.5), "-2.500000");
  EXPECT_EQ(a::six_digits(1e20), "100000000000000000000.000000");
  EXPECT_EQ(a::six_digits(-INFINITY), "-inf");
  EXPECT_EQ(a::six_digits(-NAN), "NaN");
}

}  // namespace
}  // namespace hybrid_fuse_test
