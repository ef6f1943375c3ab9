#include "types/ts.h"

#include <time.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <random>

#include "absl/hash/hash.h"

namespace velmor::types {

std::atomic<uint8_t> DEFAULT_DUPLICATE_POLICY{DuplicatePolicy::LAST};

namespace {

struct Names {
  std::string_view keyword;
  std::string_view display;
};

constexpr Names POLICY_NAMES[DuplicatePolicy::COUNT] = {
    {"BLOCK", "Block"}, {"FIRST", "First"}, {"LAST", "Last"},
    {"MIN", "Min"},     {"MAX", "Max"},     {"SUM", "Sum"},
};

constexpr Names AGGREGATION_NAMES[TsAggregation::TAGS] = {
    {"AVG", "Avg"},           {"FIRST", "First"},       {"LAST", "Last"},
    {"MIN", "Min"},           {"MAX", "Max"},           {"SUM", "Sum"},
    {"RANGE", "Range"},       {"COUNT", "Count"},       {"COUNTNAN", "CountNan"},
    {"COUNTALL", "CountAll"}, {"STD.P", "StdP"},        {"STD.S", "StdS"},
    {"VAR.P", "VarP"},        {"VAR.S", "VarS"},        {"TWA", "Twa"},
};

// Index of the keyword equal to `bytes` with a–z upper-cased, or -1. Only
// ASCII letters fold: a byte such as 0xE9 never matches a keyword letter.
template <std::size_t N>
int match_keyword(const Names (&names)[N], std::string_view bytes) {
  for (std::size_t i = 0; i < N; ++i) {
    std::string_view k = names[i].keyword;
    if (k.size() != bytes.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < k.size() && same; ++j) {
      char c = bytes[j];
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      same = c == k[j];
    }
    if (same) return int(i);
  }
  return -1;
}

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// MIN and MAX keep the number when one operand is NaN.
double pick(bool smaller, double old_v, double new_v) {
  if (std::isnan(old_v)) return new_v;
  if (std::isnan(new_v)) return old_v;
  if (smaller) return new_v < old_v ? new_v : old_v;
  return new_v > old_v ? new_v : old_v;
}

}  // namespace

std::optional<DuplicatePolicy> DuplicatePolicy::parse(std::string_view bytes) {
  int i = match_keyword(POLICY_NAMES, bytes);
  if (i < 0) return std::nullopt;
  return DuplicatePolicy(Tag(i));
}

std::string_view DuplicatePolicy::keyword() const { return POLICY_NAMES[tag % COUNT].keyword; }
std::string_view DuplicatePolicy::display_name() const { return POLICY_NAMES[tag % COUNT].display; }

std::optional<TsAggregation> TsAggregation::parse(std::string_view bytes) {
  int i = match_keyword(AGGREGATION_NAMES, bytes);
  if (i < 0) return std::nullopt;
  return TsAggregation(Tag(i));
}

std::string_view TsAggregation::keyword() const { return AGGREGATION_NAMES[tag % TAGS].keyword; }
std::string_view TsAggregation::display_name() const {
  return AGGREGATION_NAMES[tag % TAGS].display;
}

LabelHash LabelHash::fresh() {
  // One random start per thread, then a cheap generator: label maps are made
  // per series and a device read each time would cost a system call.
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }();
  return LabelHash{splitmix64(state)};
}

std::size_t LabelHash::operator()(std::string_view s) const {
  return absl::HashOf(seed, s);
}

namespace {
std::atomic<TsDroppedHook> DROPPED_HOOK{nullptr};
}  // namespace

void set_ts_dropped_hook(TsDroppedHook hook) noexcept { DROPPED_HOOK.store(hook, std::memory_order_release); }

TsInner::TsInner() : labels(0, LabelHash::fresh()) {}

TsInner::TsInner(TsInner&& o) noexcept
    : samples(std::move(o.samples)),
      last_timestamp(o.last_timestamp),
      retention_ms(o.retention_ms),
      chunk_size(o.chunk_size),
      duplicate_policy(o.duplicate_policy),
      rules(std::move(o.rules)),
      labels(std::move(o.labels)),
      source_key(std::move(o.source_key)),
      indexed_as(std::move(o.indexed_as)) {
  o.indexed_as.reset();
}

TsInner& TsInner::operator=(TsInner&& o) noexcept {
  if (this != &o) {
    samples = std::move(o.samples);
    last_timestamp = o.last_timestamp;
    retention_ms = o.retention_ms;
    chunk_size = o.chunk_size;
    duplicate_policy = o.duplicate_policy;
    labels = std::move(o.labels);
    rules = std::move(o.rules);
    source_key = std::move(o.source_key);
    indexed_as = std::move(o.indexed_as);
    o.indexed_as.reset();
  }
  return *this;
}

TsInner::~TsInner() {
  if (!indexed_as || labels.empty()) return;
  if (TsDroppedHook hook = DROPPED_HOOK.load(std::memory_order_acquire))
    hook(indexed_as->db, std::move(indexed_as->key), std::move(labels));
}

TsAdded TsInner::add_sample_as(uint64_t t, DuplicatePolicy policy, double v) {
  // Appends past the newest sample, the common case, read only the fields of
  // this object: no sample at t can exist, and the retention cut (below t)
  // leaves t past whatever stays.
  if (samples.empty() || t > samples.newest()) {
    if (retention_ms != 0 && t >= retention_ms && !samples.empty()) {
      const uint64_t cutoff = t - retention_ms;
      if (samples.oldest() <= cutoff) samples.erase(samples.begin(), samples.upper_bound(cutoff));
    }
    samples.append(t, v);
    if (!last_timestamp || *last_timestamp < t) last_timestamp = t;
    return TsAdded{t, {}};
  }
  // Refuse before trimming: a refused sample must leave the series as it was.
  if (policy == DuplicatePolicy::BLOCK && samples.contains(t)) {
    return TsAdded{0, TS_DUPLICATE_BLOCKED};
  }
  // The window is measured from this sample, not from the newest one, so an
  // old sample trims less and is itself kept.
  if (retention_ms != 0 && t >= retention_ms) {
    const uint64_t cutoff = t - retention_ms;
    if (samples.oldest() <= cutoff) samples.erase(samples.begin(), samples.upper_bound(cutoff));
  }
  auto [it, inserted] = samples.try_emplace(t, v);
  if (!inserted) {
    double& o = it->second;
    switch (policy.tag) {
      case DuplicatePolicy::BLOCK:  // unreachable: refused above
      case DuplicatePolicy::FIRST:
        break;
      case DuplicatePolicy::LAST:
        o = v;
        break;
      case DuplicatePolicy::MIN:
        o = pick(true, o, v);
        break;
      case DuplicatePolicy::MAX:
        o = pick(false, o, v);
        break;
      case DuplicatePolicy::SUM:
        o = o + v;
        break;
    }
  }
  if (!last_timestamp || *last_timestamp < t) last_timestamp = t;
  return TsAdded{t, {}};
}

uint64_t TsInner::now_ms() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace velmor::types
