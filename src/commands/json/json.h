// commands::json: the JSON document command family (JSON.*).
//
// `handle` answers the 24 JSON commands: JSON.SET, JSON.MSET, JSON.MERGE
// (whole-value writes, set.cpp), JSON.GET, JSON.MGET, JSON.TYPE, JSON.STRLEN,
// JSON.OBJLEN, JSON.ARRLEN, JSON.OBJKEYS, JSON.ARRINDEX, JSON.RESP,
// JSON.DEBUG (reads, read.cpp), JSON.DEL, JSON.FORGET, JSON.CLEAR,
// JSON.TOGGLE, JSON.STRAPPEND, JSON.ARRAPPEND, JSON.ARRINSERT, JSON.ARRPOP,
// JSON.ARRTRIM (path writes, write.cpp), JSON.NUMINCRBY and JSON.NUMMULTBY
// (number.cpp). Every other name answers nothing. The JSON commands have no
// arity rows: the dispatcher (dispatch.cpp) checks each command's argument
// count and reads and checks every argument before the keyspace is touched.
//
// Values: a key of kind Json holds a types::JsonInner whose `doc` is the
// document tree. Client JSON text is read by types::json_text (strict, 127
// levels at most) and written back compactly by it; no stored document nests
// deeper than 127 levels (value_depth::go guards every write).
//
// Replies: a legacy path answers with one value (its first match), a JSONPath
// with an array of one element per match (a match of the wrong kind gives a
// null element: "$-1" under RESP2, "_" under RESP3).
//
// Side effects: the commands raise no keyspace event and index nothing; the
// pipeline derives events from the reply and re-indexes the command's keys
// after it. The one exception is deleting a whole document (JSON.DEL at the
// root, JSON.MERGE null at the root), which drops the key's search entries at
// once (search::maybe_unindex).
//
// Concurrency: a read takes the key's shard lock shared, then the document's
// lock shared. A write inside an existing document takes the shard lock
// shared and the document's lock exclusive; creating a key (JSON.SET,
// JSON.MERGE at the root) takes the shard lock exclusive. JSON.MSET
// write-locks all its shards in ascending order (strings::WriteShards) for
// validation and writing. The document's lock is always released first. Every
// write checks what can fail before its first change, so a failed command
// leaves documents and keys as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_context/context.h"
#include "types/json.h"

namespace velmor::commands::json {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

namespace value_depth {
// The container nesting depth of `v`: 0 for a scalar, 1 for an empty
// container or one of scalars, else 1 + the deepest child. Never looks more
// than `budget` + 1 levels down: the result is capped at budget + 1. Every
// caller passes 128, so a result above 127 means "too deep to store".
uint64_t go(const types::JsonDoc& v, uint64_t budget) noexcept;
}  // namespace value_depth

// The deepest a stored document may nest.
inline constexpr uint64_t MAX_DEPTH = 127;

}  // namespace velmor::commands::json
