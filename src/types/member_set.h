// member_set: the representation of a set value (kind 4): a hash table of
// members, each a shared element string.
//
// Members live in a dense vector; a hash index maps member bytes to their
// position. Removal moves the last member into the freed place, so the vector
// stays dense and a random member is one index away. Iteration follows the
// vector, which is why a deep copy (which copies the vector slot for slot)
// iterates in the same order as its source.
//
// Callers: the set commands under the value's lock (shared to read, exclusive to
// change); types::deep_clone and types::is_empty_collection under the shared
// lock. Not thread-safe by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "types/elem_bytes.h"

namespace velmor::types::member_set {

class MemberSet {
 public:
  MemberSet() = default;
  MemberSet(MemberSet&&) noexcept = default;
  MemberSet& operator=(MemberSet&&) noexcept = default;
  // Copies are explicit (deep_clone): an accidental copy of a large set is costly.
  MemberSet(const MemberSet&) = delete;
  MemberSet& operator=(const MemberSet&) = delete;

  std::size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  std::size_t element_count() const noexcept { return members_.size(); }
  bool contains(std::string_view m) const { return index_.contains(m); }
  // Adds the member; false (and nothing changes) when it was already there.
  bool insert(types::ElemBytes m);
  bool insert(std::string_view m) { return contains(m) ? false : insert(types::ElemBytes(m)); }
  // Removes the member and returns its handle; nothing when absent.
  std::optional<types::ElemBytes> remove(std::string_view m);
  // REQUIRES: i < size().
  const types::ElemBytes& at(std::size_t i) const noexcept { return members_[i]; }
  auto begin() const noexcept { return members_.begin(); }
  auto end() const noexcept { return members_.end(); }
  void reserve(std::size_t n);
  void clear() noexcept;

  // The member table copied slot for slot: same order, each member handle one
  // more reference (member bytes shared).
  MemberSet deep_clone() const;

 private:
  std::vector<types::ElemBytes> members_;
  // Views into the members' own allocations, which do not move while the
  // member is in the set.
  absl::flat_hash_map<std::string_view, uint32_t> index_;
};

}  // namespace velmor::types::member_set
