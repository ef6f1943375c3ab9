#include "types/hash.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "absl/container/inlined_vector.h"

namespace velmor::types {

// --- FieldMap ---------------------------------------------------------------

const ElemBytes* FieldMap::find(std::string_view name) const {
  const std::optional<std::size_t> i = index_of(name);
  return i ? &fields_[*i].value : nullptr;
}

std::optional<std::size_t> FieldMap::index_of(std::string_view name) const {
  if (indexed()) {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name.view() == name) return i;
  return std::nullopt;
}

void FieldMap::index_last() {
  if (fields_.size() == SCAN_MAX + 1) {
    index_.reserve(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i)
      index_.emplace(fields_[i].name.view(), static_cast<uint32_t>(i));
  } else if (indexed()) {
    index_.emplace(fields_.back().name.view(), static_cast<uint32_t>(fields_.size() - 1));
  }
}

void FieldMap::drop_index_if_small() noexcept {
  if (!indexed() && index_.capacity() != 0) index_ = absl::flat_hash_map<std::string_view, uint32_t>();
}

bool FieldMap::insert(std::string_view name, ElemBytes value) {
  if (const std::optional<std::size_t> i = index_of(name)) {
    fields_[*i].value = std::move(value);
    return false;
  }
  if (fields_.size() >= UINT32_MAX) std::abort();  // beyond any real hash: corruption
  fields_.push_back(Field{ElemBytes(name), std::move(value)});
  index_last();
  return true;
}

void FieldMap::insert_pairs(ElemPacker& p) {
  thread_local std::vector<ElemBytes> handles;
  handles.clear();
  p.take(handles);
  for (std::size_t i = 0; i + 1 < handles.size(); i += 2) {
    if (const std::optional<std::size_t> at = index_of(handles[i].view())) {
      fields_[*at].value = std::move(handles[i + 1]);
      continue;
    }
    if (fields_.size() >= UINT32_MAX) std::abort();  // beyond any real hash: corruption
    fields_.push_back(Field{std::move(handles[i]), std::move(handles[i + 1])});
    index_last();
  }
  handles.clear();
}

void FieldMap::reserve(std::size_t n) {
  fields_.reserve(n);
  if (n > SCAN_MAX) index_.reserve(n);
}

void FieldMap::clear() noexcept {
  index_.clear();
  fields_.clear();
  drop_index_if_small();
}

std::optional<ElemBytes> FieldMap::shift_remove(std::string_view name) {
  const std::optional<std::size_t> found = index_of(name);
  if (!found) return std::nullopt;
  const std::size_t pos = *found;
  const bool was_indexed = indexed();
  if (was_indexed) index_.erase(fields_[pos].name.view());
  ElemBytes out = std::move(fields_[pos].value);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (was_indexed && indexed()) {
    for (std::size_t i = pos; i < fields_.size(); ++i)
      index_[fields_[i].name.view()] = static_cast<uint32_t>(i);
  }
  drop_index_if_small();
  return out;
}

std::optional<ElemBytes> FieldMap::swap_remove(std::string_view name) {
  const std::optional<std::size_t> found = index_of(name);
  if (!found) return std::nullopt;
  const std::size_t pos = *found;
  const bool was_indexed = indexed();
  if (was_indexed) index_.erase(fields_[pos].name.view());
  ElemBytes out = std::move(fields_[pos].value);
  std::size_t last = fields_.size() - 1;
  if (pos != last) {
    fields_[pos] = std::move(fields_[last]);
    if (was_indexed) index_[fields_[pos].name.view()] = static_cast<uint32_t>(pos);
  }
  fields_.pop_back();
  drop_index_if_small();
  return out;
}

std::size_t FieldMap::shift_remove_all(std::span<const std::string> names) {
  absl::InlinedVector<uint32_t, 16> gone;
  const bool was_indexed = indexed();
  for (const std::string& name : names) {
    if (was_indexed) {
      auto it = index_.find(name);
      if (it == index_.end()) continue;  // absent, or named twice
      gone.push_back(it->second);
      index_.erase(it);
    } else if (const std::optional<std::size_t> at = index_of(name)) {
      gone.push_back(static_cast<uint32_t>(*at));
    }
  }
  if (gone.empty()) return 0;
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());  // a name given twice
  // Each kept field moves down by the number of removed fields before it. The
  // index is corrected by walking its own slots, which hold the positions, so
  // no name is hashed or compared again.
  if (was_indexed) {
    for (auto& [name, pos] : index_) {
      if (pos > gone.front())
        pos -= static_cast<uint32_t>(std::lower_bound(gone.begin(), gone.end(), pos) - gone.begin());
    }
  }
  std::size_t to = gone.front();
  std::size_t next_gone = 0;
  for (std::size_t from = gone.front(); from < fields_.size(); ++from) {
    if (next_gone < gone.size() && gone[next_gone] == from) {
      ++next_gone;
      continue;
    }
    fields_[to++] = std::move(fields_[from]);
  }
  fields_.resize(to);
  drop_index_if_small();
  return gone.size();
}

FieldMap FieldMap::deep_clone() const {
  FieldMap out;
  out.reserve(fields_.size());
  for (const Field& f : fields_) out.fields_.push_back(Field{ElemBytes(f.name.view()), f.value});
  if (out.indexed()) {
    for (std::size_t i = 0; i < out.fields_.size(); ++i)
      out.index_.emplace(out.fields_[i].name.view(), static_cast<uint32_t>(i));
  }
  return out;
}

std::optional<ElemBytes> hash_remove(FieldMap& map, std::string_view field) {
  const std::size_t n = map.size();
  if (n == 1) {
    if (!map.contains(field)) return std::nullopt;
    ElemBytes out = map.at(0).value;
    map.clear();
    return out;
  }
  // 512 is the last size that keeps order: past it, order-keeping removal is a
  // linear shift per field, so big hashes trade order for constant time.
  return n <= 512 ? map.shift_remove(field) : map.swap_remove(field);
}

void hash_remove_all(FieldMap& map, std::span<const std::string> names) {
  // Past 512 fields hash_remove moves the last field into the hole; do the
  // same while the map is that big, so that the order left is the same.
  std::size_t i = 0;
  for (; i < names.size() && map.size() > 512; ++i) map.swap_remove(names[i]);
  if (i < names.size()) map.shift_remove_all(names.subspan(i));
}

// --- Expiries ---------------------------------------------------------------

namespace {
constexpr uint64_t NO_EXACT_LIMIT = (uint64_t{1} << 63) - 1;  // deadlines at/above never exact

uint64_t clamp(uint64_t d) { return std::min(d, Expiries::BOUND_MAX); }
uint64_t word_for(uint64_t d) { return 2 * clamp(d) + (d < NO_EXACT_LIMIT ? 1 : 0); }
}  // namespace

Expiries Expiries::with_capacity(std::size_t n) {
  Expiries e;
  e.deadlines_.reserve(n);
  return e;
}

Expiries::Expiries(Expiries&& o) noexcept
    : deadlines_(std::move(o.deadlines_)), earliest_(o.earliest()), latest_(o.latest()) {
  o.deadlines_.clear();
  o.earliest_.store(EMPTY_WORD, std::memory_order_relaxed);
  o.latest_.store(LATEST_EMPTY_WORD, std::memory_order_relaxed);
}

Expiries& Expiries::operator=(Expiries&& o) noexcept {
  if (this != &o) {
    deadlines_ = std::move(o.deadlines_);
    earliest_.store(o.earliest(), std::memory_order_relaxed);
    latest_.store(o.latest(), std::memory_order_relaxed);
    o.deadlines_.clear();
    o.earliest_.store(EMPTY_WORD, std::memory_order_relaxed);
    o.latest_.store(LATEST_EMPTY_WORD, std::memory_order_relaxed);
  }
  return *this;
}

uint64_t Expiries::latest_with(uint64_t word, uint64_t d) noexcept {
  // A deadline at or past an upper bound is the new largest, whether the
  // bound was exact or not; one below it leaves the bound as it was.
  return clamp(d) >= (word >> 1) ? 2 * clamp(d) + 1 : word;
}

void Expiries::latest_after_drop(bool dropped_latest) noexcept {
  if (deadlines_.empty()) {
    latest_.store(LATEST_EMPTY_WORD, std::memory_order_relaxed);
  } else if (dropped_latest) {
    latest_.store(latest() & ~uint64_t{1}, std::memory_order_relaxed);
  }
}

void Expiries::insert(std::string name, uint64_t deadline) {
  const uint64_t word = earliest();
  const uint64_t bound = word >> 1;
  const uint64_t d = clamp(deadline);
  const uint64_t top = latest();
  auto it = deadlines_.find(name);
  if (it != deadlines_.end()) {
    const uint64_t old = it->second;
    it->second = deadline;  // the stored name is kept, the passed one dropped
    if (d <= bound) {
      earliest_.store(word_for(deadline), std::memory_order_relaxed);
    } else if (clamp(old) == bound) {
      // The earliest deadline moved later; we no longer know the smallest.
      earliest_.store(word & ~uint64_t{1}, std::memory_order_relaxed);
    }
    if (d >= (top >> 1)) {
      latest_.store(latest_with(top, deadline), std::memory_order_relaxed);
    } else if (clamp(old) == (top >> 1)) {
      // The latest deadline moved earlier; the bound is only an upper one.
      latest_.store(top & ~uint64_t{1}, std::memory_order_relaxed);
    }
    return;
  }
  latest_.store(deadlines_.empty() ? 2 * d + 1 : latest_with(top, deadline), std::memory_order_relaxed);
  deadlines_.emplace(std::move(name), deadline);
  // A deadline at or below a lower bound is the new smallest, exact or not.
  if (d <= bound) earliest_.store(word_for(deadline), std::memory_order_relaxed);
}

bool Expiries::remove(std::string_view name) {
  auto it = deadlines_.find(name);
  if (it == deadlines_.end()) return false;
  const uint64_t r = it->second;
  deadlines_.erase(it);
  const uint64_t word = earliest();
  if ((word & 1) && clamp(r) == (word >> 1))
    earliest_.store(word & ~uint64_t{1}, std::memory_order_relaxed);
  latest_after_drop(clamp(r) == (latest() >> 1));
  return true;
}

std::optional<uint64_t> Expiries::remove_due(uint64_t now, std::vector<std::string>& names) {
  uint64_t m = UINT64_MAX, top = 0;
  bool any_left = false;
  // Erasing does not move the other entries, so the walk sees the table order.
  for (auto it = deadlines_.begin(); it != deadlines_.end();) {
    if (it->second < now) {
      names.push_back(it->first);
      deadlines_.erase(it++);
    } else {
      m = std::min(m, it->second);
      top = std::max(top, clamp(it->second));
      any_left = true;
      ++it;
    }
  }
  if (!any_left) {
    earliest_.store(EMPTY_WORD, std::memory_order_relaxed);
    latest_.store(LATEST_EMPTY_WORD, std::memory_order_relaxed);
    return std::nullopt;
  }
  earliest_.store(word_for(m), std::memory_order_relaxed);
  latest_.store(2 * top + 1, std::memory_order_relaxed);
  return m;
}

Expiries::DueSlice Expiries::remove_due_up_to(uint64_t now, std::size_t limit, std::vector<std::string>& names) {
  uint64_t m = UINT64_MAX, top = 0;
  bool any_left = false;
  bool dropped_latest = false;
  const uint64_t bound = latest() >> 1;
  std::size_t dropped = 0;
  for (auto it = deadlines_.begin(); it != deadlines_.end();) {
    if (it->second < now) {
      if (dropped == limit) {
        // Dropping deadlines only raises the smallest one, so the old bound
        // is still a lower bound; it only lowers the largest, so the latest
        // bound is still an upper one.
        earliest_.store(earliest() & ~uint64_t{1}, std::memory_order_relaxed);
        latest_after_drop(dropped_latest);
        return {true, std::nullopt};
      }
      dropped_latest = dropped_latest || clamp(it->second) == bound;
      names.push_back(it->first);
      deadlines_.erase(it++);
      ++dropped;
    } else {
      m = std::min(m, it->second);
      top = std::max(top, clamp(it->second));
      any_left = true;
      ++it;
    }
  }
  if (!any_left) {
    earliest_.store(EMPTY_WORD, std::memory_order_relaxed);
    latest_.store(LATEST_EMPTY_WORD, std::memory_order_relaxed);
    return {false, std::nullopt};
  }
  earliest_.store(word_for(m), std::memory_order_relaxed);
  latest_.store(2 * top + 1, std::memory_order_relaxed);
  return {false, m};
}

bool Expiries::look_for_due(uint64_t now) const {
  if (deadlines_.empty()) return false;
  uint64_t m = UINT64_MAX;
  for (const auto& [name, d] : deadlines_) m = std::min(m, d);
  earliest_.store(word_for(m), std::memory_order_relaxed);
  return m < now;
}

bool Expiries::any_due(uint64_t now) const {
  if (deadlines_.empty()) return false;
  const uint64_t word = earliest();
  if ((word >> 1) >= now) return false;
  if (word & 1) return true;
  return look_for_due(now);
}

bool Expiries::all_due(uint64_t now) const {
  if (deadlines_.empty()) return false;
  const uint64_t word = latest();
  if ((word >> 1) < now) return true;
  if (word & 1) return false;
  uint64_t top = 0;
  for (const auto& [name, d] : deadlines_) top = std::max(top, clamp(d));
  latest_.store(2 * top + 1, std::memory_order_relaxed);
  return top < now;
}

std::optional<uint64_t> Expiries::deadline_of(std::string_view name) const {
  auto it = deadlines_.find(name);
  if (it == deadlines_.end()) return std::nullopt;
  return it->second;
}

Expiries Expiries::deep_clone() const {
  Expiries out;
  out.deadlines_ = deadlines_;
  out.earliest_.store(earliest(), std::memory_order_relaxed);
  out.latest_.store(latest(), std::memory_order_relaxed);
  return out;
}

// --- HashInner --------------------------------------------------------------

FieldMap HashInner::live_fields(uint64_t now) const {
  FieldMap out;
  const bool any_deadline = !expiries.empty();
  for (const FieldMap::Field& f : fields) {
    if (any_deadline) {
      auto d = expiries.deadline_of(f.name.view());
      if (d && *d < now) continue;
    }
    out.insert(f.name.view(), f.value);
  }
  return out;
}

bool HashInner::all_due(uint64_t now) const {
  // The latest deadline first: a hash with one live deadline is known live
  // without a walk however many of its fields are due.
  if (fields.empty() || expiries.size() < fields.size() || !expiries.all_due(now)) return false;
  // By field, not by deadline: an image of an older release may hold
  // deadlines of fields it no longer has.
  for (const FieldMap::Field& f : fields) {
    const std::optional<uint64_t> d = expiries.deadline_of(f.name.view());
    if (!d || *d >= now) return false;
  }
  return true;
}

std::optional<ElemBytes> HashInner::evict_field(std::string_view name) {
  expiries.remove(name);
  return hash_remove(fields, name);
}

HashInner HashInner::deep_clone() const {
  return HashInner{fields.deep_clone(), expiries.deep_clone()};
}

}  // namespace velmor::types

