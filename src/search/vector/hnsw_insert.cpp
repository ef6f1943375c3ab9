// Inserting a document's vector into an HNSW graph: replace, level draw,
// descent, choice of neighbours, prune plans, publishing, entry point and
// back links.
#include <algorithm>
#include <cmath>
#include <random>

#include "base/random_seed.h"
#include "search/vector/hnsw.h"

namespace velmor::search::vector {

// hnsw.cpp: journals a write of a graph being rebuilt; the installed rebuilt
// graph, if any.
std::shared_ptr<HnswIndex> journal_write(HnswIndex& g, std::string_view key, const std::vector<float>& vector,
                                         DistanceMetric metric, uint32_t doc_id);

namespace {

// The new node before publishing gives it an id.
constexpr uint32_t NEW = NO_ID;

thread_local std::mt19937_64 LEVEL_RANDOM{base::random_seed()};

uint64_t draw_level(double level_mult) {
  if (!testing::FORCED_LEVELS.empty()) {
    const uint64_t l = testing::FORCED_LEVELS.front();
    testing::FORCED_LEVELS.erase(testing::FORCED_LEVELS.begin());
    return l;
  }
  for (;;) {
    const double u = static_cast<double>(LEVEL_RANDOM() >> 11) * 0x1.0p-53;
    if (u == 0) continue;  // -ln 0 is unbounded: draw again
    const double l = std::floor(-std::log(u) * level_mult);
    return l > 0 ? static_cast<uint64_t>(l) : 0;
  }
}

struct PrunePlan {
  std::vector<uint32_t> snapshot;
  uint64_t layer;
  uint32_t neighbour;
  std::vector<uint32_t> pruned;
};

thread_local std::vector<Candidate> BACKLINK_SCRATCH;

struct Ctx {
  const HnswIndex& g;
  const slots::Slots& s;
  DistanceMetric metric;
  std::span<const float> q;  // the new vector

  std::span<const float> vec(uint32_t id) const noexcept {
    return id == NEW ? q : std::span<const float>(s.vec(id), s.dim());
  }
  float dist(uint32_t a, uint32_t b) const noexcept { return graph_distance(metric, vec(a), vec(b)); }
  uint64_t budget(uint64_t layer) const noexcept { return layer == 0 ? g.m0() : g.m(); }
  uint64_t capacity(uint64_t layer) const noexcept {
    const uint64_t m = budget(layer);
    return m + std::min<uint64_t>(m / 4, 4);
  }
};


// n's list on `layer` as it is now.
std::vector<uint32_t> current_list(const Ctx& c, uint32_t n, uint64_t layer) {
  std::vector<uint32_t> out;
  if (layer == 0) {
    c.s.read_links(n, out);
    return out;
  }
  const HnswNode* node = c.g.table.get(n);
  if (!node) return out;
  base::MutexLock hold(node->mu);
  if (node->upper.size() >= layer) out = node->upper[layer - 1];
  return out;
}

// The new node's neighbours among W (nearest first): a candidate nearer to
// an already selected one than to the new node is set aside, and set-aside
// ones fill what is left of the budget.
std::vector<uint32_t> select(const Ctx& c, const std::vector<Candidate>& w, uint64_t m)
    VELMOR_REQUIRES_SHARED(c.g.nodes) {
  std::vector<Candidate> selected;
  std::vector<Candidate> aside;
  for (std::size_t i = 0; i < w.size() && selected.size() < m; ++i) {
    if (i >= 4 && i % 4 == 0) c.g.nodes.yield_to_writer();
    const Candidate& cand = w[i];
    if (!c.s.present(cand.id)) continue;
    if (i + 1 < w.size()) __builtin_prefetch(c.s.vec(w[i + 1].id));
    bool set_aside = false;
    for (const Candidate& sel : selected) {
      if (c.dist(cand.id, sel.id) < cand.distance) {
        set_aside = true;
        break;
      }
    }
    (set_aside ? aside : selected).push_back(cand);
  }
  for (std::size_t i = 0; i < aside.size() && selected.size() < m; ++i) selected.push_back(aside[i]);
  std::vector<uint32_t> ids;
  ids.reserve(selected.size());
  for (const Candidate& sel : selected) ids.push_back(sel.id);
  return ids;
}

// The pruned list of full neighbour n on `layer` once the new node joins it.
std::vector<uint32_t> pruned_list(const Ctx& c, uint32_t n, uint64_t layer, const std::vector<uint32_t>& list) {
  std::vector<Candidate> cands;
  cands.reserve(list.size() + 1);
  for (uint32_t x : list)
    if (c.s.present(x)) cands.push_back({c.dist(n, x), x});
  cands.push_back({c.dist(n, NEW), NEW});
  sort_by_distance(cands);
  std::vector<uint32_t> kept;
  std::vector<uint32_t> aside;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const Candidate& cand = cands[i];
    if (i == 0) {
      kept.push_back(cand.id);
      continue;
    }
    bool set_aside = std::isinf(cand.distance);
    for (std::size_t j = 0; !set_aside && j < kept.size() && j < 4; ++j)
      if (c.dist(cand.id, kept[j]) < cand.distance) set_aside = true;
    (set_aside ? aside : kept).push_back(cand.id);
  }
  kept.insert(kept.end(), aside.begin(), aside.end());
  if (kept.size() > c.budget(layer)) kept.resize(c.budget(layer));
  return kept;
}

// Gives the node an id and makes it visible. A reused id changes a slot
// searches may be reading, so it is written under the exclusive hold.
uint32_t publish(HnswIndex& g, const slots::Slots& s, std::string key, std::span<const float> q, uint64_t level,
                 uint32_t doc_id, std::vector<std::vector<uint32_t>>& lists) VELMOR_REQUIRES_SHARED(g.nodes) {
  std::optional<uint32_t> reused;
  {
    base::MutexLock hold(g.free_mu);
    if (!g.free_ids.empty()) {
      reused = g.free_ids.back();
      g.free_ids.pop_back();
    }
  }
  const std::size_t n = std::min<std::size_t>(q.size(), s.dim());
  if (reused) {
    const uint32_t r = *reused;
    for (auto& l : lists) l.erase(std::remove(l.begin(), l.end(), r), l.end());
    // A restored graph without vectors has dead ids and no blocks yet.
    s.reserve(r);
    std::vector<std::vector<uint32_t>> upper(lists.begin() + 1, lists.end());
    g.nodes.unlock_shared();
    g.nodes.lock();
    std::copy(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n), s.vec(r));
    s.write_links(r, lists[0]);
    HnswNode* node = g.table.get(r);
    if (!node) {
      node = new HnswNode;
      g.table.store(r, node);
    }
    node->key = std::move(key);
    node->level = level;
    node->doc_id.store(doc_id, std::memory_order_relaxed);
    {
      base::MutexLock hold(node->mu);
      node->upper = std::move(upper);
    }
    s.set_present(r, true);
    g.reuse_epoch_.fetch_add(1, std::memory_order_acq_rel);
    g.tombstones_.fetch_sub(1, std::memory_order_acq_rel);
    g.nodes.unlock();
    g.nodes.lock_shared();
    return r;
  }
  const uint32_t r = g.table.claim();
  s.reserve(r);
  std::copy(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n), s.vec(r));
  s.write_links(r, lists[0]);
  s.set_present(r, true);
  auto* node = new HnswNode;
  node->key = std::move(key);
  node->level = level;
  node->doc_id.store(doc_id, std::memory_order_relaxed);
  {
    base::MutexLock hold(node->mu);
    node->upper.assign(lists.begin() + 1, lists.end());
  }
  g.table.store(r, node);
  return r;
}

void add_back_link(const Ctx& c, uint32_t n, uint64_t layer, uint32_t r, const std::vector<PrunePlan>& plans) {
  HnswNode* node = c.g.table.get(n);
  if (!node) return;
  base::MutexLock hold(node->mu);
  const uint64_t cap = c.capacity(layer);
  std::vector<uint32_t> read;
  if (layer >= 1) {
    while (node->upper.size() < layer) node->upper.emplace_back();
    std::vector<uint32_t>& list = node->upper[layer - 1];
    if (list.size() < cap) {
      list.push_back(r);
      return;
    }
    read = list;
  } else {
    if (c.s.link_count(n) < c.s.capacity()) {
      c.s.append_link(n, r);
      return;
    }
    c.s.read_links(n, read);
  }
  std::vector<uint32_t> fresh;
  bool planned = false;
  for (const PrunePlan& p : plans) {
    if (p.neighbour == n && p.layer == layer && p.snapshot == read) {
      fresh = p.pruned;
      std::replace(fresh.begin(), fresh.end(), NEW, r);
      planned = true;
      break;
    }
  }
  if (!planned) {
    // The list changed since the plan (another insert linked back to it):
    // keep the nearest by distance alone.
    std::vector<Candidate>& scratch = BACKLINK_SCRATCH;
    scratch.clear();
    read.push_back(r);
    for (uint32_t x : read)
      if (c.s.present(x)) scratch.push_back({c.dist(n, x), x});
    sort_by_distance(scratch);
    const std::size_t keep = std::min<std::size_t>(scratch.size(), c.budget(layer));
    for (std::size_t i = 0; i < keep; ++i) fresh.push_back(scratch[i].id);
  }
  if (layer >= 1) {
    node->upper[layer - 1] = std::move(fresh);
  } else {
    c.s.write_links(n, fresh);
  }
}

}  // namespace

void hnsw_insert_doc(HnswIndex& g, std::string key, std::vector<float> vector, DistanceMetric metric,
                     uint32_t doc_id) {
  // 1. Replacing is a delete of the old node, then an insert.
  std::optional<uint32_t> old;
  {
    ExclusiveHold hold(g.keys_lock);
    auto it = g.keys.find(key);
    if (it != g.keys.end()) {
      old = it->second;
      g.keys.erase(it);
    }
  }
  if (old) {
    ExclusiveHold hold(g.nodes);
    const HnswNode* n = g.table.get(*old);
    if (n && n->key == key) g.delete_node(*old);
  }
  // Looked at after the delete: a rebuild that starts later collects
  // without the old vector, one that started earlier replays this write.
  std::shared_ptr<HnswIndex> next = journal_write(g, key, vector, metric, doc_id);
  std::string next_key;
  std::vector<float> next_vector;
  if (next) {
    next_key = key;
    next_vector = vector;
  }
  g.changes_.fetch_add(1, std::memory_order_acq_rel);

  // 2-3. The vector as stored, and the slots it goes into.
  if (metric == DistanceMetric::Cosine) vector = ::velmor::vector::normalize_to_unit(std::move(vector));
  const slots::Slots& s = g.make_slots(vector.size());
  if (vector.size() == s.dim()) {
    // 4. Level.
    const uint64_t level = draw_level(g.level_mult());
    const Ctx c{g, s, metric, vector};
    std::vector<std::vector<uint32_t>> lists(level + 1);
    std::vector<PrunePlan> plans;

    // 5. The graph lock, shared until the end (publish may swap it briefly).
    g.nodes.lock_shared();
    // 6. Where to start.
    std::optional<uint32_t> start;
    const std::optional<uint32_t> e = g.entry_point();
    if (e) start = s.present(*e) ? e : g.any_key_id();
    uint32_t r;
    if (!start) {
      // 7. The first node (or the first after every node was deleted).
      r = publish(g, s, std::move(key), vector, level, doc_id, lists);
    } else {
      // 8. Descent and neighbours.
      const HnswNode* sn = g.table.get(*start);
      const uint64_t top = sn ? sn->level : 0;
      uint32_t cur = *start;
      for (uint64_t l = top; l > level; --l) {
        std::vector<Candidate> w = search_layer(g, vector, cur, 1, l, metric);
        if (!w.empty()) cur = w.front().id;
      }
      for (uint64_t l = std::min(top, level) + 1; l-- > 0;) {
        std::vector<Candidate> w = search_layer(g, vector, cur, g.ef_construction(), l, metric);
        if (!w.empty()) cur = w.front().id;
        lists[l] = select(c, w, c.budget(l));
      }
      // 8.4 Prune plans, computed outside any node mutex.
      for (uint64_t l = 0; l <= level; ++l) {
        for (uint32_t n : lists[l]) {
          if (!s.present(n)) continue;
          std::vector<uint32_t> now = current_list(c, n, l);
          if (now.size() < c.capacity(l)) continue;
          std::vector<uint32_t> pruned = pruned_list(c, n, l, now);
          plans.push_back({std::move(now), l, n, std::move(pruned)});
          g.nodes.yield_to_writer();
        }
      }
      r = publish(g, s, std::move(key), vector, level, doc_id, lists);
    }
    // 9. The key names the new node.
    {
      ExclusiveHold hold(g.keys_lock);
      const HnswNode* node = g.table.get(r);
      g.keys.insert_or_assign(node->key, r);
    }
    g.live_.fetch_add(1, std::memory_order_acq_rel);
    // 10. Entry point.
    {
      ExclusiveHold hold(g.entry_lock);
      bool take = !g.entry;
      if (!take) {
        const HnswNode* en = g.table.get(*g.entry);
        take = level > (en ? en->level : 0) || !s.present(*g.entry);
      }
      if (take) g.entry = r;
    }
    // 11. Back links.
    for (uint64_t l = 0; l <= level; ++l)
      for (uint32_t n : lists[l])
        if (n != r && s.present(n)) add_back_link(c, n, l, r, plans);
    // 12.
    g.nodes.unlock_shared();
  }
  if (next) hnsw_insert_doc(*next, std::move(next_key), std::move(next_vector), metric, doc_id);
}

}  // namespace velmor::search::vector
