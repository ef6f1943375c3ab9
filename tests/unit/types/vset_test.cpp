// The vector-set container: rows in chunks and the name index stay in step
// with a plain map through additions, replacements and removals that move
// rows across chunk boundaries, and a copy shares nothing with its source.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "types/vset.h"

namespace velmor::types {
namespace {

struct Expected {
  std::vector<float> vector;
  std::optional<std::string> attributes;
};

// Every element is found under its name with its vector and text, and the
// runs of rows cover each element exactly once with the vector its row has.
void expect_same(const VectorSetInner& s, const std::map<std::string, Expected>& model) {
  ASSERT_EQ(s.size(), model.size());
  for (const auto& [name, e] : model) {
    const std::optional<VectorSetInner::Row> row = s.find(name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(s.name(*row), name);
    const std::span<const float> v = s.vector(*row);
    EXPECT_EQ(std::vector<float>(v.begin(), v.end()), e.vector) << name;
    ASSERT_EQ(s.attributes(*row).has_value(), e.attributes.has_value()) << name;
    if (e.attributes) { EXPECT_EQ(*s.attributes(*row), *e.attributes) << name; }
  }
  std::map<std::string, int> seen;
  VectorSetInner::Row next = 0;
  s.for_each_run([&](VectorSetInner::Row first, VectorSetInner::Row n, const float* vectors) {
    EXPECT_EQ(first, next);
    next = first + n;
    for (VectorSetInner::Row i = 0; i < n; ++i) {
      const std::string name(s.name(first + i));
      ++seen[name];
      const std::vector<float> run(vectors + i * s.dimension(), vectors + (i + 1) * s.dimension());
      EXPECT_EQ(run, model.at(name).vector) << name;
    }
  });
  EXPECT_EQ(next, s.size());
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
}

TEST(VectorSetRows, FollowAMapThroughAddsReplacesAndRemovals) {
  // 5000 floats a row: three rows a chunk, so a few dozen names cross many
  // chunk boundaries, and the first chunk grows from one row.
  const std::size_t dim = 5000;
  VectorSetInner s = VectorSetInner::with_metric(dim, DistanceMetric::L2);
  ASSERT_EQ(s.rows_per_chunk(), 3u);
  std::map<std::string, Expected> model;
  std::mt19937 rng(11);
  for (int step = 0; step < 3000; ++step) {
    // Long names live off the row (heap form of the name).
    const std::string name = (rng() % 2 ? "n" : std::string(30, 'x')) + std::to_string(rng() % 40);
    if (rng() % 3 == 0) {
      EXPECT_EQ(s.erase(name), model.erase(name) == 1);
    } else {
      Expected e;
      e.vector.assign(dim, static_cast<float>(step));
      e.vector[rng() % dim] = -1.0f;
      if (rng() % 2) e.attributes = "{\"step\":" + std::to_string(step) + "}";
      EXPECT_EQ(s.put(name, e.vector, AttrText(e.attributes)), !model.contains(name));
      model[name] = e;
    }
    if (step % 50 == 0) expect_same(s, model);
  }
  expect_same(s, model);
  // Emptied, then filled again.
  for (const auto& [name, e] : model) EXPECT_TRUE(s.erase(name));
  model.clear();
  expect_same(s, model);
  const std::vector<float> v(dim, 2.0f);
  EXPECT_TRUE(s.put("again", v, AttrText()));
  model["again"] = Expected{v, std::nullopt};
  expect_same(s, model);
}

TEST(VectorSetRows, CopySharesNothingAndKeepsTheIndexUsable) {
  VectorSetInner s = VectorSetInner::with_metric(2, DistanceMetric::Cosine);
  std::map<std::string, Expected> model;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "e" + std::to_string(i);
    Expected e{{static_cast<float>(i), 1.0f}, std::to_string(i)};
    s.put(name, e.vector, AttrText(e.attributes));
    model[name] = e;
  }
  VectorSetInner copy = s.deep_clone();
  // The source goes away: the copy reads none of its memory.
  { VectorSetInner gone = std::move(s); }
  expect_same(copy, model);
  EXPECT_EQ(copy.metric, DistanceMetric::Cosine);
  // Removals and additions on the copy keep names and rows in step.
  for (int i = 0; i < 1000; i += 3) {
    EXPECT_TRUE(copy.erase("e" + std::to_string(i)));
    model.erase("e" + std::to_string(i));
  }
  const std::vector<float> v{7.0f, 7.0f};
  copy.put("late", v, AttrText());
  model["late"] = Expected{v, std::nullopt};
  expect_same(copy, model);
  // Rows in name order, bytewise.
  const std::vector<VectorSetInner::Row> order = copy.rows_by_name();
  ASSERT_EQ(order.size(), model.size());
  auto it = model.begin();
  for (VectorSetInner::Row r : order) EXPECT_EQ(copy.name(r), (it++)->first);
}

}  // namespace
}  // namespace velmor::types
