/*
 * Lets the compaction worker find a field's graph, walk the index's documents and swap in the
 * rebuilt graph. No catalogue lock is held between these calls, so `lost` and `swap` look the
 * entry up again and compare the graph's address with the one passed in. Requests must name the
 * index itself, since an alias entry counts as no index. The process-wide queue to the worker is
 * kept here too.
 */
#include "search/catalogue/compaction_host.h"

#include <optional>
#include <string>
#include <utility>

#include "search/catalogue/backfill.h"

namespace velmor::search {

namespace {

class CatalogueHost final : public vector::CompactionHost {
 public:
  CatalogueHost(std::shared_ptr<Indexes> catalogue, store::Store store)
      : catalogue_(std::move(catalogue)), store_(std::move(store)) {}

  std::variant<Found, std::string> find(const vector::CompactionRequest& r) override {
    return catalogue_->read([&](const IndexMap& map) -> std::variant<Found, std::string> {
      auto it = map.find(r.index);
      if (it == map.end() || !is_index_entry(it->first, it->second)) return std::string("index not found");
      const IndexDef& d = it->second;
      auto v = d.vectors.find(r.field);
      if (v == d.vectors.end()) return std::string("no such vector field on index");
      if (v->second.kind != LiveIndex::Kind::Hnsw) return std::string("field is not HNSW");
      // Shared ownership keeps the graph alive after the read lock is released, even if the index
      // is dropped meanwhile. `field` stays empty when no declared VECTOR field has this
      // identifier.
      Found out{v->second.hnsw, std::nullopt};
      for (const SchemaField& f : d.fields) {
        if (f.type != FieldType::Vector || f.identifier != r.field) continue;
        out.field = vector::CompactionField{static_cast<::velmor::vector::VectorType>(f.vector_type), f.dim, f.metric,
                                            d.db, d.prefixes};
        break;
      }
      return out;
    });
  }

  std::optional<std::string> lost(const vector::CompactionRequest& r, const vector::HnswIndex& graph) override {
    return catalogue_->read([&](const IndexMap& map) -> std::optional<std::string> {
      auto it = map.find(r.index);
      if (it == map.end() || !is_index_entry(it->first, it->second))
        return std::string("index dropped during compaction");
      auto v = it->second.vectors.find(r.field);
      if (v == it->second.vectors.end() || v->second.kind != LiveIndex::Kind::Hnsw)
        return std::string("field changed type during compaction");
      if (v->second.hnsw.get() != &graph) return std::string("index was replaced during compaction");
      return std::nullopt;
    });
  }

  std::optional<std::string> swap(const vector::CompactionRequest& r, const std::shared_ptr<vector::HnswIndex>& old,
                                  std::shared_ptr<vector::HnswIndex> fresh,
                                  const std::function<void()>& installed) override {
    // The checks are made again under the write lock, since an answer from `lost` can be stale
    // once its read lock goes. write() is enough because a swap changes an existing entry and adds
    // no first index.
    IndexesWriteGuard w = catalogue_->write();
    IndexMap& map = w.map();
    auto it = map.find(r.index);
    if (it == map.end() || !is_index_entry(it->first, it->second)) return std::string("index dropped during compaction");
    auto v = it->second.vectors.find(r.field);
    if (v == it->second.vectors.end() || v->second.kind != LiveIndex::Kind::Hnsw)
      return std::string("field changed type during compaction");
    if (v->second.hnsw != old) return std::string("index was replaced during compaction");
    v->second = LiveIndex::of(std::move(fresh));
    // Runs with the write lock still held, so it must not take the catalogue lock, and no lookup
    // in the catalogue sees the new graph before it returns. A refusal above leaves it uncalled.
    installed();
    return std::nullopt;
  }

  // The definition is copied for the walk only: a copy shares the index's
  // structures, and one kept past the request would hold a dropped index
  // (its graphs, postings and text) for as long as the worker lives.
  void each_document(const vector::CompactionRequest& r, const vector::CompactionField& f,
                     const std::function<bool(std::string_view)>& wanted,
                     const std::function<void(std::string_view, std::vector<float>)>& add) override {
    std::optional<IndexDef> def = catalogue_->copy_of(r.index);
    // copy_of also returns alias stubs, hence the second test, and the database number is checked
    // before db_of uses it. Each of these cases ends the walk with no document and no error.
    if (!def || !is_index_entry(r.index, *def) || f.db >= store_->size()) return;
    for_each_document(store::db_of(store_, f.db), *def, [&](std::string_view key, const DocPairs& doc) {
      // Asked before the vector is decoded, so unwanted keys cost no decoding.
      if (!wanted(key)) return;
      for (const auto& [name, value] : doc) {
        if (name != r.field) continue;
        // The first pair with this name settles the document: if its value does not decode,
        // nothing is added.
        if (std::optional<std::vector<float>> v = ::velmor::vector::decode(f.type, value, f.dim)) add(key, std::move(*v));
        return;
      }
    });
  }

 private:
  std::shared_ptr<Indexes> catalogue_;
  store::Store store_;
};

// No lock guards this global, so it must be installed before other threads read it.
vector::CompactionSender QUEUE;

}  // namespace

std::shared_ptr<vector::CompactionHost> compaction_host(std::shared_ptr<Indexes> catalogue, store::Store store) {
  return std::make_shared<CatalogueHost>(std::move(catalogue), std::move(store));
}

const vector::CompactionSender& compaction_queue() noexcept { return QUEUE; }
void install_compaction_queue(vector::CompactionSender sender) { QUEUE = std::move(sender); }

}  // namespace velmor::search
