// libFuzzer target: the native image reader, its sections included.
//
// The input is an image. Each run reads it in building mode and in check-only
// mode; neither may crash, and an image that builds also passes the
// check-only reading, which makes fewer checks, never more. An image that
// builds without a checksum builds the same with its checksum appended (and
// is then checked), unless it was read with 1.2.0's empty key. The index
// definitions of an image that builds go into a store's catalogue and are
// written again, and that writing reads back to the catalogue's definitions
// (a score that is not a number, and a weight of 2^63 or more, which is
// written capped, are the two values that do not compare equal again).
// Every saved HNSW graph that builds is restored for a field of its own
// settings: each live node is the one its key maps to, the entry point is
// live, and a search over it answers without a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/loglevel.h"
#include "persistence/snapshot/image.h"
#include "persistence/snapshot/search_sections.h"
#include "search/catalogue.h"
#include "search/graph_sink.h"
#include "search/vector/hnsw.h"
#include "search/vector/hnsw_saved.h"
#include "store/store.h"
#include "types/key_bytes.h"

using namespace velmor;

namespace {

namespace snap = persistence::snapshot;

snap::ImageResult read(std::string_view bytes, bool keep) {
  snap::MemorySource src(bytes);
  snap::ReadOptions o{keep, {}, false, 16};
  return snap::read_image(src, o, nullptr);
}

bool compares_equal(const search::IndexSchema& s) {
  if (std::isnan(s.score)) return false;
  for (const search::SchemaField& f : s.fields)
    if (f.options.weight >= 9223372036854775807.0) return false;
  return true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "snapshot_image_fuzz: %s\n", what);
  std::abort();
}

// Counts the live slots a graph shows and checks that each one's key maps to it.
class LiveSlots final : public search::GraphSink {
 public:
  explicit LiveSlots(const search::vector::HnswIndex& g) : g_(g) {}
  uint64_t live = 0;
  std::optional<uint32_t> entry;
  std::vector<bool> present;

  void begin(std::string_view, std::string_view, std::optional<uint32_t> e, uint32_t) override { entry = e; }
  void absent() override { present.push_back(false); }
  void node(std::string_view key, std::span<const float>, std::span<const std::vector<uint32_t>>) override {
    const auto id = static_cast<uint32_t>(present.size());
    present.push_back(true);
    ++live;
    const types::key_bytes::MaybeOwned text = types::key_bytes::text_of(key);
    if (g_.id_of(text.view()) != std::optional<uint32_t>(id)) fail("a live node is not the one its key maps to");
  }
  void end(uint64_t, uint64_t) override {}

 private:
  const search::vector::HnswIndex& g_;
};

void restore_graphs(search::HnswGraphs graphs) {
  for (auto& [index, fields] : graphs)
    for (auto& [name, saved] : fields) {
      search::SchemaField f;
      f.identifier = name;
      f.type = search::FieldType::Vector;
      f.algorithm = search::Algorithm::Hnsw;
      f.m = saved.m;
      f.ef_construction = saved.ef_construction;
      std::vector<float> query;
      for (const search::GraphNode& n : saved.nodes)
        if (n.present) {
          query = n.vector;
          break;
        }
      f.dim = query.size();
      const std::shared_ptr<search::vector::HnswIndex> g = search::vector::restore_for_field(f, std::move(saved));
      if (!g) continue;
      LiveSlots shown(*g);
      search::vector::show_graph(*g, index, name, shown);
      if (shown.live != g->live()) fail("a restored graph shows another number of live nodes");
      if (shown.entry && !shown.present.at(*shown.entry)) fail("a restored graph starts from a dead node");
      if (!shown.entry && shown.live != 0) fail("a restored graph with live nodes has no entry point");
      (void)search::vector::knn_hnsw(*g, query, 5, 10, search::vector::DistanceMetric::L2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::loglevel::LOG_LEVEL.store(base::loglevel::ERROR);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  snap::ImageResult built = read(bytes, true);
  snap::ImageResult checked = read(bytes, false);
  if (!built.snapshot) return 0;
  if (!checked.snapshot) fail("an image that builds fails the check-only reading");
  if (!built.snapshot->checked) {
    const std::string sealed(std::string(bytes) + snap::check_section(XXH3_64bits(bytes.data(), bytes.size())));
    snap::ImageResult again = read(sealed, true);
    if (again.snapshot) {
      if (!again.snapshot->checked) fail("an image with its checksum appended is not checked");
      if (again.snapshot->key_records != built.snapshot->key_records)
        fail("an image with its checksum appended reads other keys");
    } else if (again.error->message != "an image read with 1.2.0's empty key holds a section 1.2.0 did not write") {
      fail("an image that builds does not build with its checksum appended");
    }
  }

  restore_graphs(built.snapshot->search.graphs);
  const snap::SearchParts& parts = built.snapshot->search;
  if (parts.schemas.empty() && parts.dictionaries.empty()) return 0;
  static const store::Store s = store::new_store(1, 1);
  search::catalogue_of(s)->clear();
  snap::install_search(s, built.snapshot->search);
  const search::Catalogue::Contents c = search::catalogue_of(s)->contents();
  const std::string image = std::string(snap::IMAGE_MAGIC) + std::string(4, '\0') + snap::search_sections(c);
  snap::ImageResult again = read(image, true);
  if (!again.snapshot) fail("written index definitions do not read back");
  const auto& schemas = again.snapshot->search.schemas;
  if (schemas.size() != c.indexes.size()) fail("written index definitions read back as another number");
  for (std::size_t i = 0; i < schemas.size(); ++i)
    if (compares_equal(c.indexes[i]) && !(schemas[i] == c.indexes[i]))
      fail("a written index definition reads back changed");
  return 0;
}
