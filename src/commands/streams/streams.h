// commands::streams: the stream command family.
//
// `handle` answers the twenty stream commands (XADD, XLEN, XDEL, XACK, XREAD,
// XTRIM, XNACK, XINFO, XRANGE, XSETID, XGROUP, XCLAIM, XDELEX, XACKDEL,
// XCFGSET, XPENDING, XREVRANGE, XREADGROUP, XAUTOCLAIM, XIDMPRECORD) through
// `run` and then raises the stream keyspace event the reply calls for; every
// other name answers nothing.
//
// Files: streams.cpp (dispatch, events, XLEN, HELP and subcommand errors),
// add.cpp (XADD, XTRIM, XIDMPRECORD, XCFGSET), range.cpp (range bounds,
// entry replies, XRANGE, XREVRANGE, XREAD), delete.cpp (XDEL, XDELEX,
// XACKDEL, XSETID), group_read.cpp (XREADGROUP), claim.cpp (XACK, XPENDING,
// XCLAIM, XAUTOCLAIM, XNACK), group.cpp (XGROUP), info.cpp (XINFO).
//
// Values: types::StreamInner (kind 7) behind its shared object's lock. The
// shared routines that do not know keys or replies are commands::stream_extra.
//
// Propagation: XADD, XTRIM, XREADGROUP, XCLAIM and XAUTOCLAIM record the
// commands that replicas and the log receive instead of themselves
// (replication::script_feed): XADD with its generated ID written in and any
// "~" trimming made exact, XTRIM made exact, group reads and claims as one
// deterministic XCLAIM per delivered or claimed entry plus XGROUP
// CREATECONSUMER / XGROUP SETID / XACK where state changed otherwise. Every
// other stream write is propagated as received.
//
// Blocking reads: XREAD and XREADGROUP with BLOCK answer at once when there is
// data; with nothing to deliver they park in the connection's blocking slot
// (XREAD keeps the start IDs it resolved, so "$" still means "after what was
// last when the call began"), and run again when a write of one of their keys
// wakes them. Where nothing may wait (MULTI/EXEC, replication, log replay)
// and when the BLOCK time is over, they answer the null array.
//
// Concurrency: a command holds the key's shard lock (shared, or exclusive
// only to create a stream) and inside it the stream's own lock: shared for
// reads, exclusive for every change. Multi-key reads take one key at a time.
// Events are raised after the locks are released (XGROUP DELCONSUMER's under
// them); nothing waits while a lock is held.
//
// Hot path: XADD, XRANGE, XREADGROUP and XACK allocate the reply and, for
// XADD, the packed entry; XADD reads the clock once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command_context/context.h"
#include "commands/stream_extra/stream_extra.h"
#include "types/stream.h"

namespace velmor::commands::streams {

using types::StreamId;

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);
// The command's reply without its event; nothing for a name not ours.
MaybeReply run(CommandContext& ctx, std::string_view name);

// ---- Shared reply pieces ---------------------------------------------------

// The HELP reply of XGROUP/XINFO: the template line, `lines`, then HELP.
void help_reply(Reply& out, std::string_view container, std::span<const std::string_view> lines);
// "ERR unknown subcommand '<sub>'. Try <container> HELP."
void unknown_subcommand(Reply& out, std::string_view container, std::string_view subcommand);
// The bytes before the first NUL byte.
std::string_view c_str(std::string_view bytes) noexcept;

// [id, [field, value, ...]], the same bytes in both protocols.
Reply format_entry(StreamId id, const types::StreamEntry& entry);
// Appends the reply items of one stream of a multi-stream reply: RESP2 one
// [key, entries] pair, RESP3 the key and the entries (the caller wraps them in
// a map).
void stream_result_items(std::vector<Reply>& items, uint8_t protocol, std::string_view key,
                         const std::vector<Reply>& entries);
// Wraps items of stream_result_items: RESP2 array, RESP3 map.
Reply wrap_stream_items(uint8_t protocol, std::vector<Reply>& items);

// ---- Range bounds -----------------------------------------------------------

// "-" 0-0, "+" MAX-MAX, else an ID whose missing sequence is 0.
std::optional<StreamId> parse_range_id_lo(std::string_view text) noexcept;
// "-" 0-0, "+" MAX-MAX, else an ID whose missing sequence is the maximum.
std::optional<StreamId> parse_range_id_hi(std::string_view text) noexcept;
struct Interval {
  bool empty = false;
  StreamId start, end;  // inclusive
};
// Both bounds with their exclusive "(" forms; the error reply on failure.
std::variant<Interval, Reply> id_interval(std::string_view start, std::string_view end);

// ---- XADD and trimming ---------------------------------------------------------

struct XaddOptions {
  std::optional<uint64_t> maxlen;
  std::optional<StreamId> minid;
  bool approx = false;
  std::optional<int64_t> limit;
  enum class Idmp : uint8_t { None, Explicit, Auto } idmp = Idmp::None;
  std::string_view producer;
  std::string_view iid;
  bool idmp_repeated = false;
  bool nomkstream = false;
  stream_extra::TrimRefs policy = stream_extra::TrimRefs::KeepRef;
  std::size_t id_index = 2;
};
// Reads the options from args[2]; never fails (the caller judges the fields).
XaddOptions parse_xadd_options(std::span<const std::string_view> args);

struct TrimMode {
  bool approx = false;
  uint64_t limit = 0;  // 0: none
  uint64_t n = 100;    // entries per modelled node
};
// The LIMIT rules of "~" trimming, or the error reply.
std::variant<TrimMode, Reply> approx_of(bool approx, bool limit_given, int64_t limit);

// Appends, in key order, the items of the streams with entries after their
// start IDs: at most `count` per stream, within the caps over the whole call.
void read_streams(const CommandContext& ctx, std::vector<Reply>& items, std::span<const std::string_view> keys,
                  std::span<const StreamId> starts, uint64_t count, const stream_extra::ReadCaps& caps);

// Wakes the blocking XREAD calls registered on the key.
void notify_xread_waiters(const CommandContext& ctx, std::string_view key);

// The monotonic deadline (us) of a BLOCK of `block_ms` from `now_us`: nothing
// for 0 (no deadline), saturating at the largest time.
std::optional<int64_t> block_deadline_us(int64_t now_us, uint64_t block_ms) noexcept;

// ---- Groups -------------------------------------------------------------------

// Entries-read (integer or null) and lag (integer or null) of a group.
std::pair<Reply, Reply> read_and_lag(uint8_t protocol, const types::StreamInner& s, const types::ConsumerGroup& g);
// The groups ordered by name bytes.
std::vector<const types::ConsumerGroup*> groups_in_order(const types::StreamInner& s);
// (name, seen time) of every consumer, ordered by name bytes.
std::vector<std::pair<std::string_view, uint64_t>> consumers_in_order(const types::ConsumerGroup& g);

// Time in ms until the first pending entry of `group` in any of the keys has
// been idle for `min_idle` ms (at least 1), nothing when none is pending.
std::optional<uint64_t> next_claimable_in(const CommandContext& ctx, std::span<const std::string_view> keys,
                                          std::string_view group, uint64_t min_idle);

}  // namespace velmor::commands::streams
