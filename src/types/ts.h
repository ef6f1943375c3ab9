// types/ts: the representation of a time-series value (`TsInner`, value kind 8)
// and the two small enumerations of the time-series commands.
//
// Callers: the TS.* commands build series, add samples through
// `add_sample_as` and run compaction rules and queries over the public fields;
// the snapshot and RDB readers rebuild series from a default-constructed
// `TsInner`; the value model copies a series with `deep_clone`; stream ids and
// slot migration read the wall clock through `TsInner::now_ms`.
//
// Concurrency: a `TsInner` lives inside a shared object guarded by that
// object's reader/writer lock; every mutation (add_sample_as, edits of the
// fields) runs under its write lock, `deep_clone` and reads under its read
// lock. Nothing here locks. `DEFAULT_DUPLICATE_POLICY` is one byte read and
// written with relaxed atomics: a CONFIG SET racing a TS.CREATE gives either
// policy, both valid.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "types/ts_samples.h"

namespace velmor::types {

// What an added sample does to an existing sample with the same timestamp.
// One byte; the tag values are stored in snapshots and must not change.
struct DuplicatePolicy {
  enum Tag : uint8_t { BLOCK = 0, FIRST = 1, LAST = 2, MIN = 3, MAX = 4, SUM = 5 };
  static constexpr uint8_t COUNT = 6;

  Tag tag = LAST;

  constexpr DuplicatePolicy() = default;
  constexpr DuplicatePolicy(Tag t) : tag(t) {}  // NOLINT: a tag is a policy
  // The policy of a stored byte; bytes past the last tag wrap (modulo 6), so
  // a corrupt byte still names a policy.
  static constexpr DuplicatePolicy of_byte(uint8_t b) { return DuplicatePolicy(Tag(b % COUNT)); }
  // ASCII case-insensitive exact match of BLOCK, FIRST, LAST, MIN, MAX, SUM;
  // nothing for anything else (no trimming, no prefixes, empty input refused).
  static std::optional<DuplicatePolicy> parse(std::string_view bytes);
  // "BLOCK" … "SUM".
  std::string_view keyword() const;
  // "Block" … "Sum": the text form.
  std::string_view display_name() const;

  friend constexpr bool operator==(DuplicatePolicy a, DuplicatePolicy b) { return a.tag == b.tag; }
};

// Aggregation of a compaction rule or a range query. One byte, tags fixed.
struct TsAggregation {
  enum Tag : uint8_t {
    AVG = 0, FIRST, LAST, MIN, MAX, SUM, RANGE, COUNT, COUNTNAN, COUNTALL,
    STD_P, STD_S, VAR_P, VAR_S, TWA
  };
  static constexpr uint8_t TAGS = 15;

  Tag tag = AVG;

  constexpr TsAggregation() = default;
  constexpr TsAggregation(Tag t) : tag(t) {}  // NOLINT: a tag is an aggregation
  // ASCII case-insensitive exact match of the keywords; the dots of STD.P,
  // STD.S, VAR.P and VAR.S belong to them ("STDP" is refused).
  static std::optional<TsAggregation> parse(std::string_view bytes);
  // "AVG" … "STD.P" … "TWA".
  std::string_view keyword() const;
  // "Avg" … "StdP" … "Twa": the text form.
  std::string_view display_name() const;

  friend constexpr bool operator==(TsAggregation a, TsAggregation b) { return a.tag == b.tag; }
};

// Tag of the policy new series take when their command names none; LAST at
// start, replaced by CONFIG SET ts-duplicate-policy. Read it through
// `DuplicatePolicy::of_byte`.
extern std::atomic<uint8_t> DEFAULT_DUPLICATE_POLICY;

// One compaction rule of a source series. Holds no bucket state: buckets are
// recomputed from the source's samples.
struct CompactionRule {
  std::string dest_key;  // destination key as text (types::key_bytes::text_of)
  uint64_t bucket_duration_ms = 0;
  uint64_t align_ms = 0;
  TsAggregation aggregation;
  // The destination's write-order id (sync::write_order::key_id) in database
  // `dest_id_db`, kept by the appends, which hold the series' write lock; a
  // copy keeps it, as it names the same key, and retarget drops it. Not part
  // of the rule.
  mutable uint64_t dest_id = 0;
  mutable uint64_t dest_id_db = UINT64_MAX;

  // Points the rule at another destination key (text), whose id the next
  // append works out afresh: one kept for the old key would have the append
  // take the old key's stripe for writes into the new one.
  void retarget(std::string key) {
    dest_key = std::move(key);
    dest_id_db = UINT64_MAX;
  }

  friend bool operator==(const CompactionRule& a, const CompactionRule& b) {
    return a.dest_key == b.dest_key && a.bucket_duration_ms == b.bucket_duration_ms && a.align_ms == b.align_ms &&
           a.aggregation == b.aggregation;
  }
};

// Hash of the label map, keyed per map so that two series do not share a
// collision pattern that a client could aim at.
struct LabelHash {
  using is_transparent = void;
  uint64_t seed = 0;
  // A hasher with a new random seed.
  static LabelHash fresh();
  std::size_t operator()(std::string_view s) const;
};
struct LabelEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Refusal of `add_sample_as` under BLOCK; the error reply's text as is.
inline constexpr std::string_view TS_DUPLICATE_BLOCKED = "TSDB: Duplicate sample in BLOCK policy";

// The outcome of `add_sample_as`: the timestamp written, or the refusal text.
struct TsAdded {
  uint64_t timestamp = 0;
  std::string_view error;  // empty on success
  bool ok() const { return error.empty(); }
};

class TsInner {
 public:
  using Samples = TsSamples;
  using Labels = absl::flat_hash_map<std::string, std::string, LabelHash, LabelEq>;

  // An empty series: no samples, retention 0, chunk size 4096, policy LAST
  // (not the server default: the commands apply that themselves), no labels
  // (with fresh hash keys), rules or source key.
  TsInner();
  // A move hands the index listing over: the moved-from series is listed
  // nowhere.
  TsInner(TsInner&& o) noexcept;
  TsInner& operator=(TsInner&& o) noexcept;
  // A series that the label index lists (`indexed_as`) and that still has
  // labels hands them to the dropped-series hook as it dies.
  ~TsInner();

  // An independent copy: samples, labels, rules, source key and scalars. The
  // copy is listed nowhere in the label index until its owner enters it.
  TsInner deep_clone() const {
    TsInner c(*this);
    c.indexed_as.reset();
    return c;
  }

  // Adds sample (t, v) under `policy` (which the caller chooses; it need not
  // be `duplicate_policy`). Drops the samples at or below t − retention first,
  // raises `last_timestamp` to t. Refused, with nothing changed, only under
  // BLOCK when a sample at t exists.
  TsAdded add_sample_as(uint64_t t, DuplicatePolicy policy, double v);

  // Wall clock in Unix milliseconds; 0 when the clock reads before the epoch.
  static uint64_t now_ms();

  // Samples held (diagnostics, MEMORY USAGE, lazy-free sizing).
  std::size_t element_count() const { return samples.size(); }

  Samples samples;
  // Greatest timestamp ever added; `add_sample_as` only raises it.
  std::optional<uint64_t> last_timestamp;
  uint64_t retention_ms = 0;  // 0 keeps every sample
  uint64_t chunk_size = 4096;  // stored and reported only
  DuplicatePolicy duplicate_policy = DuplicatePolicy::LAST;
  // Before the labels: an append reads the fields above and this one, kept
  // within the object's first cache lines.
  std::vector<CompactionRule> rules;  // rules whose source is this series
  Labels labels;
  std::optional<std::string> source_key;  // the series whose rule feeds this one
  // Where the label index lists this series' labels: (database, key text).
  // Set by the time-series commands under the series' write lock when they
  // enter its labels; only the dropped-series hook reads it.
  struct IndexedAs {
    uint64_t db = 0;
    std::string key;
  };
  std::optional<IndexedAs> indexed_as;

 private:
  // Copies go through deep_clone so that a whole-series copy is never implicit.
  TsInner(const TsInner&) = default;
  TsInner& operator=(const TsInner&) = default;
};

// Called as a listed series dies (last handle dropped: delete, expiry,
// eviction, overwrite, flush), with where it was listed and its labels. Runs on
// whatever thread drops the value, possibly under a shard lock: the hook must
// only queue the work. Installed once by the time-series commands.
using TsDroppedHook = void (*)(uint64_t db, std::string&& key, TsInner::Labels&& labels);
void set_ts_dropped_hook(TsDroppedHook hook) noexcept;

}  // namespace velmor::types
