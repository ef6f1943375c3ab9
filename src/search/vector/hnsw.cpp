/*
 * Stores a graph's nodes where they never move, removes keys and loads a saved graph. A removal
 * takes the key out of the map, tombstones the node through delete_node, which queues the id for
 * reuse, and then consults the journal, which may pass it on to the rebuilt graph. Restoring fills
 * the table, slots, key map and free list position by position, so ids keep their saved values.
 */
#include "search/vector/hnsw.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "search/vector/live_index.h"

namespace velmor::search::vector {

namespace {

// Segment s of the node table holds 64 << s entries.
struct Seat {
  int segment;
  uint64_t pos;
};
// Adding 1 to the count of whole 64s makes the bit width name the segment; the segments before s
// hold 64 * (2^s - 1) entries. Id 200: q = 3 + 1 = 4, s = 2, pos = 200 - 192 = 8. The largest u32
// id lands in segment 26, the last one.
Seat seat_of(uint32_t id) noexcept {
  const uint64_t q = (static_cast<uint64_t>(id) >> 6) + 1;
  const int s = std::bit_width(q) - 1;
  return {s, id - 64 * ((1ull << s) - 1)};
}

}  // namespace

NodeTable::~NodeTable() {
  for (int s = 0; s < SEGMENTS; ++s) {
    std::atomic<HnswNode*>* seg = segs_[s].load(std::memory_order_acquire);
    if (!seg) continue;
    const uint64_t n = 64ull << s;
    for (uint64_t i = 0; i < n; ++i) delete seg[i].load(std::memory_order_relaxed);
    delete[] seg;
  }
}

void NodeTable::store(uint32_t id, HnswNode* node) {
  const Seat st = seat_of(id);
  std::atomic<std::atomic<HnswNode*>*>& slot = segment(st.segment);
  std::atomic<HnswNode*>* seg = slot.load(std::memory_order_acquire);
  if (!seg) {
    // The trailing () zeroes the pointers, so get answers null for a position claimed but not yet
    // stored.
    auto* fresh = new std::atomic<HnswNode*>[64ull << st.segment]();
    // On failure the exchange loads the winner's segment into seg, which the final store then
    // uses.
    if (slot.compare_exchange_strong(seg, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      seg = fresh;
    } else {
      delete[] fresh;  // another thread made the segment first
    }
  }
  // Release pairs with the acquire in get: whoever sees the pointer also sees the node's fields as
  // written before this call.
  seg[st.pos].store(node, std::memory_order_release);
}

HnswNode* NodeTable::get(uint32_t id) const noexcept {
  const Seat st = seat_of(id);
  const std::atomic<HnswNode*>* seg = segs_[st.segment].load(std::memory_order_acquire);
  return seg ? seg[st.pos].load(std::memory_order_acquire) : nullptr;
}

// With m = 16 the factor is 1 / ln 16, about 0.36, so a drawn level reaches 1 for roughly one node
// in 16. Layer 0 gets twice the links, 32.
HnswIndex::HnswIndex(uint64_t m, uint64_t ef_construction)
    : m_(m),
      m0_(2 * m),
      ef_construction_(ef_construction),
      level_mult_(1.0 / std::log(static_cast<double>(m))) {}

HnswIndex::~HnswIndex() { delete slots_.load(std::memory_order_acquire); }

// `dim` counts only for the call that creates the slots; later callers get the existing ones
// whatever they pass, so they must compare dim() themselves.
slots::Slots& HnswIndex::make_slots(uint64_t dim) {
  slots::Slots* s = slots_.load(std::memory_order_acquire);
  if (s) return *s;
  auto* fresh = new slots::Slots(dim, m0_);
  if (slots_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return *fresh;
  delete fresh;  // the other creator won; use its slots
  return *s;
}

// The span points into the slots and is no copy: reusing the id overwrites those floats under the
// exclusive hold of `nodes`, so keep a shared hold while reading.
std::optional<std::span<const float>> HnswIndex::vector(uint32_t id) const noexcept {
  const slots::Slots* s = slots();
  if (!s || !s->present(id)) return std::nullopt;
  return std::span<const float>(s->vec(id), s->dim());
}

void HnswIndex::delete_node(uint32_t id) {
  const slots::Slots* s = slots();
  // This test also keeps an id from entering the free list twice, which would hand one slot to two
  // documents.
  if (!s || !s->present(id)) return;
  s->set_present(id, false);
  s->set_link_count(id, 0);
  if (HnswNode* n = table.get(id)) {
    // Swapping with an empty string gives the memory back, which clear() need not do; a tombstone
    // may wait long for reuse.
    std::string().swap(n->key);
    n->level = 0;
    n->doc_id.store(NO_ID, std::memory_order_relaxed);
    base::MutexLock hold(n->mu);
    std::vector<std::vector<uint32_t>>().swap(n->upper);
  }
  {
    base::MutexLock hold(free_mu);
    free_ids.push_back(id);
  }
  tombstones_.fetch_add(1, std::memory_order_acq_rel);
  live_.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<uint32_t> HnswIndex::id_of(std::string_view key) const {
  SharedHold hold(keys_lock);
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> HnswIndex::any_key_id() const {
  SharedHold hold(keys_lock);
  if (keys.empty()) return std::nullopt;
  return keys.begin()->second;
}

std::vector<std::string> HnswIndex::key_list() const {
  SharedHold hold(keys_lock);
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& [k, id] : keys) out.push_back(k);
  return out;
}

// delete_node leaves `entry` alone, so the id may name a dead node; an insert tests its present
// byte and falls back to any_key_id.
std::optional<uint32_t> HnswIndex::entry_point() const {
  SharedHold hold(entry_lock);
  return entry;
}

std::vector<uint32_t> HnswIndex::free_id_list() const {
  base::MutexLock hold(free_mu);
  return free_ids;
}

// Example with vectors of equal length: positions [a, hole, a again, b] leave ids 0 and 3 live and
// 1 and 2 dead. free_ids ends as [2, 1], so the next insert pops 1.
std::shared_ptr<HnswIndex> HnswIndex::restore(uint64_t m, uint64_t ef_construction,
                                              std::vector<std::optional<RestoredNode>> positions,
                                              std::optional<uint64_t> saved_entry) {
  // 1 / ln M is not finite below 2: such a saved graph is refused, and the
  // caller fills the field from its documents as when none was saved.
  if (m < 2) return nullptr;
  auto g = make(m, ef_construction);
  // Stays null only when no position holds a node; each one then takes the dead branch below,
  // where `!p` is tested before s is used.
  slots::Slots* s = nullptr;
  for (const auto& p : positions) {
    if (p) {
      s = &g->make_slots(p->vector.size());
      break;
    }
  }
  const uint64_t n = positions.size();
  uint64_t live = 0;
  uint64_t dead = 0;
  {
    // Nobody else sees the graph yet; the locks are held for the contract's sake.
    ExclusiveHold keys_hold(g->keys_lock);
    base::MutexLock free_hold(g->free_mu);
    std::vector<uint32_t> clean;
    for (uint64_t i = 0; i < n; ++i) {
      const auto id = static_cast<uint32_t>(i);
      if (s) s->reserve(id);
      std::optional<RestoredNode>& p = positions[i];
      auto* node = new HnswNode;
      // A key has one node: a second node of a key already placed would stay
      // live out of the key map's reach, so no removal could ever drop it.
      if (!p || p->vector.size() != s->dim() || g->keys.contains(p->key)) {
        g->free_ids.push_back(id);
        ++dead;
        (void)g->table.claim();
        g->table.store(id, node);
        p.reset();
        continue;
      }
      std::vector<std::vector<uint32_t>> lists;
      lists.reserve(p->layers.size());
      for (const auto& layer : p->layers) {
        // With n = 4, node 1's links [0, 1, 9, 3] become [0, 3]. The range test comes before
        // narrowing to 32 bits, which could otherwise turn a huge link into a valid id.
        clean.clear();
        for (uint64_t link : layer)
          if (link < n && link != i) clean.push_back(static_cast<uint32_t>(link));
        lists.emplace_back(clean);
      }
      std::copy(p->vector.begin(), p->vector.end(), s->vec(id));
      if (!lists.empty()) s->write_links(id, lists[0]);
      s->set_present(id, true);
      // The map copies the key before the node takes it by move; the other way round, an emptied
      // key could be indexed.
      g->keys.emplace(p->key, id);
      ++live;
      node->key = std::move(p->key);
      // Three saved layers give level 2, with layer 1 in upper[0]; no layers at all gives level 0,
      // like one.
      node->level = lists.size() > 1 ? lists.size() - 1 : 0;
      {
        base::MutexLock hold(node->mu);
        for (std::size_t l = 1; l < lists.size(); ++l) node->upper.push_back(std::move(lists[l]));
      }
      (void)g->table.claim();
      g->table.store(id, node);
      p.reset();
    }
    // The lowest dead id is the first one reused.
    std::reverse(g->free_ids.begin(), g->free_ids.end());
  }
  std::optional<uint32_t> entry;
  if (saved_entry && s && *saved_entry < n && s->present(static_cast<uint32_t>(*saved_entry)))
    entry = static_cast<uint32_t>(*saved_entry);
  // any_key_id takes `keys_lock` itself, so this must follow the block that holds it exclusively.
  // With no live node the entry stays empty.
  if (!entry) entry = g->any_key_id();
  {
    ExclusiveHold hold(g->entry_lock);
    g->entry = entry;
  }
  g->live_.store(live, std::memory_order_release);
  g->tombstones_.store(dead, std::memory_order_release);
  g->changes_.store(1, std::memory_order_release);
  g->restored_ = true;
  return g;
}

namespace {

// While a graph is rebuilt its removals are journaled; once the rebuilt
// graph is installed they reach it too. Answers that graph, if any.
std::shared_ptr<HnswIndex> journal(HnswIndex& g, std::string_view key, const std::vector<float>* vector,
                                   DistanceMetric metric, uint32_t doc_id) {
  if (!g.compacting.load(std::memory_order_seq_cst) && !g.retired.load(std::memory_order_acquire)) return nullptr;
  base::MutexLock hold(g.journal_mu);
  // Tested under the mutex that guards the journal, so a call either gets the successor or appends
  // its entry, not both.
  if (g.successor) return g.successor;
  HnswIndex::JournalEntry e;
  e.key = std::string(key);
  if (vector) e.vector = *vector;
  e.metric = metric;
  e.doc_id = doc_id;
  g.journal.push_back(std::move(e));
  return nullptr;
}

}  // namespace

// Shared with hnsw_insert.cpp.
std::shared_ptr<HnswIndex> journal_write(HnswIndex& g, std::string_view key, const std::vector<float>& vector,
                                         DistanceMetric metric, uint32_t doc_id) {
  return journal(g, key, &vector, metric, doc_id);
}

bool holds_vector(const HnswIndex& g, std::string_view key, std::span<const float> stored) {
  SharedHold hold(g.nodes);
  const std::optional<uint32_t> id = g.id_of(key);
  if (!id) return false;
  const HnswNode* n = g.table.get(*id);
  if (!n || n->key != key) return false;
  const std::optional<std::span<const float>> v = g.vector(*id);
  // The four-iterator form of equal answers false when the lengths differ, without reading past
  // the shorter one.
  return v && std::equal(v->begin(), v->end(), stored.begin(), stored.end());
}

// The key map's hold ends before `nodes` is taken, because `nodes` is the outer lock and nesting
// them here would invert the order. The last step recurses, so a successor that was itself
// replaced passes the removal on again.
void hnsw_remove(HnswIndex& g, std::string_view key) {
  std::optional<uint32_t> r;
  {
    ExclusiveHold hold(g.keys_lock);
    auto it = g.keys.find(key);
    if (it != g.keys.end()) {
      r = it->second;
      g.keys.erase(it);
    }
  }
  if (r) {
    ExclusiveHold hold(g.nodes);
    HnswNode* n = g.table.get(*r);
    // No lock is held between the two blocks, so the key is compared again: an id that serves
    // another key by now is left alone.
    if (n && n->key == key) g.delete_node(*r);
  }
  // Looked at after the removal: a rebuild that starts later collects
  // without this node.
  if (auto next = journal(g, key, nullptr, DistanceMetric::L2, NO_ID)) hnsw_remove(*next, key);
}

void unindex_vector(const LiveIndex& index, std::string_view key) {
  if (index.kind == LiveIndex::Kind::Hnsw) {
    if (index.hnsw) hnsw_remove(*index.hnsw, key);
  } else if (index.flat) {
    index.flat->remove(key);
  }
}

// A plain < is no valid ordering for std::sort once a NaN distance appears; the total order gives
// NaN a fixed place.
void sort_by_distance(std::vector<Candidate>& v) {
  std::sort(v.begin(), v.end(),
            [](const Candidate& a, const Candidate& b) { return total_less(a.distance, b.distance); });
}

// Smaller is nearer in both branches. For (1, 0) and (0.6, 0.8), L2 gives 0.16 + 0.64 = 0.8 and
// the other 1 - 0.6 = 0.4. COSINE may share the dot product only because its vectors are scaled to
// unit length beforehand.
float graph_distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b) noexcept {
  return metric == DistanceMetric::L2 ? ::velmor::vector::dist_l2_sq(a, b) : ::velmor::vector::dist_ip(a, b);
}

}  // namespace velmor::search::vector
