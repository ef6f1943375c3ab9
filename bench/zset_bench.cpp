// Sorted sets of a million members through the family handle: ZADD, ZRANGE
// BYSCORE LIMIT 0 10, ZRANK and ZRANGE by index, and the memory a member costs, set against a
// plain skip list with a member hash index built in the same run (the classic
// layout: a node per member holding its bytes, score and levels with spans,
// and a hash map from member to node).
//
// Memory figures come from the counting allocator (mem::memory_use::used(),
// the allocator's usable size of every block), measured around building each
// structure: bytes_per_member is ours, baseline_bytes_per_member the skip
// list's, ratio the first over the second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command_context/context.h"
#include "commands/zset/zset.h"
#include "mem/memory_use.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace {

constexpr int MEMBERS = 1'000'000;
constexpr int BATCH = 1000;

std::string member_name(int i) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "member:%07d", i);
  return std::string(buf, static_cast<std::size_t>(n));
}

double score_of(int i) {
  // Spread, reproducible scores with some ties.
  return static_cast<double>((static_cast<uint64_t>(i) * 2654435761u) % 10'000'000) / 10.0;
}

// ---- The baseline: skip list + hash index ------------------------------------------

class SkipList {
 public:
  static constexpr int MAX_LEVEL = 32;

  SkipList() : head_(make(MAX_LEVEL, 0, {})) {}
  ~SkipList() {
    Node* n = head_;
    while (n) {
      Node* next = n->level[0].forward;
      destroy(n);
      n = next;
    }
  }
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  void insert(std::string_view member, double score) {
    Node* update[MAX_LEVEL];
    uint64_t rank[MAX_LEVEL];
    Node* x = head_;
    for (int i = level_ - 1; i >= 0; --i) {
      rank[i] = i == level_ - 1 ? 0 : rank[i + 1];
      while (x->level[i].forward && less(x->level[i].forward, score, member)) {
        rank[i] += x->level[i].span;
        x = x->level[i].forward;
      }
      update[i] = x;
    }
    const int lvl = random_level();
    if (lvl > level_) {
      for (int i = level_; i < lvl; ++i) {
        rank[i] = 0;
        update[i] = head_;
        update[i]->level[i].span = length_;
      }
      level_ = lvl;
    }
    Node* n = make(lvl, score, member);
    for (int i = 0; i < lvl; ++i) {
      n->level[i].forward = update[i]->level[i].forward;
      update[i]->level[i].forward = n;
      n->level[i].span = update[i]->level[i].span - (rank[0] - rank[i]);
      update[i]->level[i].span = (rank[0] - rank[i]) + 1;
    }
    for (int i = lvl; i < level_; ++i) update[i]->level[i].span++;
    n->backward = update[0] == head_ ? nullptr : update[0];
    if (n->level[0].forward) n->level[0].forward->backward = n;
    ++length_;
    index_.emplace(n->view(), n);
  }

  // 1-based rank of the member, 0 when absent.
  uint64_t rank(std::string_view member) const {
    auto it = index_.find(member);
    if (it == index_.end()) return 0;
    const Node* target = it->second;
    uint64_t r = 0;
    const Node* x = head_;
    for (int i = level_ - 1; i >= 0; --i) {
      while (x->level[i].forward && !less(target, x->level[i].forward->score, x->level[i].forward->view())) {
        r += x->level[i].span;
        x = x->level[i].forward;
      }
      if (x == target) return r;
    }
    return 0;
  }

  // Up to `limit` members from the first score at or above `min`.
  std::size_t range_from(double min, std::size_t limit) const {
    const Node* x = head_;
    for (int i = level_ - 1; i >= 0; --i)
      while (x->level[i].forward && x->level[i].forward->score < min) x = x->level[i].forward;
    x = x->level[0].forward;
    std::size_t n = 0;
    for (; x && n < limit; x = x->level[0].forward) ++n;
    return n;
  }

 private:
  struct Node;
  struct Level {
    Node* forward;
    uint64_t span;
  };
  struct Node {
    double score;
    Node* backward;
    uint32_t len;
    int levels;
    char* bytes;
    Level level[1];
    std::string_view view() const { return {bytes, len}; }
  };

  static Node* make(int lvl, double score, std::string_view member) {
    const std::size_t size = sizeof(Node) + sizeof(Level) * static_cast<std::size_t>(lvl - 1);
    Node* n = static_cast<Node*>(::operator new(size));
    n->score = score;
    n->backward = nullptr;
    n->len = static_cast<uint32_t>(member.size());
    n->levels = lvl;
    n->bytes = static_cast<char*>(::operator new(member.size() + 1));
    std::memcpy(n->bytes, member.data(), member.size());
    for (int i = 0; i < lvl; ++i) n->level[i] = {nullptr, 0};
    return n;
  }
  static void destroy(Node* n) {
    ::operator delete(n->bytes);
    ::operator delete(n);
  }
  static bool less(const Node* n, double score, std::string_view member) {
    return n->score < score || (n->score == score && n->view() < member);
  }
  int random_level() {
    int l = 1;
    while (l < MAX_LEVEL && (rng_() & 0xFFFF) < 0xFFFF / 4) ++l;
    return l;
  }

  Node* head_;
  int level_ = 1;
  uint64_t length_ = 0;
  std::mt19937_64 rng_{42};
  std::unordered_map<std::string_view, Node*> index_;
};

// ---- The family, through its handle ---------------------------------------------------

struct Family {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(1, 64));
  uint64_t db = 0;
  std::string run(const std::vector<std::string_view>& argv, std::string_view name) {
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .peer_addr = "", .services = *services};
    return *commands::zset::handle(ctx, name);
  }
};

// The million-member set, built once for all the benchmarks of this binary.
struct Fixture {
  Family family;
  std::vector<std::string> names;
  double ours_per_member = 0;
  double baseline_per_member = 0;

  Fixture() {
    names.reserve(MEMBERS);
    for (int i = 0; i < MEMBERS; ++i) names.push_back(member_name(i));
    std::vector<std::string> scores;
    scores.reserve(MEMBERS);
    for (int i = 0; i < MEMBERS; ++i) scores.push_back(std::to_string(score_of(i)));

    const int64_t before = static_cast<int64_t>(mem::memory_use::used());
    std::vector<std::string_view> argv;
    for (int start = 0; start < MEMBERS; start += BATCH) {
      argv.assign({"ZADD", "big"});
      for (int i = start; i < start + BATCH; ++i) {
        argv.push_back(scores[static_cast<std::size_t>(i)]);
        argv.push_back(names[static_cast<std::size_t>(i)]);
      }
      family.run(argv, "ZADD");
    }
    ours_per_member = static_cast<double>(static_cast<int64_t>(mem::memory_use::used()) - before) / MEMBERS;

    const int64_t base_before = static_cast<int64_t>(mem::memory_use::used());
    {
      auto list = std::make_unique<SkipList>();
      for (int i = 0; i < MEMBERS; ++i) list->insert(names[static_cast<std::size_t>(i)], score_of(i));
      baseline_per_member =
          static_cast<double>(static_cast<int64_t>(mem::memory_use::used()) - base_before) / MEMBERS;
      baseline = std::move(list);
    }
  }
  std::unique_ptr<SkipList> baseline;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MemoryPerMember(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    double v = f.ours_per_member;
    benchmark::DoNotOptimize(v);
  }
  state.counters["bytes_per_member"] = f.ours_per_member;
  state.counters["baseline_bytes_per_member"] = f.baseline_per_member;
  state.counters["ratio"] = f.ours_per_member / f.baseline_per_member;
}
BENCHMARK(BM_MemoryPerMember)->Iterations(1);

// ZADD of one member into the million: alternately a new member and a new
// score for an existing one.
void BM_ZaddIntoMillion(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(7);
  int next = MEMBERS;
  std::string fresh, score;
  for (auto _ : state) {
    const bool add = (next & 1) == 0;
    fresh = add ? member_name(next) : f.names[rng() % MEMBERS];
    score = std::to_string(static_cast<double>(rng() % 10'000'000) / 10.0);
    ++next;
    benchmark::DoNotOptimize(f.family.run({"ZADD", "big", score, fresh}, "ZADD"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZaddIntoMillion);

void BM_ZrangeByScoreLimit10(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(9);
  std::string min;
  for (auto _ : state) {
    min = std::to_string(static_cast<double>(rng() % 10'000'000) / 10.0);
    benchmark::DoNotOptimize(f.family.run({"ZRANGE", "big", min, "+inf", "BYSCORE", "LIMIT", "0", "10"}, "ZRANGE"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZrangeByScoreLimit10);

void BM_ZrankOfMillion(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(11);
  for (auto _ : state)
    benchmark::DoNotOptimize(f.family.run({"ZRANK", "big", f.names[rng() % MEMBERS]}, "ZRANK"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZrankOfMillion)->Unit(benchmark::kMicrosecond);

// ZRANGE by index: ten members from a random rank in the middle half.
void BM_ZrangeByIndexMiddle(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(13);
  std::string start, stop;
  for (auto _ : state) {
    const uint64_t r = MEMBERS / 4 + rng() % (MEMBERS / 2);
    start = std::to_string(r);
    stop = std::to_string(r + 9);
    benchmark::DoNotOptimize(f.family.run({"ZRANGE", "big", start, stop}, "ZRANGE"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZrangeByIndexMiddle)->Unit(benchmark::kMicrosecond);

// The baseline's figures for the same three reads and writes.
void BM_BaselineRangeLimit10(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(9);
  for (auto _ : state)
    benchmark::DoNotOptimize(f.baseline->range_from(static_cast<double>(rng() % 10'000'000) / 10.0, 10));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineRangeLimit10);

void BM_BaselineRank(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(11);
  for (auto _ : state) benchmark::DoNotOptimize(f.baseline->rank(f.names[rng() % MEMBERS]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineRank);

}  // namespace
