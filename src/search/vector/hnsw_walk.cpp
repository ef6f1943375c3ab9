// The walks of an HNSW graph: one layer (search_layer), KNN over the whole
// graph, and KNN among admitted nodes.
#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "search/vector/hnsw.h"

namespace velmor::search::vector {

namespace {

// Walk heaps order by distance (a NaN above every number), then by id.
struct Nearer {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    // Comparing floats directly would make a NaN neither less nor greater than any number and
    // break the strict order std heaps need. The integer keys avoid that, and the id settles ties.
    const uint32_t ka = walk_order_key(a.distance);
    const uint32_t kb = walk_order_key(b.distance);
    return ka != kb ? ka < kb : a.id < b.id;
  }
};
// std heaps keep the greatest on top: Farther makes a min-heap (nearest on
// top), Nearer a max-heap (farthest on top).
struct Farther {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept { return Nearer{}(b, a); }
};


// The scratch of one walk, per thread, reused and never shrunk.
struct SearchBuffers {
  slots::Visited visited;
  std::vector<Candidate> candidates;
  std::vector<Candidate> results;
  std::vector<uint32_t> neighbours;
};
// One set per thread, so search_layer must not be entered again on a thread while it is running
// there. Calls one after another are fine, because each resets the buffers first and returns a
// copy.
thread_local SearchBuffers SEARCH_BUFFERS;

// Sixteen floats are one 64-byte line, so 4 lines cover the first 64 floats. A prefetch is only a
// hint and does not fault, so reaching past a short vector does no harm.
inline void prefetch_vector(const float* v, int lines) noexcept {
  for (int i = 0; i < lines; ++i) __builtin_prefetch(v + 16 * i);
}

inline float measure(DistanceMetric metric, std::span<const float> q, const slots::Slots& s, uint32_t id) noexcept {
  return graph_distance(metric, q, std::span<const float>(s.vec(id), s.dim()));
}

// Fills `out` with c's links on `layer`.
void links_of(const HnswIndex& g, const slots::Slots& s, uint32_t c, uint64_t layer, std::vector<uint32_t>& out) {
  out.clear();
  if (layer == 0) {
    // read_links aborts the process for an id whose block was never reserved, hence the check
    // before it.
    if (s.reserved(c)) s.read_links(c, out);
    return;
  }
  const HnswNode* n = g.table.get(c);
  if (!n) return;
  base::MutexLock hold(n->mu);
  // Layer 0 lives in the slots, so upper[0] is layer 1. A node that does not reach `layer` leaves
  // `out` empty. The copy is made under the node's mutex, so the walk can use it after the lock is
  // gone.
  if (n->upper.size() >= layer) out = n->upper[layer - 1];
}

}  // namespace

// Best-first walk of one layer: `candidates` gives the nearest node still to expand, `results`
// keeps the ef nearest found with the farthest on top. Returns at most ef nodes in distance order,
// or nothing when the entry is not present. The KNN functions here call it with g.nodes held
// shared.
std::vector<Candidate> search_layer(const HnswIndex& g, std::span<const float> query, uint32_t entry, uint64_t ef,
                                    uint64_t layer, DistanceMetric metric) {
  const slots::Slots* sp = g.slots();
  if (!sp || !sp->present(entry)) return {};
  const slots::Slots& s = *sp;
  const float d0 = measure(metric, query, s, entry);
  SearchBuffers& b = SEARCH_BUFFERS;
  b.visited.reset(g.table.size());
  b.candidates.clear();
  b.results.clear();
  b.neighbours.clear();
  b.visited.insert(entry);
  b.candidates.push_back({d0, entry});
  b.results.push_back({d0, entry});
  const Nearer nearer;
  const Farther farther;
  for (uint64_t iteration = 1; !b.candidates.empty(); ++iteration) {
    std::pop_heap(b.candidates.begin(), b.candidates.end(), farther);
    const Candidate c = b.candidates.back();
    b.candidates.pop_back();
    const float f = b.results.front().distance;
    // With ef = 2, results at 0.3 and 0.5 and a nearest candidate at 0.6, the walk ends: what is
    // left in the heap is no nearer. Until ef results exist it goes on whatever the distance.
    if (b.results.size() >= ef && walk_order_key(c.distance) > walk_order_key(f)) break;
    if (iteration % 4 == 0) g.nodes.yield_to_writer();
    links_of(g, s, c.id, layer, b.neighbours);
    // Two passes: the first packs the unvisited links to the front of the list and starts loading
    // their vectors, the second measures them. vec() aborts on an unreserved id, so a link may
    // only name an id whose block exists, even if that node is not present.
    std::size_t kept = 0;
    for (uint32_t n : b.neighbours) {
      if (!b.visited.insert(n)) continue;
      b.neighbours[kept++] = n;
      prefetch_vector(s.vec(n), 4);
    }
    for (std::size_t i = 0; i < kept; ++i) {
      if (i + 1 < kept) prefetch_vector(s.vec(b.neighbours[i + 1]), 8);
      const uint32_t n = b.neighbours[i];
      if (!s.present(n)) continue;
      const float dn = measure(metric, query, s, n);
      // A neighbour that cannot enter the results is not expanded either. The comparison is
      // strict, so with ef results held a tie with the farthest is left out.
      if (b.results.size() < ef || walk_order_key(dn) < walk_order_key(b.results.front().distance)) {
        b.candidates.push_back({dn, n});
        std::push_heap(b.candidates.begin(), b.candidates.end(), farther);
        b.results.push_back({dn, n});
        std::push_heap(b.results.begin(), b.results.end(), nearer);
        // Pushing first and then dropping the farthest keeps the size at ef and the new worst
        // distance at the front, where the next comparison reads it.
        if (b.results.size() > ef) {
          std::pop_heap(b.results.begin(), b.results.end(), nearer);
          b.results.pop_back();
        }
      }
    }
  }
  // A heap is only partly ordered, so the copy is sorted before it is returned. Clearing the
  // buffer keeps its capacity for the next walk.
  std::vector<Candidate> out(b.results.begin(), b.results.end());
  b.results.clear();
  sort_by_distance(out);
  return out;
}

std::vector<KnnResult> into_results(const HnswIndex& g, std::span<const float> query, DistanceMetric metric,
                                    std::vector<Candidate> candidates, uint64_t k, uint64_t epoch) {
  const slots::Slots* s = g.slots();
  if (!s) return {};
  // `epoch` has to be the value read before the first distance was measured. If it still matches,
  // the distances stand as they are.
  if (g.reuse_epoch() != epoch) {
    // A freed id went to another document meanwhile: measure what each id
    // holds now.
    for (Candidate& c : candidates)
      c.distance = s->present(c.id) ? measure(metric, query, *s, c.id) : std::numeric_limits<float>::infinity();
    // The new distances can change which candidates are the first k, so the order is rebuilt
    // before the cut below.
    sort_by_distance(candidates);
  }
  std::vector<KnnResult> out;
  const uint64_t n = std::min<uint64_t>(k, candidates.size());
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const Candidate& c = candidates[i];
    const HnswNode* node = g.table.get(c.id);
    // A candidate without a present node is dropped and not replaced, so the answer can be shorter
    // than k.
    if (!s->present(c.id) || !node) continue;
    out.push_back({node->key, c.distance});
  }
  return out;
}

std::vector<KnnResult> knn_hnsw(const HnswIndex& g, std::span<const float> query, uint64_t k, uint64_t ef_runtime,
                                DistanceMetric metric) {
  // ef is never below k, or the layer-0 walk could not find k hits. For example, k = 10 with
  // ef_runtime = 20 gives 50, and k = 200 gives 200.
  const uint64_t ef = std::max<uint64_t>({k, ef_runtime, 50});
  std::vector<float> owned;
  std::span<const float> q = query;
  if (metric == DistanceMetric::Cosine) {
    owned = ::velmor::vector::normalize_to_unit(std::vector<float>(query.begin(), query.end()));
    q = owned;
  }
  const slots::Slots* s = g.slots();
  if (!s || q.size() != s->dim() || k == 0) return {};
  const std::optional<uint32_t> e = g.entry_point();
  if (!e) return {};
  SharedHold hold(g.nodes);
  const uint64_t epoch = g.reuse_epoch();
  uint32_t start = *e;
  // The entry point was read before the shared hold was taken, so its node may be gone by now. Any
  // other id with a key then serves as the start.
  if (!s->present(start)) {
    const std::optional<uint32_t> other = g.any_key_id();
    if (!other) return {};
    start = *other;
  }
  std::vector<Candidate> r;
  if (g.live() < 500) {
    // Small graphs are measured whole: exact answers.
    const uint64_t n = g.table.size();
    for (uint64_t i = 0; i < n; ++i) {
      const auto id = static_cast<uint32_t>(i);
      if (s->present(id)) r.push_back({measure(metric, q, *s, id), id});
    }
    sort_by_distance(r);
  } else {
    uint32_t cur = start;
    const HnswNode* sn = g.table.get(start);
    const uint64_t top = sn ? sn->level : 0;
    // Each upper layer is searched with ef = 1 and its nearest node starts the layer below. From
    // level 2 that is layer 2, layer 1, then the wide search of layer 0. The unsigned counter
    // stops at 1, so it does not wrap.
    for (uint64_t l = top; l >= 1; --l) {
      std::vector<Candidate> w = search_layer(g, q, cur, 1, l, metric);
      if (!w.empty()) cur = w.front().id;
    }
    r = search_layer(g, q, cur, ef, 0, metric);
    // Too few hits can mean the descent ended in a poorly linked part of layer 0, so the walk is
    // repeated from the original start. The two lists are merged by id, keeping the smaller
    // distance.
    if (r.size() < k && cur != start) {
      std::vector<Candidate> more = search_layer(g, q, start, ef, 0, metric);
      for (const Candidate& c : more) {
        auto it = std::find_if(r.begin(), r.end(), [&](const Candidate& x) { return x.id == c.id; });
        if (it == r.end()) {
          r.push_back(c);
        } else if (c.distance < it->distance) {
          it->distance = c.distance;
        }
      }
      sort_by_distance(r);
    }
  }
  return into_results(g, q, metric, std::move(r), k, epoch);
}

// Packs the admitted candidates to the front in place, so their order is kept.
void keep_admitted(const HnswIndex& g, std::vector<Candidate>& candidates, const Admit& admit) {
  std::size_t kept = 0;
  for (const Candidate& c : candidates) {
    HnswNode* n = g.table.get(c.id);
    if (n && admit(*n)) candidates[kept++] = c;
  }
  candidates.resize(kept);
}

// KNN that returns only nodes `admit` accepts, while still walking through refused ones. The query
// is measured as given, without the normalizing knn_hnsw does for Cosine. A graph without slots or
// a usable entry, or a spent budget, gives `fall_back`; a query of the wrong length gives a
// default outcome.
AdmittingOutcome knn_hnsw_admitting(const HnswIndex& g, std::span<const float> query, DistanceMetric metric,
                                    uint64_t k, uint64_t ef, const Admit& admit, std::optional<uint64_t> budget,
                                    std::optional<int64_t> deadline) {
  testing::LAST_ADMITTING_DISTANCES = 0;
  AdmittingOutcome fall_back{true, {}, false};
  const slots::Slots* sp = g.slots();
  if (!sp) return fall_back;
  const slots::Slots& s = *sp;
  if (query.size() != s.dim()) return {};
  const std::optional<uint32_t> e = g.entry_point();
  if (!e) return fall_back;
  // With ef = 0 the size checks below would pass on an empty `results` and read its front. ef is
  // not raised to k here, so at most ef hits come back.
  ef = std::max<uint64_t>(ef, 1);
  SharedHold hold(g.nodes);
  const uint64_t epoch = g.reuse_epoch();
  uint32_t cur = *e;
  if (!s.present(cur)) {
    const std::optional<uint32_t> other = g.any_key_id();
    if (!other) return fall_back;
    cur = *other;
  }
  const HnswNode* en = g.table.get(cur);
  // The descent ignores `admit`: it only looks for a good place to start on layer 0.
  for (uint64_t l = en ? en->level : 0; l >= 1; --l) {
    std::vector<Candidate> w = search_layer(g, query, cur, 1, l, metric);
    if (!w.empty()) cur = w.front().id;
  }
  AdmittingOutcome out;
  if (!s.present(cur)) return out;
  slots::Visited visited;
  visited.reset(g.table.size());
  std::vector<Candidate> candidates;
  std::vector<Candidate> results;
  std::vector<uint32_t> neighbours;
  neighbours.reserve(64);
  const Nearer nearer;
  const Farther farther;
  float bound = std::numeric_limits<float>::infinity();
  // Counts layer-0 measurements only, starting with the one for the start node; those of the
  // descent are left out.
  uint64_t distances = 1;
  uint64_t expansions = 0;
  const float d0 = measure(metric, query, s, cur);
  visited.insert(cur);
  candidates.push_back({d0, cur});
  // A refused start node stays a candidate, so its neighbours are still reached.
  if (HnswNode* n = g.table.get(cur); n && admit(*n)) results.push_back({d0, cur});
  if (results.size() >= ef) bound = results.front().distance;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), farther);
    const Candidate c = candidates.back();
    candidates.pop_back();
    if (walk_order_key(c.distance) > walk_order_key(bound) && results.size() >= ef) break;
    ++expansions;
    // The clock is read once per 64 expansions, so a shorter walk never times out. On a timeout
    // the hits found so far are still returned.
    if (deadline && expansions % 64 == 0 && base::clock::mono_us() >= *deadline) {
      out.timed_out = true;
      break;
    }
    if (expansions % 4 == 0) g.nodes.yield_to_writer();
    links_of(g, s, c.id, 0, neighbours);
    std::size_t kept = 0;
    for (uint32_t n : neighbours) {
      if (!visited.insert(n)) continue;
      neighbours[kept++] = n;
      prefetch_vector(s.vec(n), 4);
    }
    for (std::size_t i = 0; i < kept; ++i) {
      if (i + 1 < kept) prefetch_vector(s.vec(neighbours[i + 1]), 8);
      const uint32_t n = neighbours[i];
      if (!s.present(n)) continue;
      // With a budget of 3, the start and two neighbours are measured. The next one raises the
      // count to 4, so 3 is recorded and the partial results are dropped.
      if (budget && ++distances > *budget) {
        testing::LAST_ADMITTING_DISTANCES = distances - 1;
        return fall_back;
      }
      if (!budget) ++distances;
      const float dn = measure(metric, query, s, n);
      if (results.size() < ef || walk_order_key(dn) < walk_order_key(bound)) {
        candidates.push_back({dn, n});
        std::push_heap(candidates.begin(), candidates.end(), farther);
        // Refused nodes serve as a route only. They do not fill `results`, so the walk widens
        // until ef admitted nodes are found or the candidates run out.
        if (HnswNode* node = g.table.get(n); node && admit(*node)) {
          results.push_back({dn, n});
          std::push_heap(results.begin(), results.end(), nearer);
          if (results.size() > ef) {
            std::pop_heap(results.begin(), results.end(), nearer);
            results.pop_back();
          }
        }
        if (results.size() >= ef) bound = results.front().distance;
      }
    }
  }
  testing::LAST_ADMITTING_DISTANCES = distances;
  sort_by_distance(results);
  // A reused id may now hold a document that `admit` was never asked about, so the filter runs
  // again before into_results measures the distances anew.
  if (g.reuse_epoch() != epoch) keep_admitted(g, results, admit);
  out.results = into_results(g, query, metric, std::move(results), k, epoch);
  return out;
}

}  // namespace velmor::search::vector
