// commands::lists internals shared by the family's files (lists.cpp,
// positions.cpp, move.cpp): the per-command entry points, the family's reply
// texts and the lookup every command repeats. Not for other families: they
// use lists.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_context/context.h"
#include "commands/lists/lists.h"
#include "commands/helpers/helpers.h"
#include "events/keyspace_events.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/list.h"
#include "types/value.h"

namespace velmor::commands::lists::detail {

using resp::errors::NOT_INTEGER;
using resp::errors::SYNTAX;
using resp::errors::WRONGTYPE;

// Keyspace-event classes.
inline constexpr uint32_t CLASS_GENERIC = 0x4;
inline constexpr uint32_t CLASS_LIST = 0x10;

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }
// "ERR wrong number of arguments for '<name>' command".
inline Reply arity_error(std::string_view lower_name) {
  return err(resp::errors::wrong_arity(lower_name));
}

inline store::ShardLock& shard(const CommandContext& ctx, std::string_view key) {
  return store::shard_for(ctx.services.store, ctx.db, key);
}
inline void notify(const CommandContext& ctx, uint32_t cls, std::string_view event, std::string_view key) {
  events::notify(ctx.services.events.get(), ctx.db, cls, event, key);
}
inline void signal_waiters(const CommandContext& ctx, std::string_view key) {
  ctx.services.waiters->notify_signal(ctx.db, key);
}

// What a lookup under a held shard lock found.
struct Found {
  enum class What : uint8_t { Absent, List, Other } what;
  types::SharedObject<types::ListInner>* list = nullptr;  // List only; valid while the shard lock is held
};
inline Found find_list(const store::shard_map::ShardMap& map, std::string_view key) {
  auto v = map.get(key);
  if (!v) return {Found::What::Absent};
  if (v->kind() != types::Kind::List) return {Found::What::Other};
  return {Found::What::List, &v->value().object<types::ListInner>()};
}

// A signed 64-bit integer argument; NOT_INTEGER otherwise.
inline std::optional<int64_t> integer_arg(std::string_view a) { return helpers::parse_i64(a); }

// Appends the elements as an array of bulk strings.
template <class Range>
void write_elements(Reply& out, const Range& elements, std::size_t n) {
  out += '*';
  resp::write::push_decimal(out, n);
  out += "\r\n";
  for (const auto& e : elements) resp::write::write_bulk(out, e.view());
}

// --- Commands, by file -------------------------------------------------------
// lists.cpp
Reply cmd_push(CommandContext& ctx, End end, bool only_existing);
Reply cmd_pop(CommandContext& ctx, End end);
Reply cmd_llen(CommandContext& ctx);
Reply cmd_lmpop(CommandContext& ctx);
// positions.cpp
Reply cmd_lindex(CommandContext& ctx);
Reply cmd_lset(CommandContext& ctx);
Reply cmd_lrange(CommandContext& ctx);
Reply cmd_ltrim(CommandContext& ctx);
Reply cmd_linsert(CommandContext& ctx);
Reply cmd_lrem(CommandContext& ctx);
Reply cmd_lpos(CommandContext& ctx);
// move.cpp
Reply cmd_lmove(CommandContext& ctx);
Reply cmd_rpoplpush(CommandContext& ctx);
Reply cmd_lmovem(CommandContext& ctx);
// blocking.cpp
Reply cmd_blpop(CommandContext& ctx, End end);
Reply cmd_blmpop(CommandContext& ctx);
Reply cmd_blmove(CommandContext& ctx, bool rpoplpush);
Reply cmd_blmovem(CommandContext& ctx);

}  // namespace velmor::commands::lists::detail
