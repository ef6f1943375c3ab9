// commands::arrays: the array command family (value kind 10, types::ArrayInner).
//
// `handle` answers ARSET, ARMSET, ARINSERT, ARRING, ARNEXT, ARSEEK, ARDEL,
// ARDELRANGE, ARGET, ARMGET, ARGETRANGE, ARCOUNT, ARLEN, ARLASTITEMS, ARSCAN,
// ARGREP, AROP and ARINFO; every other name answers nothing. After a command
// has answered, `handle` raises the array keyspace events judged from the
// reply (class 0x80000, plus "del" after ARDEL/ARDELRANGE took the key away).
//
// Positions are unsigned 64-bit, 0 .. 2^64-2; 2^64-1 is never a position and,
// as the insertion cursor, means "exhausted".
//
// Callers: the pipeline, after its own checks. Writes reach replicas and the
// append-only log through the pipeline's write side effects, as received.
//
// Concurrency contract: every command copies its key and values and parses all
// its arguments before any lock. Writers hold the key's shard write lock and,
// inside it, the array's own lock exclusively; readers hold both shared. An
// array left without elements, with cursor 0 and no ring size, is removed
// under the shard write lock by the command that emptied it. Events are raised
// after every lock is released.
#pragma once

#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::arrays {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

// Recognises and runs an array command; no events. Nothing for other names.
MaybeReply run(CommandContext& ctx, std::string_view name);

}  // namespace velmor::commands::arrays
