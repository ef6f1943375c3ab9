// The HNSW compaction worker: when a graph is due, the request queue, the
// rebuild with its refusals and log lines, writes made during a rebuild, and
// a soak of concurrent inserts, deletes, searches and compactions.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "log_lines.h"
#include "search/vector/compaction.h"
#include "search/vector/filtered.h"
#include "search/vector/live_index.h"

namespace velmor::search::vector {
namespace {

using ::velmor::vector::DistanceMetric;

// Inserts all keys before removing the first `deleted` of them, so no later insertion can reuse a
// freed id and the tombstone count equals `deleted`. That needs `deleted` to be no larger than
// `inserted`.
std::shared_ptr<HnswIndex> graph_with(std::size_t inserted, std::size_t deleted) {
  auto g = HnswIndex::make(4, 20);
  for (std::size_t i = 0; i < inserted; ++i)
    hnsw_insert_doc(*g, "k" + std::to_string(i), {float(i), float(i % 7)}, DistanceMetric::L2);
  for (std::size_t i = 0; i < deleted; ++i) hnsw_remove(*g, "k" + std::to_string(i));
  return g;
}

// Both conditions must hold: at least 64 tombstones, and tombstones making up at least a fifth of
// all inserted entries, dead ones included.
TEST(VectorCompaction, AGraphIsDueFrom64TombstonesAndAFifth) {
  struct Case {
    std::size_t inserted, deleted;
    bool due;
  };
  // 63 of 63 is entirely dead but under the minimum count. 64 of 320 is exactly a fifth (64 x 5 =
  // 320), while one more entry makes 64 of 321 fall just short.
  const Case cases[] = {{63, 63, false}, {320, 64, true}, {321, 64, false}, {1000, 500, true}};
  for (const Case& c : cases) {
    auto g = graph_with(c.inserted, c.deleted);
    ASSERT_EQ(g->tombstones(), c.deleted);
    EXPECT_EQ(compaction_due(*g), c.due) << c.inserted << "/" << c.deleted;
  }
  auto g = graph_with(320, 64);
  // The flag marks a compaction that has claimed the graph; while it is set, a graph that would
  // otherwise be due is not, so it is not queued a second time.
  g->compacting.store(true);
  EXPECT_FALSE(compaction_due(*g));
}

// try_send returns nothing when the request was queued and hands the request back when it was not,
// so EXPECT_FALSE here means success.
TEST(VectorCompaction, TheQueueDropsThe33rdRequestAndTakesOnceThereIsRoom) {
  auto [sender, receiver] = compaction_channel();
  for (int i = 0; i < 32; ++i) EXPECT_FALSE(sender.try_send({"i" + std::to_string(i), "v"})) << i;
  auto back = sender.try_send({"i32", "v"});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index, "i32");
  EXPECT_EQ(receiver.receive()->index, "i0");
  EXPECT_FALSE(sender.try_send({"i32", "v"}));
  // A due graph queues through request_compaction_if_due; a full queue drops it quietly.
  auto g = graph_with(320, 64);
  // The queue holds i1 to i32 at this point and is full again. The loop below then receives
  // exactly those, and "c" comes right after them, which shows that "dropped" never got in. Both
  // calls use the same graph, so a dropped request must also leave the graph due for a later one.
  request_compaction_if_due(sender, "dropped", "v", *g);
  for (int i = 1; i < 33; ++i) EXPECT_EQ(receiver.receive()->index, "i" + std::to_string(i));
  request_compaction_if_due(sender, "c", "v", *g);
  EXPECT_EQ(*receiver.receive(), (CompactionRequest{"c", "v"}));
}

// receive() must block while a sender exists and return empty once the last one is gone; that
// empty result is what ends the worker's loop. A copied sender counts as a sender of its own, so
// both have to be released before the join can return.
TEST(VectorCompaction, TheWorkerEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = compaction_channel();
  CompactionSender copy = sender;
  std::thread t([r = std::move(receiver)]() mutable {
    while (r.receive()) {
    }
  });
  EXPECT_FALSE(copy.try_send({"a", "b"}));
  { CompactionSender gone = std::move(sender); }
  // Assigning an empty sender releases the last live handle; the original was already moved into
  // `gone` and destroyed.
  copy = CompactionSender();
  t.join();  // returns only because no sender is left
}

// The queue is empty here, so the request comes back because the receiver is gone and not for lack
// of room.
TEST(VectorCompaction, SendingToAGoneWorkerHandsTheRequestBack) {
  auto [sender, receiver] = compaction_channel();
  { CompactionReceiver gone = std::move(receiver); }
  EXPECT_TRUE(sender.try_send({"a", "b"}));
}

// A catalogue of one store: index -> field -> live index, and the documents
// of its database. `stripe` stands for the keyspace's write-order stripes: a
// write holds it from the document change to the end of its index update,
// and the catch-up reads and adds each document under it, as the real walk
// does, so the catch-up never puts back a value older than one a writer has
// indexed since.
struct FakeHost : CompactionHost {
  // Lock order is `stripe` first, then `mu`. `mu` is held just long enough to read or change the
  // maps, and the graph insertions and removals of write() and erase() run after it is released,
  // under `stripe` alone.
  base::Mutex stripe;
  base::Mutex mu;
  std::map<std::string, std::map<std::string, LiveIndex>> indexes VELMOR_GUARDED_BY(mu);
  std::map<std::string, std::vector<float>> documents VELMOR_GUARDED_BY(mu);
  // When false, find() returns the graph without its field description, which leads to the
  // "metadata missing" refusal.
  bool metadata = true;
  // An empty list matches every key.
  std::vector<std::string> prefixes;

  std::variant<Found, std::string> find(const CompactionRequest& r) override {
    base::MutexLock hold(mu);
    auto i = indexes.find(r.index);
    if (i == indexes.end()) return std::string("index not found");
    auto f = i->second.find(r.field);
    if (f == i->second.end()) return std::string("no such vector field on index");
    if (f->second.kind != LiveIndex::Kind::Hnsw) return std::string("field is not HNSW");
    Found out{f->second.hnsw, std::nullopt};
    if (metadata) out.field = CompactionField{::velmor::vector::VectorType::Float32, 2, DistanceMetric::L2, 0, prefixes};
    return out;
  }
  // Installs `fresh` only if the field still holds the very graph that was rebuilt, compared by
  // pointer, so an index recreated under the same name is not overwritten. Check, replacement and
  // `installed` share one hold of `mu`: writers fetch the graph under `mu` too, so none can see
  // the new graph before `installed` has run. `installed` must therefore not lock `mu` itself.
  std::optional<std::string> swap(const CompactionRequest& r, const std::shared_ptr<HnswIndex>& old,
                                  std::shared_ptr<HnswIndex> fresh, const std::function<void()>& installed) override {
    base::MutexLock hold(mu);
    auto i = indexes.find(r.index);
    if (i == indexes.end()) return std::string("index dropped during compaction");
    auto f = i->second.find(r.field);
    if (f == i->second.end() || f->second.kind != LiveIndex::Kind::Hnsw)
      return std::string("field changed type during compaction");
    if (f->second.hnsw != old) return std::string("index was replaced during compaction");
    f->second = LiveIndex::of(std::move(fresh));
    installed();
    return std::nullopt;
  }
  // Asked between insertions of a rebuild; `on_lost` (when set) runs first
  // with the number of the call, so a test can change the index mid-rebuild.
  std::function<void(int)> on_lost;
  int lost_calls = 0;
  // Returns nothing while the rebuild is still worth continuing, otherwise the reason to stop. The
  // graph is compared by address, without taking a share in its ownership.
  std::optional<std::string> lost(const CompactionRequest& r, const HnswIndex& graph) override {
    ++lost_calls;
    // Called before `mu` is taken because the callbacks lock it themselves to change the index.
    if (on_lost) on_lost(lost_calls);
    base::MutexLock hold(mu);
    auto i = indexes.find(r.index);
    if (i == indexes.end()) return std::string("index dropped during compaction");
    auto f = i->second.find(r.field);
    if (f == i->second.end() || f->second.kind != LiveIndex::Kind::Hnsw)
      return std::string("field changed type during compaction");
    if (f->second.hnsw.get() != &graph) return std::string("index was replaced during compaction");
    return std::nullopt;
  }
  // Takes a snapshot of the keys, then reads each document afresh under `stripe`, so a key deleted
  // since the snapshot is skipped and a changed one yields its current value. Waiting for `stripe`
  // also lets a writer that fetched the old graph finish first. A key created after the snapshot
  // is not visited; its writer fetches whichever graph is installed at that moment.
  void each_document(const CompactionRequest&, const CompactionField& f,
                     const std::function<bool(std::string_view)>& wanted,
                     const std::function<void(std::string_view, std::vector<float>)>& add) override {
    std::vector<std::string> keys;
    {
      base::MutexLock hold(mu);
      for (const auto& [key, v] : documents) keys.push_back(key);
    }
    for (const std::string& key : keys) {
      base::MutexLock write_order(stripe);
      std::vector<float> v;
      {
        base::MutexLock hold(mu);
        auto it = documents.find(key);
        if (it == documents.end()) continue;
        // Copied so that `mu` is free again before `wanted` and `add` run; `stripe` stays held
        // through both.
        v = it->second;
      }
      bool match = f.prefixes.empty();
      for (const auto& p : f.prefixes) match |= key.starts_with(p);
      // Vectors whose length differs from the field's dimension are passed over, like keys outside
      // the prefixes.
      if (match && wanted(key) && v.size() == f.dim) add(key, v);
    }
  }

  // Writes a document through the index, as the indexing hooks do.
  void write(const std::string& key, std::vector<float> v) {
    base::MutexLock write_order(stripe);
    std::shared_ptr<HnswIndex> g;
    {
      base::MutexLock hold(mu);
      documents[key] = v;
      g = indexes["c"]["v"].hnsw;
    }
    hnsw_insert_doc(*g, key, std::move(v), DistanceMetric::L2);
  }
  // Follows the same order as write(): the document goes first, then the key leaves the graph that
  // was current at that moment.
  void erase(const std::string& key) {
    base::MutexLock write_order(stripe);
    std::shared_ptr<HnswIndex> g;
    {
      base::MutexLock hold(mu);
      documents.erase(key);
      g = indexes["c"]["v"].hnsw;
    }
    hnsw_remove(*g, key);
  }
  std::shared_ptr<HnswIndex> graph() {
    base::MutexLock hold(mu);
    return indexes["c"]["v"].hnsw;
  }
};

// Builds index "c" with an HNSW field "v" and a non-HNSW field "flat", which serves the refusal
// tests.
std::shared_ptr<FakeHost> host_with(std::size_t n, std::size_t deleted) {
  auto host = std::make_shared<FakeHost>();
  {
    base::MutexLock hold(host->mu);
    host->indexes["c"]["v"] = LiveIndex::of(HnswIndex::make(4, 20));
    host->indexes["c"]["flat"] = LiveIndex::of(VectorIndex::make());
  }
  for (std::size_t i = 0; i < n; ++i) host->write("k" + std::to_string(i), {float(i), float(i % 5)});
  // Removes every fifth key, wrapping at n. With 320 and 64 these are k0, k5 to k315, all
  // distinct, leaving 256. With 600 and 200 the sequence repeats after 120 keys, so the remaining
  // erases hit keys already gone and 480 documents stay.
  for (std::size_t i = 0; i < deleted; ++i) host->erase("k" + std::to_string(i * 5 % n));
  return host;
}

TEST(VectorCompaction, ARebuildKeepsTheLiveVectorsInIdOrderWithoutTombstones) {
  auto host = host_with(320, 64);
  auto old = host->graph();
  // Collects the surviving keys by ascending old id, as a tombstoned id has no vector. The rebuild
  // must number them 0 to 255 in this same order.
  std::vector<std::string> order;
  for (uint32_t id = 0; id < old->table.size(); ++id)
    if (old->vector(id)) order.push_back(old->table.get(id)->key);
  testing_support::LogLines log("vector_compaction");
  compact_one(*host, {"c", "v"});
  EXPECT_NE(log.text().find("HNSW compaction complete for 'c' field 'v': 256 live vectors"), std::string::npos);
  auto fresh = host->graph();
  ASSERT_NE(fresh, old);
  EXPECT_EQ(fresh->live(), 256u);
  EXPECT_EQ(fresh->tombstones(), 0u);
  EXPECT_FALSE(old->compacting.load());
  for (uint32_t id = 0; id < 256; ++id) EXPECT_EQ(fresh->table.get(id)->key, order[id]);
  // k7 was stored as {7, 7 % 5} = {7, 2}, an exact match, and 7 is not a multiple of 5, so it
  // survived the deletions.
  auto r = knn_hnsw(*fresh, std::vector<float>{7, 2}, 1, 10, DistanceMetric::L2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].key, "k7");
}

TEST(VectorCompaction, RefusalsAreLoggedAndChangeNothing) {
  auto host = host_with(20, 0);
  auto g = host->graph();
  struct Case {
    CompactionRequest r;
    std::function<void()> before;
    std::string reason;
  };
  // The cases run in order on one host and their effects carry over: the fourth sets the claim by
  // hand, and the fifth has to clear it again to get as far as the metadata check.
  const std::vector<Case> cases = {
      {{"gone", "v"}, [] {}, "index not found"},
      {{"c", "nope"}, [] {}, "no such vector field on index"},
      {{"c", "flat"}, [] {}, "field is not HNSW"},
      {{"c", "v"}, [&] { g->compacting.store(true); }, "compaction already in progress"},
      {{"c", "v"}, [&] { g->compacting.store(false); host->metadata = false; }, "vector field metadata missing"},
  };
  for (const Case& c : cases) {
    c.before();
    testing_support::LogLines log("vector_compaction");
    compact_one(*host, c.r);
    EXPECT_NE(log.text().find("HNSW compaction skipped for '" + c.r.index + "' field '" + c.r.field + "': " + c.reason),
              std::string::npos)
        << c.reason;
    EXPECT_EQ(host->graph(), g);
  }
  EXPECT_FALSE(g->compacting.load());  // metadata missing clears the claim
}

TEST(VectorCompaction, AnIndexReplacedOrDroppedDuringTheRebuildIsLeftAlone) {
  struct Case {
    std::function<void(FakeHost&)> meanwhile;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[](FakeHost& h) {
         base::MutexLock hold(h.mu);
         h.indexes["c"]["v"] = LiveIndex::of(HnswIndex::make(4, 20));
       },
       "index was replaced during compaction"},
      {[](FakeHost& h) {
         base::MutexLock hold(h.mu);
         h.indexes.erase("c");
       },
       "index dropped during compaction"},
      {[](FakeHost& h) {
         base::MutexLock hold(h.mu);
         h.indexes["c"]["v"] = LiveIndex::of(VectorIndex::make());
       },
       "field changed type during compaction"},
  };
  for (const Case& c : cases) {
    // There are no tombstones here: compact_one rebuilds whatever graph it is asked to, and the
    // due check applies when requests are made.
    auto host = host_with(10, 0);
    auto old = host->graph();
    // The hook is global and captures this iteration's host and case by reference, so it is
    // cleared again right after the call.
    testing::AFTER_REBUILD = [&] { c.meanwhile(*host); };
    testing_support::LogLines log("vector_compaction");
    compact_one(*host, {"c", "v"});
    testing::AFTER_REBUILD = nullptr;
    EXPECT_NE(log.text().find(c.reason), std::string::npos) << c.reason;
    EXPECT_FALSE(old->compacting.load());
    base::MutexLock hold(host->mu);
    // count() comes first because operator[] would recreate the dropped index. The `hnsw` test
    // leaves out the case where the field became another kind, so the checks below cover the
    // replaced graph.
    if (host->indexes.count("c") && host->indexes["c"]["v"].hnsw) {
      EXPECT_NE(host->indexes["c"]["v"].hnsw, old);
      EXPECT_EQ(host->indexes["c"]["v"].hnsw->live(), 0u);  // the recreated index is untouched
    }
  }
}

TEST(VectorCompaction, ARebuildStopsAtItsNextCheckOnceTheGraphIsNoLongerTheFields) {
  struct Case {
    std::function<void(FakeHost&)> meanwhile;
    std::string reason;
  };
  // Unlike the cases of the previous test, these do not lock: on_lost already holds `mu` when it
  // calls them.
  const std::vector<Case> cases = {
      {[](FakeHost& h) { h.indexes.erase("c"); }, "index dropped during compaction"},
      {[](FakeHost& h) { h.indexes["c"]["v"] = LiveIndex::of(HnswIndex::make(4, 20)); },
       "index was replaced during compaction"},
      {[](FakeHost& h) { h.indexes["c"]["v"] = LiveIndex::of(VectorIndex::make()); },
       "field changed type during compaction"},
  };
  for (const Case& c : cases) {
    auto host = host_with(320, 64);  // 256 live vectors: four checks of REBUILD_CHECK insertions
    // A weak pointer, so that the test itself does not keep the old graph alive and expired() can
    // show that compact_one let go of it.
    std::weak_ptr<HnswIndex> old = host->graph();
    host->on_lost = [&](int call) {
      // The first check passes, so part of the new graph has been built when the index changes.
      if (call != 2) return;
      base::MutexLock hold(host->mu);
      c.meanwhile(*host);
    };
    testing_support::LogLines log("vector_compaction");
    compact_one(*host, {"c", "v"});
    EXPECT_NE(log.text().find("HNSW compaction skipped for 'c' field 'v': " + c.reason), std::string::npos)
        << c.reason;
    EXPECT_EQ(host->lost_calls, 2) << c.reason;  // no insertion after the check that found it
    EXPECT_TRUE(old.expired()) << c.reason;      // and nothing of the old graph is kept
  }
}

TEST(VectorCompaction, AGraphMarkedDroppedIsNeitherQueuedNorRebuilt) {
  auto host = host_with(320, 64);
  auto g = host->graph();
  // The host still lists this graph under the field, so its own lookups succeed and the refusal
  // can come only from the mark.
  g->dropped.store(true);
  EXPECT_FALSE(compaction_due(*g));
  testing_support::LogLines log("vector_compaction");
  compact_one(*host, {"c", "v"});  // a request queued before the mark
  EXPECT_NE(log.text().find("HNSW compaction skipped for 'c' field 'v': index dropped during compaction"),
            std::string::npos);
  EXPECT_EQ(host->graph(), g);
  EXPECT_FALSE(g->compacting.load());
  EXPECT_EQ(g->tombstones(), 64u);
}

TEST(VectorCompaction, AMarkSetAsTheRebuildEndsMovesToTheInstalledGraph) {
  auto host = host_with(320, 64);
  auto old = host->graph();
  // The host still holds `old` here, so the swap goes through. FakeHost::swap does not copy the
  // mark, so its caller has to carry it over or the new graph would look like one still in use.
  testing::AFTER_REBUILD = [&] { old->dropped.store(true); };
  testing_support::LogLines log("vector_compaction");
  compact_one(*host, {"c", "v"});
  testing::AFTER_REBUILD = nullptr;
  auto fresh = host->graph();
  ASSERT_NE(fresh, old);
  EXPECT_TRUE(fresh->dropped.load());
  // The catch-up stops at once: the index is on its way out.
  EXPECT_NE(log.text().find("index dropped during compaction"), std::string::npos);
  EXPECT_FALSE(old->compacting.load());
}

TEST(VectorCompaction, WritesDuringTheRebuildAreRightAfterTheSwap) {
  auto host = host_with(320, 64);
  // These writes happen before the swap, so they reach the old graph after its vectors were
  // copied; the new graph has to learn of them separately.
  testing::AFTER_REBUILD = [&] {
    host->erase("k1");                // deleted while rebuilt: must not come back
    host->write("k2", {-50, -50});    // replaced: the new vector counts
    host->write("added", {500, 500});  // new: found by the catch-up
  };
  compact_one(*host, {"c", "v"});
  testing::AFTER_REBUILD = nullptr;
  auto g = host->graph();
  EXPECT_FALSE(g->id_of("k1"));
  ASSERT_TRUE(g->id_of("k2"));
  EXPECT_EQ((*g->vector(*g->id_of("k2")))[0], -50.0f);
  EXPECT_TRUE(g->id_of("added"));
  EXPECT_EQ(g->live(), 256u);  // 256 - k1 + added
  auto r = knn_hnsw(*g, std::vector<float>{-50, -50}, 1, 10, DistanceMetric::L2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (KnnResult{"k2", 0.0f}));
  EXPECT_EQ(g->tombstones(), 0u);  // the replayed writes took the ids they freed
}

TEST(VectorCompaction, TheWorkerThreadRunsRequestsFromTheQueue) {
  auto host = host_with(320, 64);
  auto old = host->graph();
  testing_support::LogLines log("vector_compaction");
  {
    // The sender goes away at the end of this block, possibly before the worker has picked up the
    // request, which must still be served.
    CompactionSender sender = spawn_compaction_worker(host);
    request_compaction_if_due(sender, "c", "v", *old);
  }
  // Bounded poll: the worker logs once the rebuild is installed.
  for (int i = 0; i < 2000 && log.text().find("complete for 'c'") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(log.text().find("HNSW compaction complete for 'c' field 'v': 256 live vectors"), std::string::npos);
  EXPECT_EQ(host->graph()->tombstones(), 0u);
}

// Two writers and a searcher run against repeated compactions, and at the end the graph must hold
// exactly the documents of the map.
TEST(VectorCompactionSoak, InsertsDeletesSearchesAndACompactionRunTogether) {
  auto host = host_with(600, 200);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 1500; ++i) {
        // The keyspace orders the writes of one key: each thread has its own keys.
        const std::string key = "k" + std::to_string(rng() % 350 * 2 + t);
        if (rng() % 3 == 0) {
          host->erase(key);
        } else {
          host->write(key, {float(rng() % 1000), float(rng() % 1000)});
        }
      }
    });
  }
  // The shared pointer taken in each round keeps that graph alive even if a swap replaces it
  // during the search. The offered key may be missing or deleted, which the filtered search has to
  // accept.
  threads.emplace_back([&] {
    std::mt19937 rng(9);
    while (!stop.load()) {
      auto g = host->graph();
      const auto r = knn_hnsw(*g, std::vector<float>{float(rng() % 1000), 1}, 5, 20, DistanceMetric::L2);
      EXPECT_LE(r.size(), 5u);
      const std::vector<float> query{1, 1};
      FilteredKnn knn(LiveIndex::of(g), query, 3, DistanceMetric::L2);
      knn.offer("k" + std::to_string(rng() % 700));
    }
  });
  // Compactions run one after another on this thread, so none is refused because another holds the
  // claim.
  for (int round = 0; round < 3; ++round) compact_one(*host, {"c", "v"});
  // The writers are joined before `stop` is set, so searches continue for as long as writes do.
  for (std::size_t i = 0; i < 2; ++i) threads[i].join();
  stop.store(true);
  threads[2].join();
  compact_one(*host, {"c", "v"});
  // The index agrees with the documents.
  auto g = host->graph();
  // Taken after graph(), which locks `mu` itself.
  base::MutexLock hold(host->mu);
  EXPECT_EQ(g->live(), host->documents.size());
  for (const auto& [key, v] : host->documents) {
    auto id = g->id_of(key);
    ASSERT_TRUE(id) << key;
    SharedHold nodes(g->nodes);
    EXPECT_EQ((*g->vector(*id))[0], v[0]) << key;
  }
}

}  // namespace
}  // namespace velmor::search::vector
