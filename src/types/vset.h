// vset: the representation of a vector set (kind 5): named elements, each a
// vector of `dimension` floats with optional JSON attributes kept as text.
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

#include "absl/container/flat_hash_map.h"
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

struct VSetEntry {
  std::vector<float> vector;  // `dimension` floats
  AttrText attributes;        // the element's JSON attributes as text, if any
};

// Element names hash with a seed of their set's own, so the iteration order
// differs from set to set; lookups take the name's bytes without a copy.
struct VSetNameHash {
  using is_transparent = void;
  uint64_t seed = 0;
  std::size_t operator()(std::string_view name) const noexcept {
    return absl::Hash<std::pair<uint64_t, std::string_view>>{}({seed, name});
  }
  std::size_t operator()(const types::key_bytes::KeyBytes& k) const noexcept { return (*this)(k.view()); }
};
struct VSetNameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const types::key_bytes::KeyBytes& a, std::string_view b) const noexcept { return a.view() == b; }
  bool operator()(std::string_view a, const types::key_bytes::KeyBytes& b) const noexcept { return a == b.view(); }
  bool operator()(const types::key_bytes::KeyBytes& a, const types::key_bytes::KeyBytes& b) const noexcept {
    return a.view() == b.view();
  }
};

// A fresh seed for a new set's name hasher.
uint64_t new_vset_seed() noexcept;

struct VectorSetInner {
  using Elements = absl::flat_hash_map<types::key_bytes::KeyBytes, VSetEntry, VSetNameHash, VSetNameEq>;
  Elements elements;
  std::size_t dimension = 0;
  types::DistanceMetric metric = types::DistanceMetric::L2;

  // An empty set whose elements will all have `dim` floats, compared by `m`,
  // with a freshly seeded name hasher.
  static VectorSetInner with_metric(std::size_t dim, types::DistanceMetric m) {
    VectorSetInner v;
    v.elements = Elements(0, VSetNameHash{new_vset_seed()});
    v.dimension = dim;
    v.metric = m;
    return v;
  }
  std::size_t size() const noexcept { return elements.size(); }
  bool empty() const noexcept { return elements.empty(); }
  std::size_t element_count() const noexcept { return elements.size(); }
  // Names, vectors and attribute texts copied; dimension and metric copied.
  VectorSetInner deep_clone() const { return VectorSetInner(*this); }
};

}  // namespace velmor::types
