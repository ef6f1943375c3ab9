// commands::sets: the set command family and the set algebra.
//
// `handle` answers SADD, SREM, SPOP, SCARD, SMOVE, SDIFF, SSCAN, SINTER,
// SUNION, SMEMBERS, SISMEMBER, SDIFFCARD, SMISMEMBER, SDIFFSTORE, SINTERCARD,
// SUNIONCARD, SRANDMEMBER, SINTERSTORE and SUNIONSTORE; every other name
// answers nothing, so the pipeline offers it to the next family.
//
// A set value is a types::member_set::MemberSet behind its object's
// reader/writer lock. Listings (SMEMBERS, SPOP with a count, SINTER, SUNION,
// SDIFF) use the protocol's set form: "*" for RESP2, "~" for RESP3.
//
// Callers: the command pipeline after its own checks; writers of one key never
// interleave because the pipeline holds every key's write-order stripe.
//
// Concurrency contract:
//   - Lock order: shard lock, then the set's own lock. Single-set commands hold
//     the shard's read lock (write lock only to create the key) and, inside it,
//     the set's lock (exclusive to change, shared to read); readers build their
//     replies under both.
//   - SMOVE holds one shard lock and one set lock at a time: the source set is
//     released before the destination's shard is locked.
//   - The algebra resolves every source key first (its shard's read lock for
//     the lookup only, keeping a handle to the live set), then reads the sets
//     one at a time under their shared locks; no lock is held from one source to
//     the next. SDIFFCARD alone holds several sets' shared locks together, taken
//     in address order, so it cannot form a cycle with other multi-lock holders
//     behind a queued writer.
//   - A set emptied by SREM, SPOP or SMOVE, or stored empty by a STORE form,
//     is removed by the pipeline's settle step after the command.
//
// Hot path: SADD, SISMEMBER, SREM; a present member is found without copying.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "types/elem_bytes.h"
#include "types/value.h"

namespace velmor::commands::sets {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

// A result of the algebra: each member once, in the first source's order
// (intersection, difference) or in order of first sight (union).
using Members = std::vector<types::ElemBytes>;
// A resolved source: the key's live set value, or nothing for a missing or
// expired key.
using Source = std::optional<types::VelmorValue>;

// Resolves each key in order: lazy expiry on read, then under the shard's read
// lock a handle to its set. The WRONGTYPE reply at the first key of another
// kind (later keys are not looked at).
helpers::Or<std::vector<Source>> resolve_sets(const CommandContext& ctx, std::span<const std::string_view> keys);

helpers::Or<Members> set_inter(const CommandContext& ctx, std::span<const std::string_view> keys);
helpers::Or<Members> set_union(const CommandContext& ctx, std::span<const std::string_view> keys);
helpers::Or<Members> set_diff(const CommandContext& ctx, std::span<const std::string_view> keys);
// Stores the members as a new set under `destination`, without a deadline,
// replacing any old value. Raises no event.
void store_set(const CommandContext& ctx, std::string_view destination, Members result);

// Distinct members over all sources, stopping at `limit` (0: no limit).
uint64_t union_card(const std::vector<Source>& sources, uint64_t limit);
// Members of the first source in no other source, stopping at `limit`.
uint64_t diff_card(const std::vector<Source>& sources, uint64_t limit);

}  // namespace velmor::commands::sets
