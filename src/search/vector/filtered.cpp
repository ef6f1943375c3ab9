/*
 * Collects the k nearest keys in a bounded max-heap, measures offered keys against one prepared
 * query, and builds the test that limits a graph search to a candidate set. FilteredKnn::offer
 * looks a key up in the graph or the flat map, measures its vector under that index's lock, and
 * passes the distance to Best after the lock is released. nearest then turns the heap into a
 * sorted list in place, which uses the collector up.
 */
#include "search/vector/filtered.h"

#include <algorithm>
#include <utility>

namespace velmor::search::vector {

namespace {
bool farther(float a, float b) noexcept { return total_less(b, a); }
}  // namespace

// The cap bounds the memory taken up front for a large k, and adding one after the min cannot
// wrap: k = 2^64 - 1 reserves 4097 entries.
Best::Best(uint64_t k) : k_(k) { entries_.reserve(static_cast<std::size_t>(std::min<uint64_t>(k, 4096)) + 1); }

void Best::offer(std::string_view key, float d) {
  if (entries_.size() < k_) {
    entries_.push_back({std::string(key), d});
    std::size_t i = entries_.size() - 1;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      // Moves the new pair up past nearer parents. With k = 3, offering 7 to [5, 3] appends it at
      // index 2, finds parent 5 nearer, and ends as [7, 3, 5].
      if (!total_less(entries_[parent].distance, d)) break;  // parent >= d
      std::swap(entries_[parent], entries_[i]);
      i = parent;
    }
    return;
  }
  // With k = 0 the heap stays empty, so there is no root to read below.
  if (k_ == 0) return;
  if (!total_less(d, entries_[0].distance)) return;  // not nearer than the farthest held
  // The root's key buffer is reused for the newcomer.
  entries_[0].key.assign(key.data(), key.size());
  entries_[0].distance = d;
  sift_down(0, entries_.size());
}

void Best::sift_down(std::size_t i, std::size_t n) noexcept {
  for (;;) {
    const std::size_t l = 2 * i + 1;
    if (l >= n) return;
    const std::size_t r = l + 1;
    // The larger child; the right one on equal children.
    std::size_t c = l;
    if (r < n && !farther(entries_[l].distance, entries_[r].distance)) c = r;
    if (!total_less(entries_[i].distance, entries_[c].distance)) return;  // d >= child
    std::swap(entries_[i], entries_[c]);
    i = c;
  }
}

std::vector<KnnResult> Best::into_sorted() && {
  // Each round moves the farthest remaining pair behind the shrinking heap: [7, 3, 5] becomes [5,
  // 3, 7], then [3, 5, 7].
  for (std::size_t n = entries_.size(); n > 1; --n) {
    std::swap(entries_[0], entries_[n - 1]);
    sift_down(0, n - 1);
  }
  return std::move(entries_);
}

FilteredKnn::FilteredKnn(const LiveIndex& index, std::span<const float> query, uint64_t k,
                         ::velmor::vector::DistanceMetric metric)
    : best_(k), query_(query), metric_(metric), index_(index) {
  if (metric == ::velmor::vector::DistanceMetric::Cosine) {
    owned_ = ::velmor::vector::normalize_to_unit(std::vector<float>(query.begin(), query.end()));
    query_ = owned_;
  }
  // Must come after query_ is settled, so that under Cosine it is built from the unit-length copy.
  if (index.kind == LiveIndex::Kind::Flat) flat_query_.emplace(query_, metric);
}

void FilteredKnn::offer(std::string_view key) {
  float d;
  if (index_.kind == LiveIndex::Kind::Hnsw) {
    if (!index_.hnsw) return;
    const HnswIndex& g = *index_.hnsw;
    const std::optional<uint32_t> id = g.id_of(key);
    if (!id) return;
    {
      // The id was resolved before this hold, so the vector and the node are both fetched under
      // it, and the distance is taken before the hold ends because v only views the graph's
      // memory.
      SharedHold hold(g.nodes);
      const std::optional<std::span<const float>> v = g.vector(*id);
      if (!v) return;
      const HnswNode* node = g.table.get(*id);
      // An id already given to another document is not measured.
      if (!node || node->key != key) return;
      if (v->size() != query_.size()) return;
      d = graph_distance(metric_, query_, *v);
    }
  } else {
    if (!index_.flat) return;
    const VectorIndex& f = *index_.flat;
    SharedHold hold(f.lock);
    auto it = f.map.find(key);
    if (it == f.map.end() || it->second.size() != query_.size()) return;
    d = flat_query_->to_raw(it->second);
  }
  best_.offer(key, d);
}

std::vector<KnnResult> FilteredKnn::nearest() && {
  // Under Cosine query_ views this buffer, so no offer may follow.
  std::vector<float>().swap(owned_);
  return std::move(best_).into_sorted();
}

Admit admit_among(postings::PostingsLock& postings, std::span<const uint64_t> candidates) {
  return [&postings, candidates](HnswNode& node) {
    uint32_t id = node.doc_id.load(std::memory_order_relaxed);
    if (id == NO_ID) {
      // The plain read hold: applying queued writes here could run indexing
      // callbacks under the graph lock this search holds.
      postings::PostingsLock::ReadGuard p = postings.read_plain();
      const std::optional<uint32_t> found = p->key_ids().get(node.key);
      // A missing key is not cached, so a later visit to the node looks it up again.
      if (!found) return false;
      id = *found;
      node.doc_id.store(id, std::memory_order_relaxed);
    }
    // Id 130 is bit 2 of word 2; a set of only two words rejects it by the bounds check.
    const uint64_t w = id / 64;
    return w < candidates.size() && ((candidates[w] >> (id % 64)) & 1) != 0;
  };
}

}  // namespace velmor::search::vector
