// commands::hash: the hash command family, hashes whose fields may carry
// deadlines of their own.
//
// `handle` answers HSET, HMSET, HSETNX, HGET, HMGET, HDEL, HLEN, HEXISTS,
// HKEYS, HVALS, HGETALL, HGETDEL, HINCRBY, HINCRBYFLOAT (plain.cpp),
// HRANDFIELD and HSCAN (random_scan.cpp), the field-deadline commands HEXPIRE,
// HPEXPIRE, HEXPIREAT, HPEXPIREAT, HPERSIST, HTTL, HPTTL, HEXPIRETIME,
// HPEXPIRETIME and HSTRLEN (field_ttl.cpp), HGETEX and HSETEX (getex_setex.cpp)
// and hands HIMPORT to commands::hash_import; every other name answers nothing.
//
// Values: a plain hash (types::Kind::Hash, a types::FieldMap) or a hash with
// field deadlines (types::Kind::ExpiringHash, types::HashInner). Field names
// are stored as text (types::key_bytes::text_of of the argument bytes) and
// turned back into the same bytes wherever they leave the server. Every
// command reaches the stored hash through the access paths of
// hash_internal.h, which delete, hide or show fields whose deadline has
// passed as keyspace::field_expiry::policy answers.
//
// Callers: the pipeline's dispatcher after its own checks (arity, routing,
// access, memory, command gate, write-order stripes, lazy expiry of the named
// keys). Propagation: the pipeline propagates a hash write as received, except
// the field-deadline commands (HEXPIRE family, HPERSIST, HGETEX, HSETEX),
// which record deterministic effects with absolute millisecond deadlines
// (replication::script_feed), and HIMPORT SET (a DEL and an HSET).
//
// Concurrency: a command holds one shard lock, then the value's own lock;
// reads share both, writes to an existing hash hold the shard lock shared and
// the value lock exclusively, creating or converting a key takes the shard
// lock exclusively. No lock is held while lazy key expiry or the deletion of
// due fields runs, nor while events are raised.
//
// Hot path: HSET/HGET and friends allocate the reply and, for writes, the new
// field and value strings; a plain hash never reads the clock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_context/context.h"

namespace velmor::commands::hash {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

// Modes of canonical_field_args.
enum class FieldArgsMode : uint8_t { Hsetex = 0, Hgetex = 1, Hexpire = 2 };
// The option words of HSETEX, HGETEX and the HEXPIRE family brought before
// the FIELDS clause: the error reply, `unchanged` (std::monostate) when the
// vector is already in that order, or the new argument vector.
using CanonicalArgs = std::variant<std::monostate, std::vector<std::string>, Reply>;
CanonicalArgs canonical_field_args(Argv args, FieldArgsMode mode);

// The FIELDS clause standing at `at` (FIELDS numfields field...): the field
// names as text, in argument order with duplicates, or the error reply.
// REQUIRES: at < args.size().
std::variant<std::vector<std::string>, Reply> parse_hfe_read_tail(Argv args, std::size_t at);

}  // namespace velmor::commands::hash
