// vset: the representation of a vector set (kind 5): named elements, each a
// vector of `dimension()` floats with optional JSON attributes kept as text.
//
// Callers: the vector-set commands, the snapshot and RDB readers, under the
// value's lock (exclusive for changes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <algorithm>
#include <memory>
#include <span>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "types/key_bytes.h"
#include "types/distance_metric.h"

namespace velmor::types {

// An optional text kept in one exact-size allocation ([u32 length][bytes]),
// so an element's slot carries 8 bytes for it rather than a whole string. An
// empty text is present (a zero-length allocation), distinct from none.
class AttrText {
 public:
  AttrText() noexcept = default;
  explicit AttrText(std::string_view s) { assign(s); }
  AttrText(const std::string& s) { assign(s); }  // NOLINT: implicit, as a std::optional<std::string> would be
  AttrText(const std::optional<std::string>& s) {  // NOLINT: implicit, as above
    if (s) assign(*s);
  }
  AttrText(const AttrText& o) {
    if (o) assign(*o);
  }
  AttrText(AttrText&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  AttrText& operator=(const AttrText& o) {
    if (this != &o) {
      if (o) assign(*o);
      else reset();
    }
    return *this;
  }
  AttrText& operator=(AttrText&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  AttrText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  AttrText& operator=(const std::string& s) {
    assign(s);
    return *this;
  }
  ~AttrText() { reset(); }

  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool has_value() const noexcept { return p_ != nullptr; }
  // The text. REQUIRES: has_value().
  std::string_view operator*() const noexcept {
    uint32_t n;
    std::memcpy(&n, p_, sizeof n);
    return {p_ + sizeof n, n};
  }
  void reset() noexcept {
    delete[] p_;
    p_ = nullptr;
  }

 private:
  void assign(std::string_view s);
  char* p_ = nullptr;
};

// Element names hash with a seed of their set's own, so no two sets lay out
// their name index alike and no fixed list of names collides in every set.
struct VSetNameHash {
  uint64_t seed = 0;
  std::size_t operator()(std::string_view name) const noexcept {
    return absl::Hash<std::pair<uint64_t, std::string_view>>{}({seed, name});
  }
};

// A fresh seed for a new set's name hasher.
uint64_t new_vset_seed() noexcept;

// A vector set: every element has a row, numbered 0..size()-1 in no
// meaningful order (a removal moves the last row into the hole). A row holds
// the element's `dimension()` floats, its name and its attribute text.
//
// Layout. The vectors lie back to back in chunks of rows_per_chunk() rows
// (as many as 64 KiB of floats hold, at least two), so a scan reads long runs
// of contiguous memory, a growing set never moves more than its first chunk,
// and a full chunk wastes less than a row; only the last chunk is partly
// filled, and the first one grows by doubling until full.
// Names and attribute texts sit in a parallel array of the same chunking.
// The name index is a hash set of row numbers (4 bytes and a control byte a
// slot) hashing the row's name, so the name is stored once.
//
// Row numbers and the spans, views and references handed out stay valid
// until the next change of the set.
struct VectorSetInner {
  using Row = uint32_t;

  // An empty set of dimension 0 compared by L2 (a value about to be filled).
  VectorSetInner() : VectorSetInner(0, DistanceMetric::L2, 0) {}
  // An empty set whose elements will all have `dim` floats, compared by `m`,
  // with a freshly seeded name hasher.
  static VectorSetInner with_metric(std::size_t dim, DistanceMetric m) {
    return VectorSetInner(dim, m, new_vset_seed());
  }
  // A set moved from may only be destroyed or assigned to.
  VectorSetInner(VectorSetInner&&) noexcept = default;
  VectorSetInner& operator=(VectorSetInner&&) noexcept = default;
  ~VectorSetInner() = default;

  // Names, vectors and attribute texts copied; dimension and metric copied.
  VectorSetInner deep_clone() const { return VectorSetInner(*this); }

  std::size_t dimension() const noexcept { return rows_->dim; }
  DistanceMetric metric = DistanceMetric::L2;

  std::size_t size() const noexcept { return rows_->count; }
  bool empty() const noexcept { return rows_->count == 0; }
  std::size_t element_count() const noexcept { return rows_->count; }

  // The row of the element named `name`, if there is one.
  std::optional<Row> find(std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return *it;
  }
  bool contains(std::string_view name) const { return index_.contains(name); }
  // Starts bringing in what a find or put of `name` reads first (the row
  // table's head, the name index's slots for the name) and returns at once.
  void prefetch(std::string_view name) const noexcept {
    __builtin_prefetch(rows_.get());
    index_.prefetch(name);
  }

  // Stores the element: a new row, or the existing element's vector and
  // attribute text replaced. True when the element is new.
  // REQUIRES: vector.size() == dimension().
  bool put(std::string_view name, std::span<const float> vector, AttrText attributes);
  // Removes the element; false when there was none. The last row takes the
  // removed one's number.
  bool erase(std::string_view name);

  std::string_view name(Row r) const noexcept { return rows_->meta(r).name.view(); }
  std::span<const float> vector(Row r) const noexcept { return {rows_->vector(r), rows_->dim}; }
  const AttrText& attributes(Row r) const noexcept { return rows_->meta(r).attributes; }
  AttrText& attributes(Row r) noexcept { return rows_->meta(r).attributes; }

  // Calls `f(first row, row count, vectors)` for every run of rows whose
  // vectors are contiguous (row first + i at vectors + i x dimension()), in
  // row order.
  template <class F>
  void for_each_run(F&& f) const {
    Row first = 0;
    for (const Chunk& c : rows_->chunks) {
      const Row n = std::min<Row>(c.capacity, rows_->count - first);
      f(first, n, static_cast<const float*>(c.vectors.get()));
      first += n;
    }
  }

  // The rows ordered by name, bytewise (encodings are written in this order).
  std::vector<Row> rows_by_name() const;

  // Full chunks hold this many rows.
  Row rows_per_chunk() const noexcept { return rows_->per_chunk; }

 private:
  struct Meta {
    key_bytes::KeyBytes name;
    AttrText attributes;
  };
  // `capacity` rows of floats; the names and texts of the rows in use (their
  // vector reserved to exactly `capacity`).
  struct Chunk {
    std::unique_ptr<float[]> vectors;
    std::vector<Meta> meta;
    Row capacity = 0;
  };
  // The rows themselves, behind a pointer so that the index's hasher, which
  // reads names through it, survives moves of the set.
  struct Rows {
    std::size_t dim = 0;
    Row per_chunk = 2;     // rows of a full chunk
    uint64_t divider = 0;  // 2^64 / per_chunk rounded up, for chunk_of
    Row count = 0;
    std::vector<Chunk> chunks;
    // r / per_chunk, exactly for every 32-bit r, by one multiplication.
    std::size_t chunk_of(Row r) const noexcept {
      return static_cast<std::size_t>((static_cast<unsigned __int128>(divider) * r) >> 64);
    }
    Row offset_in(Row r, std::size_t chunk) const noexcept { return r - static_cast<Row>(chunk) * per_chunk; }
    const Meta& meta(Row r) const noexcept {
      const std::size_t c = chunk_of(r);
      return chunks[c].meta[offset_in(r, c)];
    }
    Meta& meta(Row r) noexcept {
      const std::size_t c = chunk_of(r);
      return chunks[c].meta[offset_in(r, c)];
    }
    float* vector(Row r) const noexcept {
      const std::size_t c = chunk_of(r);
      return chunks[c].vectors.get() + static_cast<std::size_t>(offset_in(r, c)) * dim;
    }
  };
  struct RowHash {
    using is_transparent = void;
    const Rows* rows = nullptr;
    VSetNameHash names;
    std::size_t operator()(std::string_view name) const noexcept { return names(name); }
    std::size_t operator()(Row r) const noexcept { return names(rows->meta(r).name.view()); }
  };
  struct RowEq {
    using is_transparent = void;
    const Rows* rows = nullptr;
    // Two rows are one element only when they are the same row: a name is
    // never stored twice.
    bool operator()(Row a, Row b) const noexcept { return a == b; }
    bool operator()(Row a, std::string_view b) const noexcept { return rows->meta(a).name.view() == b; }
    bool operator()(std::string_view a, Row b) const noexcept { return a == rows->meta(b).name.view(); }
  };
  using Index = absl::flat_hash_set<Row, RowHash, RowEq>;

  VectorSetInner(std::size_t dim, DistanceMetric m, uint64_t seed);
  VectorSetInner(const VectorSetInner& o);
  VectorSetInner& operator=(const VectorSetInner&) = delete;
  // Room for one more row at the end.
  void grow();

  std::unique_ptr<Rows> rows_;
  Index index_;
};

}  // namespace velmor::types
