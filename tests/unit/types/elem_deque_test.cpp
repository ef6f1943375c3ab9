#include "types/elem_deque.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "types/elem_bytes.h"
#include "types/hash.h"
#include "types/list.h"

namespace velmor::types {
namespace {

std::vector<std::string> deque_contents(const ElemDeque& d) {
  std::vector<std::string> out;
  for (const ElemBytes& e : d) out.emplace_back(e.view());
  return out;
}

// Every operation the list commands use, at random places, against
// std::deque as the model; the contents must agree after every step.
TEST(ElemDeque, AgreesWithAModelDequeUnderRandomOperations) {
  std::mt19937_64 rng(7);
  ElemDeque d;
  std::deque<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    const std::string v = std::to_string(step);
    const std::size_t n = model.size();
    const std::size_t at = n == 0 ? 0 : rng() % (n + 1);
    switch (rng() % 9) {
      case 0: d.emplace_back(v); model.push_back(v); break;
      case 1: d.emplace_front(v); model.push_front(v); break;
      case 2: if (n) { d.pop_front(); model.pop_front(); } break;
      case 3: if (n) { d.pop_back(); model.pop_back(); } break;
      case 4: d.emplace(d.begin() + at, v); model.insert(model.begin() + at, v); break;
      case 5: {
        const std::vector<ElemBytes> run{ElemBytes(v), ElemBytes(v + "b"), ElemBytes(v + "c")};
        d.insert(d.begin() + at, run.begin(), run.end());
        model.insert(model.begin() + at, {v, v + "b", v + "c"});
        break;
      }
      case 6: if (at < n) { d.erase(d.begin() + at); model.erase(model.begin() + at); } break;
      case 7: {
        const std::size_t len = std::min<std::size_t>(n - std::min(at, n), rng() % 40);
        d.erase(d.begin() + at, d.begin() + at + len);
        model.erase(model.begin() + at, model.begin() + at + len);
        break;
      }
      case 8: if (at < n) { d[at] = ElemBytes(v + "s"); model[at] = v + "s"; } break;
    }
    ASSERT_EQ(deque_contents(d), std::vector<std::string>(model.begin(), model.end())) << "step " << step;
  }
}

TEST(ElemDeque, MemoryFollowsTheSize) {
  // A queue at a steady length re-centres in its buffer instead of growing.
  ElemDeque q;
  for (int i = 0; i < 100; ++i) q.emplace_back("x");
  for (int i = 0; i < 100000; ++i) {
    q.emplace_back("y");
    q.pop_front();
  }
  EXPECT_EQ(q.size(), 100u);
  EXPECT_LE(q.capacity(), 400u);

  // A list that grew and then lost most of its elements gives the room back.
  ElemDeque d;
  for (int i = 0; i < 10000; ++i) d.emplace_front(std::to_string(i));
  while (d.size() > 10) d.pop_back();
  EXPECT_LE(d.capacity(), 64u);
  EXPECT_EQ(d.front(), "9999");
  EXPECT_EQ(d.back(), "9990");
  while (!d.empty()) d.pop_front();
  EXPECT_EQ(d.capacity(), 0u);
}

TEST(ElemDeque, CopiesShareTheElementBytes) {
  ElemDeque d{ElemBytes("a"), ElemBytes("b")};
  const ElemDeque copy = d;
  d.pop_front();
  ASSERT_EQ(deque_contents(copy), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(copy[1].same_allocation(d[0]));
  EXPECT_EQ(copy.capacity(), 2u);
}

TEST(ElemPacker, MakesEveryElementInOrderAndEachOutlivesTheOthers) {
  const std::string long_one(ElemPacker::SHORT_MAX + 1, 'L');
  std::vector<std::string> want{"a", "", "a", long_one, "tail"};
  for (int i = 0; i < 600; ++i) want.push_back("member:" + std::to_string(i));  // more than one block
  ElemPacker p;
  for (const std::string& s : want) p.add(s);
  std::vector<ElemBytes> got;
  p.take(got);
  EXPECT_EQ(p.size(), 0u);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].view(), want[i]) << i;

  // Equal elements of one block are equal, though not the same bytes.
  EXPECT_EQ(got[0], got[2]);
  EXPECT_FALSE(got[0].same_allocation(got[2]));
  EXPECT_NE(got[0], got[4]);

  // Every handle but one gone: the kept element's bytes are still there (the
  // shared allocation goes with its last handle, under ASan too).
  ElemBytes kept = got[300];
  got.clear();
  EXPECT_EQ(kept.view(), "member:295");
  EXPECT_EQ(kept.ref_count(), 1u);
}

TEST(ElemPacker, LoadedContainersKeepTheirOneByOneMeaning) {
  // Field pairs: a repeated name keeps its first place and takes the last value.
  ElemPacker p;
  for (const char* s : {"f1", "v1", "f2", "v2", "f1", "v3"}) p.add(s);
  FieldMap m;
  m.insert_pairs(p);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(0).name, "f1");
  EXPECT_EQ(m.at(0).value, "v3");
  EXPECT_EQ(*m.find("f2"), "v2");
  EXPECT_EQ(m.find("v1"), nullptr);

  // A list taken in two pieces keeps the order.
  ListInner l;
  for (const char* s : {"a", "b"}) p.add(s);
  l.append(p);
  for (const char* s : {"c", "d", "e"}) p.add(s);
  l.append(p);
  EXPECT_EQ(deque_contents(l.items), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

}  // namespace
}  // namespace velmor::types
