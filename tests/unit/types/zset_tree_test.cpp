// The order-statistic tree of sorted sets: ranks, selection, bounds and both
// iteration directions against a sorted-vector model, through growth to several
// levels and shrinking back to nothing; and the edges of rank order.
#include "types/zset_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace velmor::types {
namespace {

// Drives a tree of entry pointers through hand-picked edge cases, then through random changes
// mirrored in a sorted vector. The tree does not own the entries, so an entry must leave it before
// being destroyed or given another score. check() tests the tree's own structure after changes,
// while the queries compare its answers with the model's. In the growth and churn test the fixture
// applies each change to the tree, the model and the list of present names, and these three must
// stay in step for later steps to mean anything.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Entries by member, owned by the test as the set owns them in the server.
class Entries {
 public:
  // Making a member again destroys its earlier entry, so the name must no longer be in a tree.
  // insert_new looks it up with get first for that reason.
  const ZEntry* make(const std::string& m, double score) {
    auto& p = all_[m];
    p = std::make_unique<ZEntry>(ZEntry{score, ElemBytes(m)});
    return p.get();
  }
  // The pointer is mutable so that rescore_some can write a new score, which is allowed only while
  // the entry is out of the tree.
  ZEntry* get(const std::string& m) {
    auto it = all_.find(m);
    return it == all_.end() ? nullptr : it->second.get();
  }
  void drop(const std::string& m) { all_.erase(m); }

 private:
  // Each entry has its own allocation, so the pointers held by the tree and the model stay valid
  // while other members come and go.
  std::map<std::string, std::unique_ptr<ZEntry>> all_;
};

std::vector<std::string> members(const ZTree& t) {
  std::vector<std::string> out;
  for (const ZEntry& e : t) out.emplace_back(e.member.view());
  return out;
}

std::vector<std::string> members_backward(const ZTree& t) {
  std::vector<std::string> out;
  // A reverse iterator moves by decrementing the one it wraps, so this walk tests stepping back
  // from end() down to begin().
  for (auto it = ZTree::reverse_iterator(t.end()); it != ZTree::reverse_iterator(t.begin()); ++it)
    out.emplace_back(it->member.view());
  return out;
}

// ---- Edges of rank order --------------------------------------------------------

TEST(ZTreeEdges, EmptyTreeAnswersEverythingWithNothing) {
  ZTree t;
  EXPECT_TRUE(t.check());
  EXPECT_TRUE(t.begin() == t.end());
  EXPECT_TRUE(t.at(0) == t.end());
  EXPECT_TRUE(t.lower_bound({1, "a"}) == t.end());
  EXPECT_TRUE(t.upper_bound({1, "a"}) == t.end());
  EXPECT_TRUE(t.find({1, "a"}) == t.end());
  EXPECT_EQ(t.rank_below({Inf, "z"}), 0u);
  EXPECT_EQ(t.rank_not_above({Inf, "z"}), 0u);
  ZEntry stray{1, ElemBytes("a")};
  // Erasing an entry the tree does not hold returns false and leaves the tree valid.
  EXPECT_FALSE(t.erase(&stray));
  EXPECT_TRUE(t.check());
}

TEST(ZTreeEdges, OneElementInAndOut) {
  Entries es;
  ZTree t;
  const ZEntry* a = es.make("a", 5);
  t.insert(a);
  ASSERT_TRUE(t.check());
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(&*t.begin(), a);
  EXPECT_EQ(&*std::prev(t.end()), a);
  EXPECT_TRUE(std::next(t.begin()) == t.end());
  EXPECT_EQ(&*t.at(0), a);
  EXPECT_TRUE(t.at(1) == t.end());
  EXPECT_EQ(t.rank_of(a), 0u);
  // The two ranks differ by one when the key is present: (5, "a") gives 0 and 1. The absent (5,
  // "b") has the one entry below it.
  EXPECT_EQ(t.rank_below({5, "a"}), 0u);
  EXPECT_EQ(t.rank_not_above({5, "a"}), 1u);
  EXPECT_EQ(t.rank_below({5, "b"}), 1u);
  EXPECT_TRUE(t.find({5, "b"}) == t.end());
  EXPECT_TRUE(t.find({4, "a"}) == t.end());
  EXPECT_TRUE(t.erase(a));
  EXPECT_FALSE(t.erase(a));
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(t.check());
}

TEST(ZTreeEdges, EqualScoresRankByUnsignedBytesPrefixFirst) {
  Entries es;
  ZTree t;
  // The explicit length keeps the NUL in the string. Built from the literal alone it would stop at
  // "a" and clash with another member.
  const std::string high("\xff", 1), nul("a\0", 2);
  for (const std::string& m : {std::string("b"), high, std::string("aa"), nul, std::string("a"), std::string("")})
    t.insert(es.make(m, 1));
  ASSERT_TRUE(t.check());
  EXPECT_EQ(members(t), (std::vector<std::string>{"", "a", nul, "aa", "b", high}));
  // Only the empty member lies below "a". Counting "a" itself gives 2; the member with the
  // trailing NUL has "a" as its prefix and comes after it.
  EXPECT_EQ(t.rank_below({1, "a"}), 1u);
  EXPECT_EQ(t.rank_not_above({1, "a"}), 2u);
  EXPECT_EQ(t.rank_below({1, "ab"}), 4u);  // between "aa" and "b"
  EXPECT_EQ(t.rank_of(es.get(high)), 5u);
  EXPECT_EQ(t.lower_bound({1, "ab"})->member.view(), "b");
}

TEST(ZTreeEdges, SignedZerosAreOneScoreAndInfinitiesAndNaNBound) {
  Entries es;
  ZTree t;
  t.insert(es.make("nan", NaN));
  t.insert(es.make("pinf", Inf));
  t.insert(es.make("z", -0.0));
  t.insert(es.make("a", 0.0));
  t.insert(es.make("tiny", -std::numeric_limits<double>::denorm_min()));
  t.insert(es.make("minf", -Inf));
  t.insert(es.make("max", std::numeric_limits<double>::max()));
  ASSERT_TRUE(t.check());
  EXPECT_EQ(members(t), (std::vector<std::string>{"minf", "tiny", "a", "z", "max", "pinf", "nan"}));
  // -0.0 and 0.0 are the same score: each finds the other's members.
  EXPECT_EQ(t.find({0.0, "z"})->member.view(), "z");
  EXPECT_EQ(t.find({-0.0, "a"})->member.view(), "a");
  // The empty text sorts before any other at its score, so a key (score, "") counts the entries of
  // all lower scores: minf and tiny here. At the smallest positive score a and z join them, giving
  // 4.
  EXPECT_EQ(t.rank_below({-0.0, ""}), 2u);
  EXPECT_EQ(t.rank_below({0.0, ""}), 2u);
  EXPECT_EQ(t.rank_below({std::numeric_limits<double>::denorm_min(), ""}), 4u);
  EXPECT_EQ(t.rank_below({-Inf, ""}), 0u);
  EXPECT_EQ(t.rank_not_above({-Inf, "minf"}), 1u);
  EXPECT_EQ(t.rank_below({Inf, ""}), 5u);
  EXPECT_EQ(t.rank_below({NaN, ""}), 6u);
  EXPECT_EQ(t.find({-NaN, "nan"})->member.view(), "nan");
  EXPECT_EQ(members_backward(t), (std::vector<std::string>{"nan", "pinf", "max", "z", "a", "tiny", "minf"}));
}

TEST(ZTreeEdges, OrderedLoadsFillLeavesAndShrinkToNothing) {
  for (bool ascending : {true, false}) {
    Entries es;
    ZTree t;
    constexpr int N = 20000;
    for (int i = 0; i < N; ++i) {
      const int k = ascending ? i : N - 1 - i;
      t.insert(es.make("m" + std::to_string(k), k));
    }
    ASSERT_TRUE(t.check());
    // Full leaves: 16 bytes a slot plus headers and inner nodes.
    EXPECT_LT(static_cast<double>(t.node_bytes()) / N, 18.0) << ascending;
    for (int i = 0; i < N; ++i) {
      // Erases in the order of insertion, so the tree shrinks from its low end in the ascending
      // pass and from its high end in the other.
      const int k = ascending ? i : N - 1 - i;
      ASSERT_TRUE(t.erase(es.get("m" + std::to_string(k))));
      if (i % 997 == 0) {
        ASSERT_TRUE(t.check()) << i;
      }
    }
    EXPECT_TRUE(t.empty());
    // The last erase has to release the last node too, not just leave it empty.
    EXPECT_EQ(t.node_bytes(), 0u);
    EXPECT_TRUE(t.check());
  }
}

TEST(ZTreeEdges, MovedFromTreeIsEmpty) {
  Entries es;
  ZTree t;
  for (int i = 0; i < 200; ++i) t.insert(es.make("m" + std::to_string(i), i % 7));
  ZTree u(std::move(t));
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(t.check());
  EXPECT_EQ(u.size(), 200u);
  ZTree w;
  w.insert(es.make("other", 1));
  // w already holds an entry, so the assignment must discard its old content: 200 entries
  // afterwards, not 201. The entry itself lives on in es.
  w = std::move(u);
  EXPECT_EQ(w.size(), 200u);
  EXPECT_TRUE(w.check());
  EXPECT_TRUE(u.empty());
}

// ---- Randomized against a model ---------------------------------------------------

// The model: (score key, member) pairs kept sorted.
struct Model {
  using Item = std::tuple<uint64_t, std::string, const ZEntry*>;
  // Integer keys take the place of the scores because a NaN compares false with everything as a
  // double, which would break the sorted searches.
  std::vector<Item> items;

  // The pointer takes no part in the comparison, so a search item with a null pointer finds its
  // place by score and member alone.
  static bool less(const Item& a, const Item& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  }
  void insert(const ZEntry* e) {
    Item it{score_key(e->score), std::string(e->member.view()), e};
    items.insert(std::upper_bound(items.begin(), items.end(), it, less), it);
  }
  // Many entries at once: sorted once, where inserting each into the middle
  // would move the tail every time.
  void load(const std::vector<const ZEntry*>& es) {
    for (const ZEntry* e : es) items.emplace_back(score_key(e->score), std::string(e->member.view()), e);
    std::stable_sort(items.begin(), items.end(), less);
  }
  // The position is found from the entry's current score, so this must run before the score is
  // changed. The pointer check then confirms that it is the same entry and not just an equal key.
  void erase(const ZEntry* e) {
    Item it{score_key(e->score), std::string(e->member.view()), e};
    auto pos = std::lower_bound(items.begin(), items.end(), it, less);
    ASSERT_TRUE(pos != items.end() && std::get<2>(*pos) == e);
    items.erase(pos);
  }
  // The index of the first item not less than the key is also the number of items below it.
  // not_above uses the first item greater than the key, so a present key is counted there.
  std::size_t below(const ZKey& k) const {
    Item it{score_key(k.score), std::string(k.member), nullptr};
    return static_cast<std::size_t>(std::lower_bound(items.begin(), items.end(), it, less) - items.begin());
  }
  std::size_t not_above(const ZKey& k) const {
    Item it{score_key(k.score), std::string(k.member), nullptr};
    return static_cast<std::size_t>(std::upper_bound(items.begin(), items.end(), it, less) - items.begin());
  }
};

class ZTreeRandom : public ::testing::Test {
 protected:
  // The fixed seed makes a failing sequence of steps repeat on the next run.
  std::mt19937_64 rng{20240611};
  Entries es;
  ZTree t;
  Model model;
  std::vector<std::string> present;

  double random_score() {
    // Few distinct scores, so long runs of equal scores ordered by bytes
    // cross leaf and inner-node boundaries; a few specials among them.
    static const double specials[] = {-Inf, Inf, -0.0, 0.0, 0.5, -2.25};
    if (rng() % 8 == 0) return specials[rng() % 6];
    // Gives whole scores from -20 to 19. The cast to int comes before the subtraction because
    // rng() is unsigned and small values would wrap.
    return static_cast<double>(static_cast<int>(rng() % 40) - 20);
  }
  std::string random_member() {
    // Prefixes of each other and bytes above 0x7f, from a bounded pool.
    std::string m = "k" + std::to_string(rng() % 9000);
    if (rng() % 5 == 0) m.push_back(static_cast<char>(0x80 + rng() % 0x7f));
    return m;
  }
  // The member text is put in the caller's scratch string, which has to stay alive and unchanged
  // for as long as the key is used.
  ZKey random_probe(std::string& scratch) {
    if (!model.items.empty() && rng() % 2 == 0) {
      // A present entry, or its neighbourhood.
      const auto& [key, m, e] = model.items[rng() % model.items.size()];
      scratch = m;
      // A NUL added to m gives the smallest text above m in byte order, so the probe falls
      // directly behind the present entry.
      if (rng() % 3 == 0) scratch.push_back('\0');
      return {e->score, scratch};
    }
    scratch = rng() % 4 == 0 ? std::string() : random_member();
    return {random_score(), scratch};
  }

  void insert_new() {
    const std::string m = random_member();
    // Duplicates are skipped, so a run inserts somewhat fewer entries than its odds suggest.
    if (es.get(m) != nullptr) return;
    const ZEntry* e = es.make(m, random_score());
    t.insert(e);
    model.insert(e);
    present.push_back(m);
  }
  void erase_some() {
    if (present.empty()) return;
    const std::size_t i = rng() % present.size();
    const std::string m = present[i];
    ZEntry* e = es.get(m);
    ASSERT_TRUE(t.erase(e));
    model.erase(e);
    // Fills the gap with the last name, which is cheap because the order of present does not
    // matter. m is a copy, so it survives the overwrite.
    present[i] = present.back();
    present.pop_back();
    // Comes last because both erases above still read the entry's score and member.
    es.drop(m);
  }
  void rescore_some() {
    if (present.empty()) return;
    ZEntry* e = es.get(present[rng() % present.size()]);
    // Tree and model both locate an entry by its score, so it is taken out of both before the
    // score changes and put back afterwards.
    ASSERT_TRUE(t.erase(e));
    model.erase(e);
    e->score = random_score();
    t.insert(e);
    model.insert(e);
  }

  // Every query of the tree against the model, at a few random places.
  void compare_queries() {
    ASSERT_EQ(t.size(), model.items.size());
    const std::size_t n = model.items.size();
    for (int q = 0; q < 4; ++q) {
      std::string scratch;
      const ZKey k = random_probe(scratch);
      const std::size_t below = model.below(k), not_above = model.not_above(k);
      ASSERT_EQ(t.rank_below(k), below);
      ASSERT_EQ(t.rank_not_above(k), not_above);
      auto lb = t.lower_bound(k);
      auto ub = t.upper_bound(k);
      if (below == n) ASSERT_TRUE(lb == t.end());
      else ASSERT_EQ(&*lb, std::get<2>(model.items[below]));
      if (not_above == n) ASSERT_TRUE(ub == t.end());
      else ASSERT_EQ(&*ub, std::get<2>(model.items[not_above]));
      auto f = t.find(k);
      // The key is present exactly when the two counts differ, and the entry at rank below is then
      // the match.
      if (not_above > below) ASSERT_EQ(&*f, std::get<2>(model.items[below]));
      else ASSERT_TRUE(f == t.end());
    }
    if (n == 0) return;
    // Select, rank and steps both ways from a random rank.
    const std::size_t r = rng() % n;
    auto it = t.at(r);
    ASSERT_EQ(&*it, std::get<2>(model.items[r]));
    ASSERT_EQ(t.rank_of(&*it), r);
    auto fwd = it;
    // Seventy steps exceed both 62 and 31, the node sizes given further down, so a full walk has
    // to cross from one leaf to the next.
    for (std::size_t i = r; i < std::min(n, r + 70); ++i, ++fwd) ASSERT_EQ(&*fwd, std::get<2>(model.items[i]));
    if (r + 70 >= n) {
      ASSERT_TRUE(fwd == t.end());
    }
    auto back = it;
    // Compares at most 71 entries: from r = 100 it stops at i = 30, and from r = 20 at i = 0. The
    // test adds 70 to i because r - 70 would wrap for small r. The break comes before the
    // decrement, so back never steps past begin().
    for (std::size_t i = r;; --back) {
      ASSERT_EQ(&*back, std::get<2>(model.items[i]));
      if (i == 0 || i + 70 == r) break;
      --i;
    }
    if (r < 70) {
      ASSERT_TRUE(back == t.begin());
    }
    ASSERT_TRUE(t.at(n) == t.end());
    ASSERT_EQ(&*std::prev(t.end()), std::get<2>(model.items.back()));
  }

  void compare_all() {
    std::vector<std::string> want;
    for (const auto& item : model.items) want.push_back(std::get<1>(item));
    ASSERT_EQ(members(t), want);
    std::reverse(want.begin(), want.end());
    ASSERT_EQ(members_backward(t), want);
  }

  // `ops` random steps with the given odds of inserting, erasing, rescoring.
  void run(int ops, int insert_odds, int erase_odds, int rescore_odds) {
    const int all = insert_odds + erase_odds + rescore_odds;
    for (int i = 0; i < ops; ++i) {
      // The odds are shares of their sum. With 9, 1, 1 the pick runs from 0 to 10: 0 to 8 insert,
      // 9 erases, 10 rescores.
      const int pick = static_cast<int>(rng() % static_cast<uint64_t>(all));
      if (pick < insert_odds) insert_new();
      else if (pick < insert_odds + erase_odds) erase_some();
      else rescore_some();
      // A failed ASSERT returns only from the function it stands in. Without this test the loop
      // would go on with tree and model out of step.
      if (HasFatalFailure()) return;
      ASSERT_TRUE(t.check()) << "after op " << i;
      compare_queries();
      if (HasFatalFailure()) return;
      if (i % 500 == 0) compare_all();
    }
  }
};

TEST_F(ZTreeRandom, GrowsPastThreeLevelsChurnsAndEmptiesAgainstTheModel) {
  run(5000, 9, 1, 1);  // past 62 * 31 slots: three levels
  // Random picks and skipped duplicates make the final size uncertain, so this confirms that the
  // tree really grew large before the churn.
  ASSERT_GT(t.size(), 3000u);
  compare_all();
  run(3000, 1, 1, 2);  // churn at size: spills, splits, borrows
  compare_all();
  run(6000, 1, 6, 1);  // shrink: merges, root collapse
  // Drains whatever the shrinking run left, checking the structure at each erase down to the last.
  while (!present.empty()) {
    erase_some();
    ASSERT_TRUE(t.check());
  }
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(t.begin() == t.end());
}

// Whole runs of ranks taken out (as ZREMRANGEBYRANK and ZREMRANGEBYSCORE do)
// from sets loaded in order and at random, whose inner nodes are unevenly
// full: inner nodes then empty out and borrow from, or merge with, their
// neighbours.
TEST_F(ZTreeRandom, RunsOfRanksErasedFromLoadedSets) {
  enum class Load { Ascending, Descending, Shuffled };
  for (Load load : {Load::Ascending, Load::Descending, Load::Shuffled}) {
    constexpr int N = 30000;
    std::vector<int> keys(N);
    for (int i = 0; i < N; ++i) keys[static_cast<std::size_t>(i)] = load == Load::Descending ? N - 1 - i : i;
    if (load == Load::Shuffled) std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<const ZEntry*> loaded;
    for (int k : keys) {
      // Three neighbouring keys share a score, so their order comes from the bytes: 9, 10 and 11
      // all score 3 and rank as r10, r11, r9.
      const ZEntry* e = es.make("r" + std::to_string(k), k / 3);
      t.insert(e);
      loaded.push_back(e);
    }
    model.load(loaded);
    ASSERT_TRUE(t.check());
    while (!model.items.empty()) {
      const std::size_t n = model.items.size();
      const std::size_t from = rng() % n;
      // A run of 1 to 2500 ranks, cut off so that it never reaches past the last entry.
      const std::size_t len = std::min<std::size_t>(n - from, 1 + rng() % 2500);
      std::vector<const ZEntry*> doomed;
      // The entries are collected first so that no iterator is held across an erase, which changes
      // the nodes being walked.
      for (auto it = t.at(from); doomed.size() < len; ++it) doomed.push_back(&*it);
      for (std::size_t i = 0; i < len; ++i) {
        ASSERT_EQ(doomed[i], std::get<2>(model.items[from + i]));
        ASSERT_TRUE(t.erase(doomed[i]));
      }
      const auto first = model.items.begin() + static_cast<std::ptrdiff_t>(from);
      model.items.erase(first, first + static_cast<std::ptrdiff_t>(len));
      ASSERT_TRUE(t.check()) << n << " " << from << " " << len;
      compare_queries();
      if (HasFatalFailure()) return;
    }
    // The next load makes the same names again and so destroys these entries. By then neither the
    // tree nor the model may point to them.
    EXPECT_TRUE(t.empty());
  }
}

}  // namespace
}  // namespace velmor::types
