// commands::strings::detail::edit_string: a write that changes part of a
// string value (SETRANGE, APPEND, SETBIT, BITFIELD, the HyperLogLog writes)
// for the cost of the bytes it writes, not of the value's size.
//
// Where the bytes go:
//   - in place, when the key alone holds its string and the string has room
//     for the new length (store::shard_map::ShardMap::sole_string; the rule
//     and its reasons are in types/shared_bytes.h);
//   - otherwise into a copy, made once, that then takes the key's place, so
//     the next writes find it alone and write it in place. A save, a
//     checkpoint, a replica's full sync or a backup that froze the old value,
//     a reader that borrowed it and another key sharing it after COPY keep
//     seeing the old bytes. A copy that must grow gets room to spare (half as
//     much again as the value had, or what the write needs if more, never past
//     the 512 MB string limit), so a string built by appends is copied a
//     logarithmic number of times: linear work in all.
// Readers see only the string's own bytes (length, GETRANGE, DUMP, the
// snapshot); used memory, eviction and MEMORY USAGE count the room too.
//
// Locks: the key's shard write lock is held for the plan, the bytes written
// and a copy of less than BIG_STRING bytes, never for a bigger copy: for that
// the writer pins the value (one more count, so nobody writes it in place and
// the same string is still the same bytes), lets the lock go, copies, takes the
// lock again and uses the copy only if the key still holds the pinned value;
// else it starts over. The pipeline's write-order lock keeps the key's other
// writers out meanwhile, the check catches the ones that do not take it
// (expiry, eviction). No other key waits for a copy. Readers under the shard's
// read lock never see a half-written value: the write lock keeps them out
// while the bytes change.
//
// Callers: the string, bitmap and HyperLogLog families, after their argument
// checks and lazy expiry, with the key's write-order lock held (pipeline).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "commands/strings/strings_internal.h"
#include "types/shared_bytes.h"

namespace velmor::commands::strings::detail {

struct Edited {
  Reply reply;
  bool written = false;  // the value was changed or created
};

namespace edit_internal {  // edit_string's steps; nothing else uses them

// The capacity of a new copy of a value that had `had` bytes of capacity, for
// a length of `len`: the old capacity when it is enough, else grown by half
// (bounded by the string limit), or `len` when that is more.
std::size_t room_for(std::size_t had, std::size_t len) noexcept;
// A new string of `len` bytes: the start of `from` (up to len), then zeros,
// with room for `capacity` bytes when that is more than len.
types::shared_bytes::SharedBytes copy_of(std::string_view from, std::size_t len, std::size_t capacity);
// Whether the key's value `v` is still what `pinned` was taken from (nothing
// when `absent`): the same shared string, or equal inline bytes.
bool still_holds(const std::optional<store::shard_map::ValueRef>& v, const types::shared_bytes::SharedBytes& pinned,
                 bool absent) noexcept;
// The capacity of the key's value (0 when absent).
std::size_t capacity_of(const std::optional<store::shard_map::ValueRef>& v) noexcept;
// Where a big value's copy begins, no lock held: the test failpoint
// "string-rewriting".
void copying_big_string();

}  // namespace edit_internal

// Edits `key`'s string value.
//   plan(std::optional<std::string_view> value) -> std::variant<Reply, std::size_t>
//     runs under the shard's write lock with the key's live string (nothing
//     when absent; another kind is answered WRONGTYPE before plan runs). A
//     reply ends the edit with nothing written; a length is the value's
//     length once written (an absent key is then created). Plan may run more
//     than once (after a copy made off the lock), each time on the same value,
//     and must start afresh each time.
//   write(char* bytes, std::size_t old_len, std::size_t len) -> Reply
//     runs right after the last plan in the same hold: `bytes` holds the
//     value plan saw, cut or lengthened with zero bytes to `len` (old_len is
//     its length before); write changes them and gives the reply. It must not
//     touch the store.
template <class Plan, class Write>
Edited edit_string(const CommandContext& ctx, std::string_view key, Plan&& plan, Write&& write) {
  using types::shared_bytes::SharedBytes;
  SharedBytes pinned;  // the value `copy` was made from, held so it stays as it was
  bool pinned_absent = false;
  SharedBytes copy;  // made off the lock, to take the key's place
  for (;;) {
    std::optional<store::shard_map::Taken> replaced;
    Edited out;
    {
      store::ShardWrite w = shard(ctx, key).write();
      store::shard_map::ShardMap& map = w.map();
      const std::optional<store::shard_map::ValueRef> v = map.get(key);
      if (v && !v->is_string()) return {err(WRONGTYPE), false};
      const std::optional<std::string_view> now =
          v ? std::optional<std::string_view>(v->as_str().view()) : std::nullopt;
      // A copy made off the lock serves only while the key holds what it was
      // made from; a stale one is dropped later, with the lock free.
      const bool copy_serves = copy && edit_internal::still_holds(v, pinned, pinned_absent);
      auto planned = plan(now);
      if (Reply* r = std::get_if<Reply>(&planned)) return {std::move(*r), false};
      const std::size_t len = std::get<std::size_t>(planned);
      const std::size_t old_len = now ? now->size() : 0;
      std::optional<SharedBytes::Sole> target;
      if (copy_serves) {
        target = copy.sole();
      } else if (len >= old_len) {
        target = map.sole_string(key);
      }
      if (target && len >= target->size() && len <= target->capacity()) {
        target->grow_to(len);
        out.reply = write(target->data(), old_len, len);
        out.written = true;
        if (copy_serves) replaced = map.insert(key, types::VelmorValue::from_string(std::move(copy)));
      } else if (!copy_serves && std::max(old_len, len) < BIG_STRING) {
        // Small enough to copy without letting other keys of the shard notice.
        SharedBytes fresh = edit_internal::copy_of(now.value_or(std::string_view()), len,
                                                   edit_internal::room_for(edit_internal::capacity_of(v), len));
        out.reply = write(fresh.sole()->data(), old_len, len);
        out.written = true;
        replaced = map.insert(key, types::VelmorValue::from_string(std::move(fresh)));
      } else {
        SharedBytes pin = v ? v->as_str().to_shared() : SharedBytes();
        const bool absent = !v;
        const std::size_t room = edit_internal::room_for(edit_internal::capacity_of(v), len);
        w.release();
        // Whatever the last round held goes now, with the lock free.
        copy = SharedBytes();
        pinned = std::move(pin);
        pinned_absent = absent;
        edit_internal::copying_big_string();
        copy = edit_internal::copy_of(pinned.view(), std::min(len, old_len), room);
        continue;
      }
    }
    // The pin goes before the replaced entry, so a save still holding that
    // entry has its string counted as left held, not as the keyspace's.
    pinned = SharedBytes();
    replaced.reset();
    return out;
  }
}

}  // namespace velmor::commands::strings::detail
