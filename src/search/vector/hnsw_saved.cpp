#include "search/vector/hnsw_saved.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "types/key_bytes.h"

namespace velmor::search::vector {

void show_graph(const HnswIndex& g, std::string_view index, std::string_view field, GraphSink& sink) {
  SharedHold hold(g.nodes);
  const slots::Slots* s = g.slots();
  // Ids a fresh insert claimed past this count are not in the picture; an id
  // below it whose node is not published yet is written as absent.
  const uint64_t claimed = g.table.size();
  const auto slots_count = static_cast<uint32_t>(std::min<uint64_t>(claimed, UINT32_MAX));
  std::optional<uint32_t> entry = g.entry_point();
  if (entry && *entry >= slots_count) entry.reset();
  sink.begin(index, field, entry, slots_count);
  // Only ids inside the picture: a neighbour published after the count was
  // read would name a slot the image does not have.
  const auto keep = [slots_count](std::vector<uint32_t>& list) {
    std::erase_if(list, [slots_count](uint32_t x) { return x >= slots_count; });
  };
  std::vector<std::vector<uint32_t>> layers;
  std::vector<uint32_t> scratch;
  for (uint32_t id = 0; id < slots_count; ++id) {
    // A fresh node is stored in the table after its present byte is set; a
    // reused one changes only under the exclusive hold this walk excludes.
    const HnswNode* n = g.table.get(id);
    if (!s || !n || !s->present(id)) {
      sink.absent();
      continue;
    }
    layers.resize(n->level + 1);
    for (auto& l : layers) l.clear();
    s->read_links(id, layers[0]);
    keep(layers[0]);
    {
      base::MutexLock node_hold(n->mu);
      for (std::size_t l = 1; l < layers.size() && l - 1 < n->upper.size(); ++l) {
        scratch = n->upper[l - 1];
        keep(scratch);
        layers[l].swap(scratch);
      }
    }
    const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(n->key);
    sink.node(bytes.view(), std::span<const float>(s->vec(id), s->dim()), layers);
  }
  sink.end(g.m(), g.ef_construction());
}

std::shared_ptr<HnswIndex> restore_for_field(const SchemaField& f, HnswGraph saved) {
  if (f.type != FieldType::Vector || f.algorithm != Algorithm::Hnsw) return nullptr;
  // The graph was built with the field's settings; other ones mean the image
  // does not describe this field's graph. M below 2 has no level factor, and
  // one past what FT.CREATE accepts would size every link record by it.
  constexpr uint32_t MOST_LINKS = 512;
  if (saved.m < 2 || saved.m > MOST_LINKS || saved.m != f.m || saved.ef_construction != f.ef_construction)
    return nullptr;
  // The first node fixes the graph's dimension: checked before any slot
  // block is sized by it.
  for (const GraphNode& n : saved.nodes)
    if (n.present) {
      if (n.vector.size() != f.dim) return nullptr;
      break;
    }
  std::vector<std::optional<RestoredNode>> positions;
  positions.reserve(saved.nodes.size());
  for (GraphNode& n : saved.nodes) {
    if (!n.present) {
      positions.emplace_back();
      continue;
    }
    RestoredNode r;
    types::key_bytes::MaybeOwned text = types::key_bytes::text_of(n.key);
    r.key = std::string(text.view());
    r.vector = std::move(n.vector);
    r.layers.reserve(n.layers.size());
    for (std::vector<uint32_t>& l : n.layers) r.layers.emplace_back(l.begin(), l.end());
    positions.emplace_back(std::move(r));
    n = GraphNode{};
  }
  std::optional<uint64_t> entry;
  if (saved.entry) entry = *saved.entry;
  return HnswIndex::restore(saved.m, saved.ef_construction, std::move(positions), entry);
}

}  // namespace velmor::search::vector
