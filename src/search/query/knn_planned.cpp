#include "search/query/knn_planned.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/clock.h"
#include "search/catalogue/catalogue.h"
#include "search/catalogue/hooks.h"
#include "search/query/stored_doc.h"
#include "search/vector/filtered.h"
#include "types/key_bytes.h"

namespace velmor::search::query {

namespace {
namespace knn_impl {

constexpr std::size_t CHUNK = 256;
constexpr std::size_t CHUNKS_PER_CLOCK = 4;  // the clock is read once per 1024 keys
constexpr double WORK_PER_EF = 12.0;
constexpr uint64_t MIN_EF = 50;

using Hits = std::vector<vector::KnnResult>;

// Measures every candidate that has a vector; stops at the deadline.
std::pair<Hits, bool> brute_force(const IndexDef& index, const vector::LiveIndex& live, const Knn& knn,
                                  const SchemaField& field, const postings::Bits& cand,
                                  std::optional<int64_t> deadline) {
  const std::vector<types::shared_bytes::SharedBytes> keys = keys_of(index, cand);
  vector::FilteredKnn best(live, knn.vector, knn.k, field.metric);
  bool timed_out = false;
  for (std::size_t start = 0, chunk = 0; start < keys.size(); start += CHUNK, ++chunk) {
    if (deadline && chunk != 0 && chunk % CHUNKS_PER_CLOCK == 0 && base::clock::mono_us() >= *deadline) {
      timed_out = true;
      break;
    }
    const std::size_t end = std::min(keys.size(), start + CHUNK);
    for (std::size_t i = start; i < end; ++i) best.offer(keys[i].view());
  }
  return {std::move(best).nearest(), timed_out};
}

// Whether a hit no longer stands for a document of the index: its key is
// gone, past its deadline, or holds another kind of value.
bool stale(const store::Store& store, const IndexDef& index, std::string_view key_text) {
  if (index.db >= store->size()) return true;
  const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(key_text);
  const std::optional<types::VelmorValue> v = stored_doc::live_value(store, index.db, bytes.view());
  return !v || !stored_doc::kind_fits(v->kind(), index.key_type);
}

}  // namespace knn_impl
}  // namespace

bool knn_uses_graph(bool hnsw, std::optional<HybridPolicy> policy, uint64_t live, uint64_t candidates,
                    uint64_t ef) noexcept {
  if (!hnsw || policy == HybridPolicy::AdhocBf) return false;
  if (live < KNN_GRAPH_MIN_LIVE) return false;
  if (policy == HybridPolicy::Batches) return true;
  // Brute force measures every candidate; a graph walk of width ef measures
  // about sqrt(live * ef * 12) nodes before it has enough admitted ones.
  const double root = std::sqrt(static_cast<double>(live) * (static_cast<double>(ef) * knn_impl::WORK_PER_EF));
  uint64_t threshold = 0;
  if (root >= 18446744073709551615.0) {
    threshold = UINT64_MAX;
  } else if (root > 0) {  // NaN and negatives give 0
    threshold = static_cast<uint64_t>(root);
  }
  return candidates > std::max(KNN_BRUTE_FORCE_FLOOR, threshold);
}

std::optional<std::pair<std::vector<vector::KnnResult>, bool>> knn_planned(
    const store::Store& store, Indexes& catalogue, uint64_t db, const IndexDef& index, const Filter& filter,
    const InKeys* in_keys, const Knn& knn, const SchemaField& field, std::optional<int64_t> deadline) {
  using namespace knn_impl;
  if (field.type != FieldType::Vector) return std::nullopt;
  const auto found = index.vectors.find(knn.field);
  if (found == index.vectors.end()) return std::nullopt;
  const vector::LiveIndex& live = found->second;
  const bool hnsw = live.kind == vector::LiveIndex::Kind::Hnsw;
  if ((hnsw && !live.hnsw) || (!hnsw && !live.flat) || !index.postings) return std::nullopt;

  std::optional<QueryPlan> p = plan(store, db, index, filter, in_keys);
  if (!p || !p->exact) return std::nullopt;
  postings::Bits cand = std::move(p->ids);
  if (knn.k == 0) return std::make_pair(std::vector<vector::KnnResult>{}, false);

  const uint64_t field_ef = field.algorithm == Algorithm::Flat ? 2 * knn.k : field.ef_runtime;
  const uint64_t ef = std::max({MIN_EF, knn.k, knn.ef_runtime.value_or(field_ef)});

  for (int passes = 0;;) {
    const uint64_t count = cand.count();
    Hits hits;
    bool timed_out = false;
    bool measured = false;
    if (knn_uses_graph(hnsw, knn.hybrid_policy, hnsw ? live.hnsw->live() : 0, count, ef)) {
      std::vector<float> query = knn.vector;
      if (field.metric == ::velmor::vector::DistanceMetric::Cosine)
        query = ::velmor::vector::normalize_to_unit(std::move(query));
      const vector::Admit admit = vector::admit_among(*index.postings, cand.words());
      // Without a policy, a walk that would measure more vectors than there
      // are candidates is worse than measuring the candidates.
      const std::optional<uint64_t> budget =
          knn.hybrid_policy == HybridPolicy::Batches ? std::nullopt : std::optional<uint64_t>(count);
      vector::AdmittingOutcome o =
          vector::knn_hnsw_admitting(*live.hnsw, query, field.metric, knn.k, ef, admit, budget, deadline);
      if (!o.fall_back) {
        hits = std::move(o.results);
        timed_out = o.timed_out;
        measured = true;
      }
    }
    if (!measured) std::tie(hits, timed_out) = brute_force(index, live, knn, field, cand, deadline);

    std::vector<std::string> stale_keys;
    for (const vector::KnnResult& h : hits)
      if (stale(store, index, h.key)) stale_keys.push_back(h.key);
    if (stale_keys.empty()) return std::make_pair(std::move(hits), timed_out);
    if (timed_out) {
      // No time for another pass: answer with what is still a document
      // rather than with keys that are gone or changed kind.
      std::erase_if(hits, [&](const vector::KnnResult& h) {
        return std::find(stale_keys.begin(), stale_keys.end(), h.key) != stale_keys.end();
      });
      return std::make_pair(std::move(hits), true);
    }
    for (const std::string& key : stale_keys) {
      {
        postings::PostingsLock::ReadGuard g = index.postings->read_plain();
        if (const std::optional<uint32_t> id = g->key_ids().get(key)) cand.clear(*id);
      }
      const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(key);
      maybe_unindex(catalogue, index.db, bytes.view());
    }
    if (++passes == KNN_STALE_PASSES) return std::nullopt;
  }
}

}  // namespace velmor::search::query
