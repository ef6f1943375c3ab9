// The steps of edit_string that need no template (string_edit.h).
#include "commands/strings/string_edit.h"

#include <algorithm>
#include <cstring>

#include "persistence/failpoints/failpoints.h"

namespace velmor::commands::strings::detail::edit_internal {

using types::shared_bytes::SharedBytes;

std::size_t room_for(std::size_t had, std::size_t len) noexcept {
  if (len <= had) return had;
  // Half as much again: n appends cost O(n) copying in all, and the room left
  // unused is at most a third of the allocation.
  const std::size_t grown = std::min<std::size_t>(had + had / 2, MAX_STRING);
  return std::max(len, grown);
}

SharedBytes copy_of(std::string_view from, std::size_t len, std::size_t capacity) {
  const std::string_view kept = from.substr(0, std::min(from.size(), len));
  if (capacity > len && !SharedBytes::fits_slab(capacity)) {
    SharedBytes s = SharedBytes::with_room(kept, capacity);
    s.sole()->grow_to(len);
    return s;
  }
  return SharedBytes::make_filled(len, [&](char* out) {
    if (!kept.empty()) std::memcpy(out, kept.data(), kept.size());
    std::memset(out + kept.size(), 0, len - kept.size());
  });
}

bool still_holds(const std::optional<store::shard_map::ValueRef>& v, const SharedBytes& pinned, bool absent) noexcept {
  if (absent) return !v;
  if (!v || !v->is_string()) return false;
  // The pin keeps the string alive, so an equal address is the same string;
  // inline bytes have no identity, and are small enough to compare.
  if (v->is_inline()) return v->as_str().view() == pinned.view();
  return v->as_str().view().data() == pinned.data();
}

std::size_t capacity_of(const std::optional<store::shard_map::ValueRef>& v) noexcept {
  if (!v) return 0;
  if (v->is_inline()) return v->as_str().size();
  return SharedBytes::capacity_raw(v->value().handle_address());
}

void copying_big_string() { persistence::failpoints::failpoint("string-rewriting"); }

}  // namespace velmor::commands::strings::detail::edit_internal
