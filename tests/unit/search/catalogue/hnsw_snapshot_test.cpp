// HNSW graphs in the native image: a save writes every live graph, a load
// puts it back in place of the field's empty index with the same ids, links
// and answers, and images for full syncs and backups carry none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/image.h"
#include "persistence/snapshot/search_sections.h"
#include "search/catalogue.h"
#include "search/catalogue/catalogue.h"
#include "search/catalogue/lifecycle.h"
#include "search/graph_sink.h"
#include "search/vector/hnsw.h"
#include "search/vector/hnsw_saved.h"
#include "store/store.h"
#include "sync/write_gate.h"

namespace velmor::search::hnsw_snapshot_test {
namespace {

using persistence::snapshot::Error;
using persistence::snapshot::FrozenDataset;
using persistence::snapshot::ImageResult;
using persistence::snapshot::MemorySource;
using persistence::snapshot::ReadOptions;
using persistence::snapshot::SearchParts;
using persistence::snapshot::freeze;
using persistence::snapshot::install_search;
using persistence::snapshot::read_image;
using vector::DistanceMetric;
using vector::HnswIndex;

// The graph as a sink sees it, for comparing two graphs whole.
class Capture final : public GraphSink {
 public:
  // Captured graphs by index name, then field name. Looking up a name that was never captured
  // creates an empty graph under it.
  HnswGraphs graphs;

  // Picks the graph that absent, node and end then write to, so it has to come before any of them.
  // The last argument is not kept.
  void begin(std::string_view index, std::string_view field, std::optional<uint32_t> entry, uint32_t) override {
    at_ = &graphs[std::string(index)][std::string(field)];
    at_->entry = entry;
  }
  // A slot without a node still takes a place in the list, so the nodes after it keep their
  // positions and two captures can be compared place by place.
  void absent() override { at_->nodes.emplace_back(); }
  void node(std::string_view key, std::span<const float> v, std::span<const std::vector<uint32_t>> layers) override {
    GraphNode n;
    n.present = true;
    n.key = std::string(key);
    // Key, vector and layers are copied, since the arguments only view memory that belongs to the
    // caller.
    n.vector.assign(v.begin(), v.end());
    n.layers.assign(layers.begin(), layers.end());
    at_->nodes.push_back(std::move(n));
  }
  void end(uint64_t m, uint64_t ef) override {
    at_->m = static_cast<uint32_t>(m);
    at_->ef_construction = static_cast<uint32_t>(ef);
  }

 private:
  // Null until begin has run; the other calls write through it unchecked.
  HnswGraph* at_ = nullptr;
};

// Being in this unnamed namespace, the operator is not found from inside gtest's own templates.
// Whole graphs are therefore compared as EXPECT_TRUE(a == b), not with EXPECT_EQ.
bool operator==(const HnswGraph& a, const HnswGraph& b) {
  return a.m == b.m && a.ef_construction == b.ef_construction && a.entry == b.entry && a.nodes == b.nodes;
}

// Index "h" over keys "h:" with two vector fields: "v" is an HNSW graph with M 4 and
// EF_CONSTRUCTION 50, while "f" keeps the default algorithm and must not show up among the saved
// graphs. The damage cases below rely on these two numbers.
IndexSchema schema(uint64_t dim, DistanceMetric metric) {
  SchemaField v{"v", FieldType::Vector};
  v.algorithm = Algorithm::Hnsw;
  v.m = 4;
  v.ef_construction = 50;
  v.dim = dim;
  v.metric = metric;
  SchemaField flat{"f", FieldType::Vector};
  flat.dim = dim;
  return IndexSchema{.name = "h", .prefixes = {"h:"}, .fields = {v, flat}};
}

// A store whose catalogue is the live engine's.
struct Engine {
  store::Store store = store::new_store(1, 1);
  std::shared_ptr<Indexes> indexes = std::make_shared<Indexes>();
  Engine() {
    connect_snapshot_face();
    register_store(store, indexes);
  }
  // The copied definition still shares the graph through its pointer, so an insert into
  // live("v").hnsw changes the graph that the store saves. An unknown index fails the test and an
  // unknown field does not; both give an empty LiveIndex.
  LiveIndex live(std::string_view field) const {
    std::optional<IndexDef> d = indexes->copy_of("h");
    EXPECT_TRUE(d);
    if (!d) return LiveIndex{};
    auto it = d->vectors.find(field);
    return it == d->vectors.end() ? LiveIndex{} : it->second;
  }
};

std::string sections_of(const store::Store& s, bool with_graphs) {
  Error err;
  std::optional<FrozenDataset> d;
  {
    // The cut is held for the freeze alone and ends with this block, before the result is looked
    // at.
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    d = freeze(s, err, with_graphs);
  }
  EXPECT_TRUE(d) << err.message;
  return d ? d->sections : std::string();
}

// Takes the whole way of a save and a load in memory: freeze with graphs, turn the frozen set into
// an image, read that image back and keep its search part. Any step that fails gives empty parts.
SearchParts load(const store::Store& s) {
  Error err;
  std::optional<FrozenDataset> d;
  {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    d = freeze(s, err, true);
  }
  if (!d) return {};
  auto img = std::move(*d).into_image(err);
  EXPECT_TRUE(img) << err.message;
  if (!img) return {};
  MemorySource src(img->first);
  ImageResult r = read_image(src, ReadOptions{true, {}, false, 16}, nullptr);
  EXPECT_TRUE(r.snapshot) << (r.error ? r.error->message : "");
  return r.snapshot ? std::move(r.snapshot->search) : SearchParts{};
}

// The two names are only the labels under which the capture files the graph and finds it again;
// they need not match the graph's real index and field.
HnswGraph picture(const HnswIndex& g) {
  Capture c;
  vector::show_graph(g, "h", "v", c);
  return c.graphs["h"]["v"];
}

TEST(HnswGraphsInTheImage, ASavedGraphComesBackWithItsIdsLinksAndAnswers) {
  struct Case {
    const char* name;
    DistanceMetric metric;
    int documents;
    std::vector<int> deleted;
  };
  // Document 0 is forced to be the entry point, so the first and last cases delete the entry and
  // the middle one keeps it. The last case leaves no live node at all.
  const Case cases[] = {
      {"one tombstone among three", DistanceMetric::L2, 3, {0}},
      {"a walked graph with layers and holes, cosine", DistanceMetric::Cosine, 700, {5, 17, 18, 250}},
      {"only holes", DistanceMetric::L2, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine before;
    catalogue_of(before.store)->register_index_schemas({schema(3, c.metric)});
    const std::shared_ptr<HnswIndex> g = before.live("v").hnsw;
    // One seeded generator feeds the levels, the vectors and the queries in turn, so an extra draw
    // anywhere changes every value after it.
    std::mt19937 rng(7);
    std::normal_distribution<float> d;
    // Levels as an insert draws them (M = 4), but the first node stays the
    // top one, so that the entry point is the same in every run.
    std::uniform_real_distribution<double> u(0x1.0p-53, 1.0);
    // The assignment also drops whatever an earlier case left in this global list. It ends up with
    // one level per document, starting with that of h:0.
    vector::testing::FORCED_LEVELS = {4};
    for (int i = 1; i < c.documents; ++i) {
      // The lower bound of u keeps the logarithm finite. For example, u = 0.2 gives 1.16 and so
      // level 1, while the smallest u, 2^-53, gives 26 and is cut to 3, below the first node's 4.
      const auto level = static_cast<uint64_t>(-std::log(u(rng)) / std::log(4.0));
      vector::testing::FORCED_LEVELS.push_back(std::min<uint64_t>(3, level));
    }
    // Inserting into an empty graph in this order gives h:i the id i, which the check on the
    // reused id at the end depends on.
    for (int i = 0; i < c.documents; ++i)
      vector::hnsw_insert_doc(*g, "h:" + std::to_string(i), {d(rng), d(rng), d(rng)}, c.metric);
    for (int i : c.deleted) vector::hnsw_remove(*g, "h:" + std::to_string(i));

    SearchParts parts = load(before.store);
    // Stops here on a wrong count, because the lookups below would quietly create the missing
    // entries.
    ASSERT_EQ(parts.graphs.size(), 1u);
    EXPECT_EQ(parts.graphs["h"].count("f"), 0u) << "flat fields are not saved";
    EXPECT_TRUE(parts.graphs["h"]["v"] == picture(*g)) << "the image holds the graph as it is";

    Engine after;
    // Nothing was registered in this engine, so the index definition has to come from the parts as
    // well. The result counts the graphs put in place, not the indexes.
    EXPECT_EQ(install_search(after.store, parts), 1u);
    const std::shared_ptr<HnswIndex> back = after.live("v").hnsw;
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->restored());
    const HnswGraph was = picture(*g);
    const HnswGraph now = picture(*back);
    // Compared member by member rather than as a whole, because the entry point may rightly differ
    // after a deletion.
    EXPECT_EQ(now.nodes, was.nodes);
    EXPECT_EQ(now.m, was.m);
    EXPECT_EQ(now.ef_construction, was.ef_construction);
    // A deleted entry point is kept by the live graph until the next insert;
    // the restored one starts from a live node instead.
    if (was.entry && g->vector(*was.entry)) EXPECT_EQ(now.entry, was.entry);
    else EXPECT_TRUE(!now.entry || back->vector(*now.entry));
    EXPECT_EQ(back->live(), g->live());
    EXPECT_EQ(back->tombstones(), g->tombstones());
    // Which nodes an approximate search reaches depends on the links it walks, so equal answers
    // test the links and the entry point together with the vectors.
    for (int q = 0; q < 5; ++q) {
      const std::vector<float> query{d(rng), d(rng), d(rng)};
      EXPECT_EQ(vector::knn_hnsw(*back, query, 10, 20, c.metric),
                vector::knn_hnsw(*g, query, 10, 20, c.metric));
    }
    // The next insert takes the lowest dead id, as it would have before.
    if (!c.deleted.empty()) {
      vector::hnsw_insert_doc(*back, "h:new", {1, 2, 3}, c.metric);
      // The deleted lists are in ascending order, so their first element is the lowest dead id: 0,
      // 5 and 0 in the three cases.
      EXPECT_EQ(back->id_of("h:new"), std::optional<uint32_t>(static_cast<uint32_t>(c.deleted.front())));
    }
  }
}

TEST(HnswGraphsInTheImage, OnlyTheServersOwnSnapshotCarriesGraphs) {
  Engine e;
  // The alias makes sure that a section follows the schemas even without graphs, which gives the
  // order check below something to find.
  IndexSchema with_alias = schema(2, DistanceMetric::L2);
  with_alias.aliases = {"al"};
  catalogue_of(e.store)->register_index_schemas({with_alias});
  // The explicit length keeps the closing zero byte in the string; built from the literal alone it
  // would stop at seven bytes.
  const std::string hn("VELMHN1\0", 8);
  // A graph that never stored a vector has no slots: still a graph.
  EXPECT_NE(sections_of(e.store, true).find(hn), std::string::npos);
  vector::hnsw_insert_doc(*e.live("v").hnsw, "h:1", {1, 2}, DistanceMetric::L2);
  const std::string own = sections_of(e.store, true);
  const std::string other = sections_of(e.store, false);
  EXPECT_EQ(other.find(hn), std::string::npos) << "full syncs and backups carry no graph";
  // Right after the schemas, before the other sections.
  const std::size_t at = own.find(hn);
  ASSERT_NE(at, std::string::npos);
  // Together the next three checks show that the graph section is purely an insertion: the bytes
  // before it are equal, the alias section stands at the same offset when it is left out, and
  // everything from there on also ends the larger one.
  EXPECT_EQ(own.substr(0, at), other.substr(0, at));
  EXPECT_EQ(other.substr(at, 8), std::string("VELMAL1\0", 8));
  EXPECT_TRUE(own.ends_with(other.substr(at)));
}

TEST(HnswGraphsInTheImage, AGraphThatDoesNotFitItsFieldIsLeftToTheDocuments) {
  struct Case {
    const char* name;
    std::function<void(HnswGraph&)> damage;
  };
  const Case cases[] = {
      {"saved M below 2", [](HnswGraph& g) { g.m = 1; }},
      {"M other than the field's", [](HnswGraph& g) { g.m = 8; }},
      {"EF_CONSTRUCTION other than the field's", [](HnswGraph& g) { g.ef_construction = 7; }},
      {"vectors of another length than DIM", [](HnswGraph& g) {
         // One more float makes three where the field's DIM is 2.
         for (auto& n : g.nodes) n.vector.push_back(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine before;
    catalogue_of(before.store)->register_index_schemas({schema(2, DistanceMetric::L2)});
    vector::hnsw_insert_doc(*before.live("v").hnsw, "h:1", {1, 2}, DistanceMetric::L2);
    SearchParts parts = load(before.store);
    // The damage is done to the parts already read, not to the image bytes, so reading succeeds
    // and only install_search can turn the graph down.
    c.damage(parts.graphs["h"]["v"]);
    Engine after;
    EXPECT_EQ(install_search(after.store, parts), 0u);
    const LiveIndex live = after.live("v");
    // Refusing the graph must not cost the index: the field has to exist as an HNSW one before its
    // pointer is followed.
    ASSERT_EQ(live.kind, LiveIndex::Kind::Hnsw);
    EXPECT_FALSE(live.hnsw->restored());
    EXPECT_EQ(live.hnsw->live(), 0u) << "the field starts empty";
  }
}

}  // namespace
}  // namespace velmor::search::hnsw_snapshot_test
