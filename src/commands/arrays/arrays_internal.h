// commands::arrays internals shared by the family's files: argument readers,
// reply forms, the write and read courses every command follows, the range
// walk over present elements, and the per-file command entries.
//
// The courses. `write_array` deletes a key found past its deadline (with its
// "expired" announcement), takes the shard write lock, creates a missing key
// when asked, refuses another kind, runs the body under the array's write
// lock and removes an array the body left empty (no elements, cursor 0, no
// ring size) before the shard lock goes. `read_array` applies the read-path
// lazy expiry (which leaves keys alone during a client pause), then runs the
// body under the shard read lock and the array's read lock.
//
// A body runs under both locks: it must not take either again nor call
// anything that does.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/arrays/arrays.h"
#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "keyspace/expiry.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/array.h"
#include "types/value.h"

namespace velmor::commands::arrays::detail {

using resp::errors::NOT_INTEGER;
using resp::errors::SYNTAX;
using resp::errors::WRONGTYPE;
using types::ArrayInner;
using ArrayObject = types::SharedObject<ArrayInner>;

// Highest position; the cursor value 2^64-1 means exhausted.
inline constexpr uint64_t MAX_POS = std::numeric_limits<uint64_t>::max() - 1;
inline constexpr uint64_t EXHAUSTED = std::numeric_limits<uint64_t>::max();

inline constexpr std::string_view INVALID_INDEX = "ERR invalid array index";

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }

// "ERR wrong number of arguments for '<name lower-cased>' command".
Reply wrong_args(std::string_view name);

// A position (or, for ARSEEK, a cursor) argument: decimal digits with at most
// one leading "+", at most `max`. Else "ERR invalid array index".
helpers::Or<uint64_t> parse_index_up_to(std::string_view arg, uint64_t max);
// The indexes from argument 2 on (ARMGET, ARDEL), each at most MAX_POS.
helpers::Or<std::vector<uint64_t>> parse_positions(Argv argv);
// A signed count argument; else "ERR value is not an integer or out of range".
helpers::Or<int64_t> parse_count(std::string_view arg);

// An unsigned number: an integer reply up to 2^63-1, above that its digits as
// a bulk string (RESP2) or a big number (RESP3). Appended to `out`.
void write_unsigned(Reply& out, uint8_t protocol, uint64_t v);
inline Reply resp_unsigned(uint8_t protocol, uint64_t v) {
  Reply out;
  write_unsigned(out, protocol, v);
  return out;
}
// One missing element inside an array reply: "$-1" (RESP2) or "_" (RESP3).
inline std::string_view nil_element(uint8_t protocol) { return protocol >= 3 ? "_\r\n" : "$-1\r\n"; }
// "*" n CRLF.
void write_header(Reply& out, char type, uint64_t n);

// The value of a numeric element (AROP): valid UTF-8, Unicode white space
// trimmed, decimal text, finite; nothing for every other element.
std::optional<double> numeric_element(std::string_view bytes);

// The array's length: highest position + 1, or 0 without elements.
inline uint64_t length_of(const ArrayInner& a) {
  return a.elements.empty() ? 0 : a.elements.last_position() + 1;
}

// Whether an array is to leave the keyspace after a change.
inline bool removable(const ArrayInner& a) {
  return a.elements.empty() && a.next_insert_index == 0 && !a.ring_size.has_value();
}

inline store::ShardLock& shard(const CommandContext& ctx, std::string_view key) {
  return store::shard_for(ctx.services.store, ctx.db, key);
}

enum class Course : uint8_t { Done, Missing, WrongType };

// The write course (see the file comment). `body(ArrayInner&)` runs under the
// array's write lock. Missing: the key was absent (or deleted as expired) and
// `create` was false.
template <class Body>
Course write_array(const CommandContext& ctx, std::string_view key, bool create, Body&& body) {
  const store::Store& st = ctx.services.store;
  if (helpers::is_expired(st, ctx.db, key) && helpers::delete_key_if_expired(st, ctx.db, key) && !create)
    return Course::Missing;
  // Entries replaced or removed are released after the shard lock.
  std::optional<store::shard_map::Taken> replaced;
  std::optional<store::shard_map::Taken> removed;
  types::VelmorValue handle;
  {
    store::ShardWrite wr = shard(ctx, key).write();
    if (auto v = wr.map().get(key)) {
      if (v->kind() != types::Kind::Array) return Course::WrongType;
      handle = v->value();
    } else {
      if (!create) return Course::Missing;
      handle = types::VelmorValue::from_array(ArrayInner());
      replaced = wr.map().insert(key, handle);
    }
    ArrayObject& obj = handle.object<ArrayInner>();
    bool gone = false;
    {
      types::WriteGuard g(obj.lock);
      body(obj.value);
      gone = removable(std::as_const(obj.value));
    }
    if (gone) removed = wr.map().remove(key);
    wr.release();
  }
  return Course::Done;
}

// The read course. `body(const ArrayInner&)` runs under the array's read lock.
template <class Body>
Course read_array(const CommandContext& ctx, std::string_view key, Body&& body) {
  (void)helpers::lazy_expire_on_read(ctx.services.store, ctx.db, key);
  store::ShardRead r = shard(ctx, key).read();
  auto v = r.map().get(key);
  if (!v) return Course::Missing;
  if (v->kind() != types::Kind::Array) return Course::WrongType;
  ArrayObject& obj = v->value().object<ArrayInner>();
  types::ReadGuard g(obj.lock);
  const ArrayInner& a = std::as_const(obj.value);
  body(a);
  return Course::Done;
}

// The range walk over present elements of [first, last] (first <= last),
// ascending or (reverse) descending: one ordered seek, then one step per
// present element; absent positions cost nothing. Valid while the array's
// lock is held and the array unchanged; so are the element views it yields.
class SpanWalk {
 public:
  SpanWalk(const ArrayInner::Elements& e, uint64_t first, uint64_t last, bool reverse);
  // The next (position, element), or nothing at the end of the span.
  std::optional<std::pair<uint64_t, std::string_view>> next();

 private:
  using It = ArrayInner::Elements::const_iterator;
  It cur_, end_;  // ascending: [cur_, end_); descending: cur_ walks down to end_
  bool reverse_;
  bool done_ = false;
};
inline SpanWalk existing_in_span(const ArrayInner::Elements& e, uint64_t first, uint64_t last, bool reverse) {
  return SpanWalk(e, first, last, reverse);
}

// --- Commands, by file -------------------------------------------------------
// writes.cpp
Reply cmd_arset(CommandContext& ctx);
Reply cmd_armset(CommandContext& ctx);
Reply cmd_arinsert(CommandContext& ctx);
Reply cmd_arring(CommandContext& ctx);
Reply cmd_arnext(CommandContext& ctx);
Reply cmd_arseek(CommandContext& ctx);
Reply cmd_ardel(CommandContext& ctx);
Reply cmd_ardelrange(CommandContext& ctx);
// reads.cpp
Reply cmd_arget(CommandContext& ctx);
Reply cmd_armget(CommandContext& ctx);
Reply cmd_argetrange(CommandContext& ctx);
Reply cmd_arcount(CommandContext& ctx);
Reply cmd_arlen(CommandContext& ctx);
Reply cmd_arlastitems(CommandContext& ctx);
Reply cmd_arscan(CommandContext& ctx);
Reply cmd_arinfo(CommandContext& ctx);
// grep.cpp
Reply cmd_argrep(CommandContext& ctx);
// fold.cpp
Reply cmd_arop(CommandContext& ctx);

}  // namespace velmor::commands::arrays::detail
