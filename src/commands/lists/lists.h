// commands::lists: the list command family.
//
// `handle` answers LPUSH, RPUSH, LPUSHX, RPUSHX, LPOP, RPOP, LLEN, LMPOP,
// LINDEX, LSET, LRANGE, LTRIM, LINSERT, LREM, LPOS, LMOVE, RPOPLPUSH and
// LMOVEM, and their blocking forms BLPOP, BRPOP, BLMPOP, BLMOVE, BRPOPLPUSH
// and BLMOVEM (blocking.cpp: pop_from, move_one and move_elements run as the
// try of blocking_wait::wait_for_keys); every other name answers nothing, so
// the pipeline offers it to the next family.
//
// A list value is a types::ListInner (a deque of shared element strings)
// behind its object's reader/writer lock. A whole null reply is written in its
// RESP2 form ("$-1", "*-1"); the pipeline turns it into a RESP3 client's null.
//
// Callers: the command pipeline after its own checks (arity, routing, access,
// memory, command gate, the write-order stripes of every key of a write), so
// two writers of one key never interleave; the locks taken here protect
// readers and the shard structure.
//
// Concurrency contract:
//   - Lock order: shard lock, then the list's own lock; events and wait-table
//     signals after both are released.
//   - LPUSH/RPUSH hold the shard's write lock for the whole push (they may
//     create the key). Every other single-key command holds the shard's read
//     lock while it works under the list's lock (exclusive to change, shared to
//     read); replies that borrow element bytes are built under it.
//   - A move between two keys holds the write locks of both keys' shards
//     (ascending, through strings::WriteShards) and both lists' locks (by
//     address) from the pop to the placing and the removal of an emptied
//     source, so no reader ever sees the elements in neither list, or in both.
//   - A list a pop or removal empties stays in the keyspace until the
//     pipeline's settle step removes it after the command; a move removes its
//     emptied source itself.
//
// Hot path: LPUSH/RPUSH/LPOP/RPOP/LRANGE; elements are copied once on the way
// in and handed out as shared handles on the way out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "store/store.h"
#include "types/elem_bytes.h"

namespace velmor::commands::lists {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

enum class End : uint8_t { Left, Right };

// Pops up to `count` elements from `end` of the key's list, in pop order (the
// former head first for Left, the former tail first for Right). An absent key
// gives an empty list; another kind the WRONGTYPE reply. Raises no event.
helpers::Or<std::vector<types::ElemBytes>> pop_from(const store::Store& s, uint64_t db, std::string_view key,
                                                    End end, uint64_t count);

// --- Moves between lists -------------------------------------------------------

// LEFT or RIGHT in any ASCII case; nothing for any other word.
std::optional<End> parse_end(std::string_view word) noexcept;

struct MoveSpec {
  uint64_t count = 1;      // at least 1
  End from = End::Left;
  End to = End::Left;
  bool exactly = false;    // move `count` elements or none
  bool one_by_one = true;  // as `count` single moves (OBO), else one block (BULK)
};
// LMOVEM's grammar after the two keys: the two end words, then nothing or
// COUNT|EXACTLY n OBO|BULK. The error reply on a bad layout.
helpers::Or<MoveSpec> parse_spec(std::string_view from, std::string_view to, Argv rest);

struct Moved {
  std::vector<types::ElemBytes> elements;  // in the order they were placed
  bool source_deleted = false;             // the move removed the emptied source
};
// Nothing moved (monostate), the WRONGTYPE reply, or what moved.
using MoveResult = std::variant<std::monostate, Reply, Moved>;

// The move of one command. Expired source and destination keys are removed
// first; then, atomically for readers, the elements leave the source and land
// in the destination (created when absent), and an emptied source is removed.
// Signals the destination's waiters; raises no event.
MoveResult move_elements(CommandContext& ctx, std::string_view source, std::string_view destination,
                         const MoveSpec& spec);
// One element from `from` to `to`, with LMOVE's events; the element, nothing,
// or the WRONGTYPE reply.
std::variant<std::monostate, Reply, types::ElemBytes> move_one(CommandContext& ctx, std::string_view source,
                                                               std::string_view destination, End from, End to);

}  // namespace velmor::commands::lists
