// commands::sets internals shared by the family's files (sets.cpp,
// algebra.cpp, card.cpp): the per-command entry points, reply helpers and the
// lookup every command repeats. Not for other families: they use sets.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "commands/sets/sets.h"
#include "events/keyspace_events.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/member_set.h"
#include "types/value.h"

namespace velmor::commands::sets::detail {

using resp::errors::NOT_INTEGER;
using resp::errors::SYNTAX;
using resp::errors::WRONGTYPE;
using types::member_set::MemberSet;
using SetObject = types::SharedObject<MemberSet>;

// Keyspace-event class of sets.
inline constexpr uint32_t CLASS_SET = 0x20;

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }
// "ERR wrong number of arguments for '<name>' command".
inline Reply arity_error(std::string_view lower_name) {
  return err(resp::errors::wrong_arity(lower_name));
}
inline store::ShardLock& shard(const CommandContext& ctx, std::string_view key) {
  return store::shard_for(ctx.services.store, ctx.db, key);
}
inline void notify(const CommandContext& ctx, std::string_view event, std::string_view key) {
  events::notify(ctx.services.events.get(), ctx.db, CLASS_SET, event, key);
}

// What a lookup under a held shard lock found.
struct Found {
  enum class What : uint8_t { Absent, Set, Other } what;
  SetObject* set = nullptr;  // Set only; valid while the shard lock is held
};
inline Found find_set(const store::shard_map::ShardMap& map, std::string_view key) {
  auto v = map.get(key);
  if (!v) return {Found::What::Absent};
  if (v->kind() != types::Kind::Set) return {Found::What::Other};
  return {Found::What::Set, &v->value().object<MemberSet>()};
}
inline SetObject& object_of(const types::VelmorValue& v) { return v.object<MemberSet>(); }

// The header of a listing in the protocol's set form ("*" RESP2, "~" RESP3).
inline void set_header(Reply& out, uint8_t protocol, std::size_t n) {
  out += protocol >= 3 ? '~' : '*';
  resp::write::push_decimal(out, n);
  out += "\r\n";
}
template <class Range>
Reply set_form(uint8_t protocol, const Range& members, std::size_t n) {
  Reply out;
  set_header(out, protocol, n);
  for (const auto& m : members) resp::write::write_bulk(out, m.view());
  return out;
}

// A positive or zero count argument of numkeys/LIMIT style: signed decimal,
// valid UTF-8.
inline std::optional<int64_t> integer_arg(std::string_view a) {
  return helpers::parse_utf8(a) ? helpers::parse_i64(a) : std::nullopt;
}

// --- Commands, by file -------------------------------------------------------
// sets.cpp
Reply cmd_sadd(CommandContext& ctx);
Reply cmd_srem(CommandContext& ctx);
Reply cmd_scard(CommandContext& ctx);
Reply cmd_sismember(CommandContext& ctx);
Reply cmd_smismember(CommandContext& ctx);
Reply cmd_smembers(CommandContext& ctx);
Reply cmd_smove(CommandContext& ctx);
Reply cmd_spop(CommandContext& ctx);
Reply cmd_srandmember(CommandContext& ctx);
Reply cmd_sscan(CommandContext& ctx);
// algebra.cpp
enum class Op : uint8_t { Inter, Union, Diff };
Reply cmd_listing(CommandContext& ctx, Op op);
Reply cmd_store(CommandContext& ctx, Op op);
Reply cmd_sintercard(CommandContext& ctx);
// card.cpp
Reply cmd_card(CommandContext& ctx, bool union_form);

}  // namespace velmor::commands::sets::detail
