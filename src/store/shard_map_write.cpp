// The shard map's string writes: the rebuilding forms, the writes that rewrite
// a small inline entry where it lies, and the in-place-only APPEND/SETRANGE.
//
// An entry is rewritten in place only when no one else can see it (reference
// count 1: no snapshot or migration holds it) and it stays in its slab size
// class, so the object it occupies, the memory it accounts for, its slot and
// its deadline-list cell all stay as they are.
#include <algorithm>
#include <cstring>

#include "store/shard_map.h"
#include "store/shard_map_table.h"

namespace velmor::store::shard_map {

using namespace table;

std::optional<Taken> ShardMap::insert_str(std::string_view key, std::string_view value) {
  struct Ctx {
    std::string_view key, value;
  } ctx{key, value};
  return store_with(
      key,
      [](void* c, const Entry* live) {
        auto* x = static_cast<Ctx*>(c);
        return Entry::string(x->key, x->value, live ? live->deadline_opt() : std::nullopt);
      },
      &ctx);
}

std::optional<Taken> ShardMap::insert_str_owned(std::string&& key, std::string_view value) {
  std::string owned(std::move(key));
  return insert_str(std::string_view(owned), value);
}

std::optional<Taken> ShardMap::insert_str_expiring(std::string_view key, std::string_view value,
                                                   std::optional<uint64_t> deadline) {
  struct Ctx {
    std::string_view key, value;
    std::optional<uint64_t> deadline;
  } ctx{key, value, deadline};
  return store_with(
      key,
      [](void* c, const Entry*) {
        auto* x = static_cast<Ctx*>(c);
        return Entry::string(x->key, x->value, x->deadline);
      },
      &ctx);
}

Written ShardMap::set_str(std::string_view key, std::string_view value) {
  return set_str_impl(key, value, std::nullopt);
}

Written ShardMap::set_str_expiring(std::string_view key, std::string_view value,
                                   std::optional<uint64_t> deadline) {
  return set_str_impl(key, value, std::optional<std::optional<uint64_t>>(deadline));
}

Written ShardMap::set_str_impl(std::string_view key, std::string_view value,
                               std::optional<std::optional<uint64_t>> given) {
  reserve_one();
  uint64_t h = key_hash(key);
  Found f = find_or_free(key, h);
  std::optional<uint64_t> fresh_deadline = given ? *given : std::nullopt;
  if (!f.present) {
    Entry* e = Entry::string(key, value, fresh_deadline);
    stamp(e, h);
    occupy(f.index, e, h);
    if (e->has_deadline()) ttl.push(e);
    return {Written::Kind::Created, std::nullopt};
  }
  Entry* old = slots()[f.index].entry();
  if (expired(old)) {
    written_over_expired(expired_on_write, key);
    Entry* e = Entry::string(key, value, fresh_deadline);
    stamp(e, h);
    return {Written::Kind::Replaced, replace_at(f.index, e, h)};
  }
  bool has_d = old->has_deadline();
  bool layout_kept = !given || given->has_value() == has_d;
  if (old->is_inline() && layout_kept && old->refs() == 1 &&
      entry::same_class(old->size(), entry::inline_size(key.size(), value.size(), has_d))) {
    // The value may come from this very entry (a read before the write).
    std::memmove(old->inline_data(), value.data(), value.size());
    old->set_inline_len(static_cast<uint16_t>(value.size()));
    if (given && has_d) {
      uint64_t d = **given;
      ttl.adjust_sum(old->deadline(), d);
      old->set_deadline(d);
      ttl.relist(old);
    }
    stamp(old, h);
    return {Written::Kind::InPlace, std::nullopt};
  }
  Entry* e = Entry::string(key, value, given ? *given : old->deadline_opt());
  e->set_stamp(old->stamp());
  stamp(e, h);
  return {Written::Kind::Replaced, replace_at(f.index, e, h)};
}

InPlace ShardMap::in_place(std::string_view key, uint64_t offset, std::string_view bytes, bool append) {
  uint64_t h = key_hash(key);
  std::size_t i = find(key, h);
  if (i == NPOS) return {false, 0};
  Entry* e = slots()[i].entry();
  if (expired(e) || !e->is_inline() || e->refs() != 1) return {false, 0};
  uint64_t old_len = e->inline_len();
  uint64_t new_len = append ? old_len + bytes.size() : std::max<uint64_t>(old_len, offset + bytes.size());
  // Only results within the slab size class qualify, so within 4096 bytes.
  if (new_len > entry::SLAB_MAX ||
      !entry::same_class(e->size(), entry::inline_size(key.size(), new_len, e->has_deadline())))
    return {false, 0};
  char* data = e->inline_data();
  uint64_t at = append ? old_len : offset;
  if (at > old_len) std::memset(data + old_len, 0, at - old_len);
  if (!bytes.empty()) std::memmove(data + at, bytes.data(), bytes.size());
  e->set_inline_len(static_cast<uint16_t>(new_len));
  stamp(e, h);
  return {true, new_len};
}

std::optional<types::shared_bytes::SharedBytes::Sole> ShardMap::sole_string(std::string_view key) {
  const std::size_t i = find_live(key, key_hash(key));
  if (i == NPOS) return std::nullopt;
  Entry* e = slots()[i].entry();
  // The entry's count first: a snapshot or migration reads the string through
  // the entry without holding the string itself.
  if (!e->boxed_string() || e->refs() != 1) return std::nullopt;
  return types::shared_bytes::SharedBytes::sole_raw(const_cast<void*>(e->boxed().handle_address()));
}

InPlace ShardMap::append_in_place(std::string_view key, std::string_view bytes) {
  return in_place(key, 0, bytes, true);
}

InPlace ShardMap::set_range_in_place(std::string_view key, uint64_t offset, std::string_view bytes) {
  return in_place(key, offset, bytes, false);
}

}  // namespace velmor::store::shard_map
