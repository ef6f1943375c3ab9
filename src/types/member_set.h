// member_set: the representation of a set value (kind 4): distinct members,
// each a shared element string.
//
// Members live in a dense vector; a hash index of 32-bit positions into that
// vector finds a member by its bytes. The index hashes and compares through
// the vector, so it costs 4 bytes a slot instead of a copy of the member's
// view. Removal moves the last member into the freed place, so the vector
// stays dense: a uniformly random member is one index away, and sampling needs
// no probing. Iteration follows the vector ("table order"), which is why a
// deep copy (which copies the vector slot for slot) iterates in the same order
// as its source.
//
// Memory follows the size: a removal that leaves the index less than one
// eighth full (above 64 slots) rebuilds it, and the vector, at the smaller
// size; the last removal gives all storage back.
//
// Callers: the set commands under the value's lock (shared to read, exclusive to
// change); types::deep_clone and types::is_empty_collection under the shared
// lock; the snapshot and dump loaders on private sets. Not thread-safe by
// itself. The random operations take the caller's generator (thread_rng() for
// the calling thread's own), so concurrent readers never share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "types/elem_bytes.h"

namespace velmor::types::member_set {

using Rng = std::mt19937_64;
// The calling thread's own generator, seeded once from the system's source.
Rng& thread_rng();
// A uniform draw in [0, n) without modulo bias. REQUIRES: n > 0.
std::size_t uniform_below(Rng& rng, std::size_t n);

class MemberSet {
 public:
  using Members = std::vector<types::ElemBytes>;

  // An empty set without index storage.
  MemberSet();
  // An empty set whose first `n` insertions do not grow it.
  static MemberSet with_capacity(std::size_t n);
  MemberSet(MemberSet&&) noexcept = default;
  MemberSet& operator=(MemberSet&&) noexcept = default;
  // Copies are explicit (deep_clone): an accidental copy of a large set is costly.
  MemberSet(const MemberSet&) = delete;
  MemberSet& operator=(const MemberSet&) = delete;

  std::size_t size() const noexcept { return members_->size(); }
  bool empty() const noexcept { return members_->empty(); }
  std::size_t element_count() const noexcept { return size(); }
  bool contains(std::string_view m) const { return index_.find(m) != index_.end(); }
  // The stored member equal to `m`, or null.
  const types::ElemBytes* get(std::string_view m) const;
  // Adds the member; false (the handle is dropped, nothing changes) when an
  // equal member is already there.
  bool insert(types::ElemBytes m);
  // Adds a copy of the bytes; the copy is made only when the member is new,
  // so adding a present member allocates nothing.
  bool insert_bytes(std::string_view m);
  bool insert(std::string_view m) { return insert_bytes(m); }
  // Removes the member and returns its handle; nothing when absent. May shrink.
  std::optional<types::ElemBytes> remove(std::string_view m);
  // REQUIRES: i < size().
  const types::ElemBytes& at(std::size_t i) const noexcept { return (*members_)[i]; }
  auto begin() const noexcept { return members_->cbegin(); }
  auto end() const noexcept { return members_->cend(); }
  void reserve(std::size_t n);
  void clear() noexcept;
  // Rebuilds a large index that is less than one eighth full at the smaller
  // size (and trims the vector); an empty set gives all storage back.
  void shrink_if_sparse();

  // Keeps only the members `keep` accepts (called once per member, in table
  // order as it stands when the walk reaches it), then shrink_if_sparse.
  template <class Keep>
  void retain_if(Keep&& keep) {
    std::size_t i = 0;
    while (i < size()) {
      if (keep((*members_)[i])) ++i;
      else (void)remove_at(i);
    }
    shrink_if_sparse();
  }
  // The members in table order, leaving the set empty.
  Members take_members() &&;

  // --- Random choices (uniform over the members) --------------------------
  // Position of a random member. REQUIRES: !empty().
  std::size_t random_index(Rng& rng) const { return uniform_below(rng, size()); }
  // A random member, or null when empty.
  const types::ElemBytes* random(Rng& rng) const;
  // min(count, size()) distinct members (new handles): every member in table
  // order when count >= size(); otherwise a uniform choice of that many, in
  // order of choice (count <= size / 3) or reservoir slot order.
  Members random_distinct(uint64_t count, Rng& rng) const;
  // Removes a random member and hands it over; nothing when empty. May shrink.
  std::optional<types::ElemBytes> pop_random(Rng& rng);

  // The member table copied slot for slot: same order, each member handle one
  // more reference (member bytes shared).
  MemberSet deep_clone() const;

  // Bytes of the set's own storage (vector and index), without the members'
  // allocations. For benchmarks and diagnostics.
  std::size_t table_bytes() const noexcept;
  std::size_t index_capacity() const noexcept { return index_.capacity(); }

 private:
  // The index's hash and equality read the members through a pointer to the
  // vector, which sits on the heap so that moving the set keeps it in place.
  struct Hash {
    using is_transparent = void;
    const Members* m;
    std::size_t operator()(uint32_t i) const noexcept { return types::ElemHash{}((*m)[i].view()); }
    std::size_t operator()(std::string_view s) const noexcept { return types::ElemHash{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    const Members* m;
    // Two positions hold equal members only when they are the same position.
    bool operator()(uint32_t a, uint32_t b) const noexcept { return a == b; }
    bool operator()(uint32_t a, std::string_view b) const noexcept { return (*m)[a].view() == b; }
    bool operator()(std::string_view a, uint32_t b) const noexcept { return a == (*m)[b].view(); }
  };
  using Index = absl::flat_hash_set<uint32_t, Hash, Eq>;

  explicit MemberSet(std::unique_ptr<Members> members);
  static Index empty_index(const Members* m, std::size_t capacity);
  // Appends a member known to be absent.
  void append(types::ElemBytes m);
  // Removes the member at position i (the last one moves into its place).
  types::ElemBytes remove_at(std::size_t i);

  std::unique_ptr<Members> members_;
  Index index_;
};

}  // namespace velmor::types::member_set
