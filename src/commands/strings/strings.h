// commands::strings: the string command family.
//
// `handle` answers GET, SET, SETNX, SETEX, PSETEX, GETSET, GETEX, GETDEL,
// EXISTS, MGET, MSET, MSETNX, MSETEX, APPEND, STRLEN, GETRANGE, SUBSTR,
// SETRANGE, LCS, DELEX, DIGEST, INCR, DECR, INCRBY, DECRBY, INCRBYFLOAT and
// INCREX; every other name answers nothing, so the pipeline offers it to the
// next family. EXPIRE is left to the generic family until its shared
// `apply_expire` exists.
//
// Callers: the command pipeline (pipeline/dispatch.cpp) after its own checks
// (arity, routing, access, memory, command gate, write-order stripes); the JSON
// family's multi-key set uses WriteShards; other modules use value_digest.
//
// Concurrency contract: every single-key command holds exactly one shard lock
// at a time (shared for reads, exclusive for writes, with the read of the old
// value and the write under one exclusive hold). MGET/MSET/MSETNX hold all the
// shards of their keys for the whole command through ReadShards/WriteShards;
// these take their shards in ascending index order, so they cannot deadlock
// with each other or with single-shard commands. APPEND and SETRANGE change
// part of a value through string_edit.h: in place where the key alone holds
// it, and a big value's copy off the lock. Keyspace events are raised
// after the locks are released. Replies are built while the lock is held when
// they borrow stored bytes; otherwise the bytes are shared out first.
//
// Hot path: GET and SET run here for most traffic; they allocate only the
// reply (and the stored entry for SET).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_context/context.h"
#include "numbers/numbers.h"
#include "store/store.h"

namespace velmor::commands::strings {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

// INCREX, whole: argument count, options, bounds, expiry and the write.
Reply cmd_increx(CommandContext& ctx);

// INCREX's text: numbers::format_float_text without trailing zeros/point and never "-0".
std::string format_increx_float(double v);

// --- Digests -------------------------------------------------------------

// XXH3-64 (seed 0) of the bytes as 16 lower-case hexadecimal digits.
std::string value_digest(std::string_view bytes);
// Whether `arg` equals value_digest(value) ignoring ASCII case (invalid UTF-8
// never matches).
bool digest_matches(std::string_view value, std::string_view arg);

// --- Multi-key lock sets ---------------------------------------------------

// (key, value) pairs of the arguments after the command name, borrowing them.
// REQUIRES: args.size() is odd (name + pairs).
std::vector<std::pair<std::string_view, std::string_view>> key_value_pairs(Argv args);

// Shared holds on every shard a command's keys fall into, ascending, one per
// shard. Released in ascending order when dropped.
class ReadShards {
 public:
  static ReadShards lock(const store::Db& db, std::span<const std::string_view> keys);
  // The locked map holding `key`. REQUIRES: key was one of the locked keys.
  const store::shard_map::ShardMap& map(std::string_view key) const;

 private:
  std::vector<std::pair<std::size_t, store::ShardRead>> holds_;
  std::size_t shard_count_ = 1;
};

// Exclusive holds on every shard a command's keys fall into. Dropping the set
// releases each shard in ascending order and only then announces the keys the
// writes found expired, so no announcement runs while a shard of the set is
// held.
class WriteShards {
 public:
  static WriteShards lock(const store::Db& db, std::span<const std::string_view> keys);
  WriteShards(WriteShards&&) noexcept = default;
  WriteShards& operator=(WriteShards&&) = delete;
  ~WriteShards();
  // The locked map holding `key`. REQUIRES: key was one of the locked keys
  // (else the process stops with "a key of the command the shards were locked
  // for").
  store::shard_map::ShardMap& map(std::string_view key) const;
  // Releases every hold now (the destructor then does nothing).
  void release();

 private:
  WriteShards() = default;
  std::vector<std::pair<std::size_t, store::ShardWrite>> holds_;
  std::size_t shard_count_ = 1;
};

}  // namespace velmor::commands::strings
