/*
 * Keeps one field's numbers in value order over three layers, so that a write costs a tree
 * insertion while the large array is rebuilt in bounded steps. `set` drops the id's old entry
 * through `clear`, then adds the new one to `recent_`; reads combine the layers and skip entries
 * marked stale. `tidy_step` is called repeatedly: one call freezes `recent_`, later ones merge it
 * with `sorted_`, and the last swaps the result in.
 */
#include "search/postings/numeric_postings.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"
#include "numbers/total_order.h"

namespace velmor::search::postings {

namespace {

constexpr uint64_t SIGN = uint64_t{1} << 63;
// Counts entries taken, stale ones included, so a step stays bounded even when it emits nothing.
constexpr uint64_t STEP_ENTRIES = 2048;

}  // namespace

uint64_t value_code(double v) noexcept {
  if (v == 0) v = 0.0;  // -0 and +0 are one value
  return numbers::total_order_unsigned(v);
}

double value_of_code(uint64_t code) noexcept {
  // Non-negative values have only the sign bit flipped, negative ones every bit, so larger
  // negative magnitudes sort lower. 1.0 (0x3FF0000000000000) has code 0xBFF0000000000000, and -1.0
  // has 0x400FFFFFFFFFFFFF.
  const uint64_t bits = (code & SIGN) ? code ^ SIGN : ~code;
  return std::bit_cast<double>(bits);
}

std::optional<double> parse_number(std::string_view bytes) {
  if (!base::utf8::valid(bytes)) return std::nullopt;
  std::string_view t = base::trim_unicode_space(bytes);
  // from_chars takes no leading "+"; a sign after it stays refused.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be read as -5.
    if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // Out of range: the decimal text still names a value, the nearest double.
  if (ec == std::errc::result_out_of_range && end == t.data() + t.size()) {
    return std::strtod(std::string(t).c_str(), nullptr);
  }
  // The whole text must be a number: "12abc" has no value rather than 12.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// ---- writes -------------------------------------------------------------------

void NumericPostings::clear(uint32_t id) {
  if (!present_.test(id)) return;
  const double v = values_[id];
  if (!std::isnan(v)) {
    // A live entry is in exactly one layer. If it is neither live in `sorted_` nor found in
    // `recent_`, it must be in `frozen_`, which is only marked because a merge is reading it.
    if (sorted_live_.test(id)) {
      sorted_live_.clear(id);
    } else if (recent_.erase(Entry{value_code(v), id}) == 0) {
      frozen_dead_.set(id);
    }
    // The merge may already have copied the entry.
    if (merge_) merge_->out_live.clear(id);
    --value_count_;
  }
  present_.clear(id);
}

void NumericPostings::set(uint32_t id, std::optional<std::string_view> value) {
  // Must come before `values_[id]` is overwritten, since `clear` finds the entry in `recent_` by
  // the old value. Text that does not parse therefore leaves the document without a value.
  clear(id);
  if (!value) return;
  const std::optional<double> v = parse_number(*value);
  if (!v) return;
  if (id >= values_.size()) values_.resize(uint64_t{id} + 1, 0.0);
  values_[id] = *v;
  present_.set(id);
  if (std::isnan(*v)) return;
  recent_.insert(Entry{value_code(*v), id});
  ++value_count_;
}

// ---- reads ---------------------------------------------------------------------

void NumericPostings::range(bool lower_exclusive, bool upper_exclusive, Bits& target, double lower,
                            double upper) const {
  if (std::isnan(lower) || std::isnan(upper)) return;
  uint64_t lo = value_code(lower);
  uint64_t hi = value_code(upper);
  if (lower_exclusive) {
    // An exclusive bound moves to the neighbouring code; at the end of the code range that step
    // would wrap around and match nearly everything.
    if (lo == std::numeric_limits<uint64_t>::max()) return;
    ++lo;
  }
  if (upper_exclusive) {
    if (hi == 0) return;
    --hi;
  }
  if (hi < lo) return;

  auto first = std::lower_bound(sorted_.begin(), sorted_.end(), lo,
                                [](const Entry& e, uint64_t c) { return e.code < c; });
  auto last = std::upper_bound(first, sorted_.end(), hi, [](uint64_t c, const Entry& e) { return c < e.code; });
  for (auto it = first; it != last; ++it) {
    if (sorted_live_.test(it->id)) target.set(it->id);
  }
  // The lowest and highest ids take in every document whose code equals a bound.
  const Entry from{lo, 0}, to{hi, std::numeric_limits<uint32_t>::max()};
  for (auto it = frozen_.lower_bound(from); it != frozen_.end() && *it <= to; ++it) {
    if (!frozen_dead_.test(it->id)) target.set(it->id);
  }
  // No stale check is needed here: `clear` erases from `recent_` outright.
  for (auto it = recent_.lower_bound(from); it != recent_.end() && *it <= to; ++it) target.set(it->id);
}

// The cursor keeps a pointer and tree iterators into the postings, so they must not change while
// it is in use. A Sorted cursor moves by `index_` and ignores the iterators.
LayerCursor::LayerCursor(const NumericPostings& p, Kind kind, bool descending)
    : p_(&p), kind_(kind), descending_(descending) {
  const EntrySet& set = kind == Kind::Frozen ? p.frozen() : p.recent();
  fwd_ = set.begin();
  back_ = set.rbegin();
  settle();
}

// Stops on the next current entry without stepping past it; `pop` does the stepping and then calls
// this again.
void LayerCursor::settle() {
  head_.reset();
  if (kind_ == Kind::Sorted) {
    const std::vector<Entry>& s = p_->sorted();
    while (index_ < s.size()) {
      const Entry& e = descending_ ? s[s.size() - 1 - index_] : s[index_];
      if (p_->sorted_live().test(e.id)) {
        head_ = e;
        return;
      }
      ++index_;
    }
    return;
  }
  const EntrySet& set = kind_ == Kind::Frozen ? p_->frozen() : p_->recent();
  for (;;) {
    if (descending_ ? back_ == set.rend() : fwd_ == set.end()) return;
    const Entry e = descending_ ? *back_ : *fwd_;
    if (kind_ == Kind::Recent || !p_->frozen_dead().test(e.id)) {
      head_ = e;
      return;
    }
    if (descending_) {
      ++back_;
    } else {
      ++fwd_;
    }
  }
}

void LayerCursor::pop() {
  if (!head_) return;
  if (kind_ == Kind::Sorted) {
    ++index_;
  } else if (descending_) {
    ++back_;
  } else {
    ++fwd_;
  }
  settle();
}

// Two nested merges join the three layers. A document has one current entry at most, so no
// duplicates need removing.
NumericPostings::Walk::Walk(const NumericPostings& p, bool descending)
    : Merged(Merged<LayerCursor, LayerCursor, EntryBefore>(LayerCursor(p, LayerCursor::Kind::Sorted, descending),
                                                          LayerCursor(p, LayerCursor::Kind::Frozen, descending),
                                                          EntryBefore{descending}),
             LayerCursor(p, LayerCursor::Kind::Recent, descending), EntryBefore{descending}) {}

NumericPostings::Walk NumericPostings::walk(bool descending) const { return Walk(*this, descending); }

// ---- upkeep --------------------------------------------------------------------

uint64_t NumericPostings::merge_limit() const noexcept {
  const uint64_t eighth = sorted_.size() / 8;
  return eighth >= 1025 ? eighth : 1024;
}

bool NumericPostings::wants_upkeep() const noexcept {
  return merge_.has_value() || recent_.size() > merge_limit() || (!recent_.empty() && settle_);
}

bool NumericPostings::tidy_step(std::vector<NumericGarbage>& garbage) {
  if (!merge_) {
    if (recent_.size() > merge_limit() || (!recent_.empty() && settle_)) {
      settle_ = false;
      frozen_ = std::move(recent_);
      recent_ = EntrySet();
      frozen_dead_.reset();
      NumericMerge m;
      // Reserving the full size now means no later step reallocates the output.
      m.out.reserve(frozen_.size() + sorted_.size());
      merge_ = std::move(m);
      return true;
    }
    // With nothing recent the request is dropped, or the next single write would start a merge.
    settle_ = false;
    return false;
  }
  NumericMerge& m = *merge_;
  // The place in `frozen_` is remembered as an entry and found again by a tree search on each
  // step.
  auto next_frozen = m.resumed_after ? frozen_.upper_bound(*m.resumed_after) : frozen_.begin();
  for (uint64_t consumed = 0; consumed < STEP_ENTRIES; ++consumed) {
    const bool have_sorted = m.base_position < sorted_.size();
    const bool have_frozen = next_frozen != frozen_.end();
    if (!have_sorted && !have_frozen) break;
    // A document rewritten with the same value can have equal entries in both layers; at most one
    // is live, so their order does not matter.
    if (have_sorted && (!have_frozen || sorted_[m.base_position] < *next_frozen)) {
      const Entry e = sorted_[m.base_position++];
      if (sorted_live_.test(e.id)) {
        m.out.push_back(e);
        m.out_live.set(e.id);
      }
    } else {
      const Entry e = *next_frozen++;
      m.resumed_after = e;
      if (!frozen_dead_.test(e.id)) {
        m.out.push_back(e);
        m.out_live.set(e.id);
      }
    }
  }
  // `out_live` already reflects the clears made during the merge, so array and marks are swapped
  // in together. Values written meanwhile stay in `recent_`.
  if (m.base_position >= sorted_.size() && next_frozen == frozen_.end()) {
    NumericGarbage g;
    g.sorted = std::move(sorted_);
    g.frozen = std::move(frozen_);
    g.live = std::move(sorted_live_);
    g.dead = std::move(frozen_dead_);
    sorted_ = std::move(m.out);
    sorted_live_ = std::move(m.out_live);
    frozen_ = EntrySet();
    frozen_dead_ = Bits();
    merge_.reset();
    garbage.push_back(std::move(g));
  }
  return true;
}

}  // namespace velmor::search::postings
