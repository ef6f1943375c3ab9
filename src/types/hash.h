// hash: the field map of a plain hash (kind 2) and `HashInner`, the
// representation of a hash whose fields may carry deadlines (kind 9), with
// `Expiries`, the table of those deadlines.
//
// Field names are text made from the field bytes by types::key_bytes::text_of; the hash
// commands convert before they call in. Values are shared element strings.
//
// Callers: the hash commands and hash-field expiry, the snapshot and RDB
// readers. Concurrency: everything here runs under the value's lock; changes
// (`FieldMap::insert`, `hash_remove`, `Expiries::insert/remove`,
// `HashInner::evict_field`) under the write lock. `Expiries::look_for_due`,
// `Expiries::any_due` and `HashInner::live_fields` run under the read lock:
// `look_for_due` refreshes the cached bound `earliest`, which is why that word
// is atomic (concurrent refreshes store the same value, since the table cannot
// change under the read lock; relaxed ordering suffices).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "types/elem_bytes.h"

namespace velmor::types {

// An insertion-ordered map from field name to value. Removal either shifts the
// later fields up (keeps order) or moves the last field into the hole (constant
// time); `hash_remove` chooses by size.
//
// Up to SCAN_MAX fields a lookup walks the list and no index is kept: the
// index would take more memory than the fields' list itself, and comparing a
// handful of names costs about what hashing one does. Past SCAN_MAX fields
// every field is indexed; a map that shrinks back to SCAN_MAX drops its index.
class FieldMap {
 public:
  struct Field {
    ElemBytes name;  // text (types::key_bytes::text_of of the field bytes)
    ElemBytes value;
  };

  FieldMap() = default;
  FieldMap(FieldMap&&) noexcept = default;
  FieldMap& operator=(FieldMap&&) noexcept = default;
  // Copies are explicit (deep_clone).
  FieldMap(const FieldMap&) = delete;
  FieldMap& operator=(const FieldMap&) = delete;

  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  std::size_t element_count() const noexcept { return fields_.size(); }
  static constexpr std::size_t SCAN_MAX = 16;

  // The fields it holds without growing: the smaller of the list's and the
  // index's capacity, the list's while there is no index (MEMORY USAGE).
  std::size_t capacity() const noexcept {
    return indexed() ? std::min(fields_.capacity(), index_.capacity()) : fields_.capacity();
  }
  const ElemBytes* find(std::string_view name) const;
  std::optional<std::size_t> index_of(std::string_view name) const;
  bool contains(std::string_view name) const { return index_of(name).has_value(); }
  // Sets the field's value: a new field goes last, an existing one keeps its
  // place. Returns true when the field is new.
  bool insert(std::string_view name, ElemBytes value);
  // Takes the packer's elements as name, value pairs (names in text form) and
  // inserts each pair as `insert` would: a map being loaded gets its fields
  // in a few allocations. REQUIRES: an even count.
  void insert_pairs(ElemPacker& p);
  // REQUIRES: i < size().
  const Field& at(std::size_t i) const noexcept { return fields_[i]; }
  // REQUIRES: i < size().
  void set_value(std::size_t i, ElemBytes value) noexcept { fields_[i].value = std::move(value); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  void reserve(std::size_t n);
  void clear() noexcept;

  // Removal keeping the order of the remaining fields (O(n)).
  std::optional<ElemBytes> shift_remove(std::string_view name);
  // Removal moving the last field into the freed place (O(1)).
  std::optional<ElemBytes> swap_remove(std::string_view name);
  // Removes every named field present, keeping the order of the others: one
  // compaction of the tail after the first removed field, whatever the count.
  // Returns the number removed.
  std::size_t shift_remove_all(std::span<const std::string> names);

  // Same fields in the same order: names copied, value handles shared.
  FieldMap deep_clone() const;

 private:
  bool indexed() const noexcept { return fields_.size() > SCAN_MAX; }
  // Indexes the field just appended, or every field when the map has just
  // grown past SCAN_MAX.
  void index_last();
  // After removals: a map back at SCAN_MAX fields or fewer gives its index up.
  void drop_index_if_small() noexcept;

  std::vector<Field> fields_;
  // Views into the names' own allocations, which never move. Empty while
  // !indexed().
  absl::flat_hash_map<std::string_view, uint32_t> index_;
};

// Removes one field and returns its value; an absent field changes nothing.
// Up to 512 fields the remaining fields keep their order; from 513 fields the
// last field takes the removed one's place (constant time for big hashes).
std::optional<ElemBytes> hash_remove(FieldMap& map, std::string_view field);
// The same as `hash_remove` of each name in turn (same fields left, in the
// same order), with the order-keeping removals done in one compaction.
void hash_remove_all(FieldMap& map, std::span<const std::string> names);

// Field deadlines (Unix ms) with a cached lower bound of the earliest one
// and a cached upper bound of the latest one.
//
// The word `earliest`: bits 1..63 hold B, at most every deadline in the table;
// bit 0 ("exact") says B equals the smallest deadline. A deadline d enters as
// min(d, 2^63 - 2); only d < 2^63 - 1 may set the exact bit. A field is due at
// `now` when its deadline is below now (equal to now is still live).
//
// The word `latest`, alike: bits 1..63 hold U, at least every deadline in the
// table (a deadline enters as min(d, 2^63 - 2), which lies past every clock
// reading), bit 0 says U equals the largest deadline. So whether every
// deadline is due is known without a walk while the bound is exact, as it
// stays while the largest deadline is not the one removed.
class Expiries {
 public:
  static constexpr uint64_t EMPTY_WORD = ~uint64_t{1};  // B = 2^63 - 1, not exact
  static constexpr uint64_t BOUND_MAX = (uint64_t{1} << 63) - 2;

  Expiries() = default;
  static Expiries with_capacity(std::size_t n);
  Expiries(Expiries&& o) noexcept;
  Expiries& operator=(Expiries&& o) noexcept;
  Expiries(const Expiries&) = delete;
  Expiries& operator=(const Expiries&) = delete;

  // Sets or replaces the field's deadline.
  void insert(std::string name, uint64_t deadline);
  // Drops the field's deadline; whether it had one.
  bool remove(std::string_view name);
  // Drops every deadline below now, appending the fields' names in table
  // order, and answers the earliest deadline left (none when the table is
  // empty); `earliest` becomes exact.
  std::optional<uint64_t> remove_due(uint64_t now, std::vector<std::string>& names);
  // As remove_due, stopping once `limit` deadlines were dropped, so that one
  // call's work is bounded however many fields fall due at once. `more` set:
  // the walk stopped at the limit, due fields may remain, `next` is none and
  // `earliest` stays a lower bound (no longer exact).
  struct DueSlice {
    bool more = false;
    std::optional<uint64_t> next;
  };
  DueSlice remove_due_up_to(uint64_t now, std::size_t limit, std::vector<std::string>& names);
  // Scans for the smallest deadline, makes `earliest` exact from it, and
  // answers whether it is below now. An empty table answers false untouched.
  bool look_for_due(uint64_t now) const;
  // The due test: whether some field is due at now, scanning only when the
  // bound is below now and not exact.
  bool any_due(uint64_t now) const;
  // Whether every deadline of a non-empty table is below now, scanning only
  // when the latest bound is at or past now and not exact.
  bool all_due(uint64_t now) const;
  std::optional<uint64_t> deadline_of(std::string_view name) const;

  std::size_t size() const noexcept { return deadlines_.size(); }
  bool empty() const noexcept { return deadlines_.empty(); }
  const absl::flat_hash_map<std::string, uint64_t, ElemHash, ElemEq>& deadlines() const noexcept {
    return deadlines_;
  }
  uint64_t earliest() const noexcept { return earliest_.load(std::memory_order_relaxed); }
  uint64_t latest() const noexcept { return latest_.load(std::memory_order_relaxed); }

  // Entries copied (names and deadlines), `earliest` copied unchanged.
  Expiries deep_clone() const;

 private:
  absl::flat_hash_map<std::string, uint64_t, ElemHash, ElemEq> deadlines_;
  mutable std::atomic<uint64_t> earliest_{EMPTY_WORD};
  mutable std::atomic<uint64_t> latest_{LATEST_EMPTY_WORD};

  static constexpr uint64_t LATEST_EMPTY_WORD = 1;  // U = 0, exact
  // `latest` after deadline `d` joined a table whose word was `word`.
  static uint64_t latest_with(uint64_t word, uint64_t d) noexcept;
  // `latest` after deadlines were dropped, `dropped_latest` telling whether
  // one of them stood at the bound: then it is only an upper bound.
  void latest_after_drop(bool dropped_latest) noexcept;
};

struct HashInner {
  FieldMap fields;
  Expiries expiries;

  // Fields held, due or not (deadlines are not consulted).
  std::size_t element_count() const noexcept { return fields.size(); }
  // Whether every field has a deadline below `now` (a hash without fields has
  // none): nothing of the hash is left for clients. Looks at each field only
  // when there are deadlines enough for all of them and the earliest is due.
  bool all_due(uint64_t now) const;

  // A new map holding the fields that are not due at now (names copied, values
  // shared), in order. The source is unchanged.
  FieldMap live_fields(uint64_t now) const;
  // Removes the field and its deadline; the removed value or nothing.
  std::optional<ElemBytes> evict_field(std::string_view name);
  HashInner deep_clone() const;
};

}  // namespace velmor::types
