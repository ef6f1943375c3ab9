// commands::streams internals shared by the family's files: the lookups every
// command repeats, reply pieces, effect recording and the per-file command
// entries. Not for other families: they use streams.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "commands/stream_extra/stream_extra.h"
#include "commands/streams/streams.h"
#include "events/keyspace_events.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/stream.h"
#include "types/value.h"

namespace velmor::commands::streams::detail {

using resp::errors::NOT_INTEGER;
using resp::errors::SYNTAX;
using resp::errors::WRONGTYPE;
using stream_extra::TrimRefs;
using types::ConsumerGroup;
using types::StreamEntry;
using types::StreamInner;
using StreamObject = types::SharedObject<types::StreamInner>;

inline constexpr uint32_t CLASS_STREAM = 0x400;
inline constexpr char BAD_ID[] = "ERR Invalid stream ID specified as stream command argument";
inline constexpr StreamId MAX_ID{UINT64_MAX, UINT64_MAX};
// Entries-read of a group that holds no count.
inline constexpr uint64_t READ_UNKNOWN = UINT64_MAX;

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }
// "ERR wrong number of arguments for '<name>' command".
inline Reply arity_error(std::string_view lower_name) {
  return err(resp::errors::wrong_arity(lower_name));
}

inline store::ShardLock& shard(const CommandContext& ctx, std::string_view key) {
  return store::shard_for(ctx.services.store, ctx.db, key);
}
inline void notify(const CommandContext& ctx, std::string_view event, std::string_view key) {
  events::notify(ctx.services.events.get(), ctx.db, CLASS_STREAM, event, key);
}
inline bool utf8(std::string_view s) noexcept { return helpers::parse_utf8(s).has_value(); }
// An explicit ID argument (valid UTF-8 and ms or ms-seq).
inline std::optional<StreamId> id_arg(std::string_view s) noexcept {
  if (!utf8(s)) return std::nullopt;
  return StreamId::parse(s);
}

// What a lookup under a held shard lock found.
struct Found {
  enum class What : uint8_t { Absent, Stream, Other } what;
  StreamObject* stream = nullptr;  // Stream only; valid while the shard lock is held
};
inline Found find_stream(const store::shard_map::ShardMap& map, std::string_view key) {
  auto v = map.get(key);
  if (!v) return {Found::What::Absent};
  if (v->kind() != types::Kind::Stream) return {Found::What::Other};
  return {Found::What::Stream, &v->value().object<StreamInner>()};
}

enum class Lookup : uint8_t { Ok, Absent, WrongType };

// Runs `body(const StreamInner&)` under the shard's and the stream's shared
// locks.
template <class Body>
Lookup with_stream_read(const CommandContext& ctx, std::string_view key, Body&& body) {
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_stream(r.map(), key);
  if (f.what == Found::What::Absent) return Lookup::Absent;
  if (f.what == Found::What::Other) return Lookup::WrongType;
  types::ReadGuard g(f.stream->lock);
  body(std::as_const(f.stream->value));
  return Lookup::Ok;
}

// Runs `body(StreamInner&)` under the shard's shared lock and the stream's
// exclusive lock; with `create` a missing key first gets an empty stream
// (under the shard's exclusive lock, held for the body then).
template <class Body>
Lookup with_stream_write(const CommandContext& ctx, std::string_view key, bool create, Body&& body) {
  {
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_stream(r.map(), key);
    if (f.what == Found::What::Other) return Lookup::WrongType;
    if (f.what == Found::What::Stream) {
      types::WriteGuard g(f.stream->lock);
      body(f.stream->value);
      return Lookup::Ok;
    }
    if (!create) return Lookup::Absent;
  }
  // Released after the shard lock: an expired entry the new stream replaced.
  std::optional<store::shard_map::Taken> replaced;
  store::ShardWrite w = shard(ctx, key).write();
  Found f = find_stream(w.map(), key);
  if (f.what == Found::What::Other) return Lookup::WrongType;
  if (f.what == Found::What::Absent) {
    replaced = w.map().insert(key, types::VelmorValue::new_stream());
    f = find_stream(w.map(), key);
  }
  {
    types::WriteGuard g(f.stream->lock);
    body(f.stream->value);
  }
  w.release();
  return Lookup::Ok;
}

// ---- Reply pieces -------------------------------------------------------------

inline void write_header(Reply& out, char type, std::size_t n) {
  out += type;
  resp::write::push_decimal(out, n);
  out += "\r\n";
}
inline void write_id(Reply& out, StreamId id) {
  char buf[StreamId::MAX_TEXT];
  resp::write::write_bulk(out, std::string_view(buf, id.write(buf)));
}
inline void write_null(Reply& out, uint8_t protocol) { out += protocol >= 3 ? "_\r\n" : "$-1\r\n"; }
// A record of `pairs` name/value pairs: a RESP3 map, a flat RESP2 array.
inline void write_record_header(Reply& out, uint8_t protocol, std::size_t pairs) {
  if (protocol >= 3) write_header(out, '%', pairs);
  else write_header(out, '*', pairs * 2);
}
inline void write_name(Reply& out, std::string_view name) { resp::write::write_bulk(out, name); }
inline void write_int(Reply& out, int64_t v) { resp::write::write_integer(out, v); }
// A u64 as a signed 64-bit integer reply.
inline void write_u64(Reply& out, uint64_t v) { resp::write::write_integer(out, static_cast<int64_t>(v)); }

// ---- Effects -------------------------------------------------------------------

// Records one command for replicas and the log and sets the change mark.
void record_effect(std::span<const std::string> words);
void record_effect(std::initializer_list<std::string_view> words);

// ---- Small shared steps --------------------------------------------------------

// The wall clock in unix ms (the command's own reading).
uint64_t now_ms() noexcept;
// The next ID after `id`; nothing after MAX-MAX.
std::optional<StreamId> next_id(StreamId id) noexcept;
// Updates a group's entries-read for the delivery of `id` (before the group's
// last-delivered ID moves to it).
void advance_entries_read(const StreamInner& s, ConsumerGroup& g, StreamId id) noexcept;
// "NOGROUP No such key '<key>' or consumer group '<group>'" (claims, XNACK).
Reply nogroup_key_or_group(std::string_view key, std::string_view group);
// The delivery count after one more delivery (never wraps).
inline uint64_t bumped(uint64_t count) noexcept { return count == UINT64_MAX ? count : count + 1; }

// ---- Commands, by file -----------------------------------------------------------
// add.cpp
Reply cmd_xadd(CommandContext& ctx);
Reply cmd_xtrim(CommandContext& ctx);
Reply cmd_xidmprecord(CommandContext& ctx);
Reply cmd_xcfgset(CommandContext& ctx);
// range.cpp
Reply cmd_xrange(CommandContext& ctx, bool rev);
Reply cmd_xread(CommandContext& ctx);
// delete.cpp
Reply cmd_xdel(CommandContext& ctx);
Reply cmd_xdelex(CommandContext& ctx);
Reply cmd_xackdel(CommandContext& ctx);
Reply cmd_xsetid(CommandContext& ctx);
// group_read.cpp
Reply cmd_xreadgroup(CommandContext& ctx);
// claim.cpp
Reply cmd_xack(CommandContext& ctx);
Reply cmd_xpending(CommandContext& ctx);
Reply cmd_xclaim(CommandContext& ctx);
Reply cmd_xautoclaim(CommandContext& ctx);
Reply cmd_xnack(CommandContext& ctx);
// group.cpp
Reply cmd_xgroup(CommandContext& ctx);
// info.cpp
Reply cmd_xinfo(CommandContext& ctx);

}  // namespace velmor::commands::streams::detail
