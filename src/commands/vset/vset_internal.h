// commands::vset internals shared by the family's files: error replies, the
// key lookups every command follows and the per-file command entries.
//
// The lookups. `read_set` and `write_set` look the key up under the shard's
// read lock (an entry past its deadline is absent; nothing is deleted here)
// and run the body under the set's lock, shared or exclusive, with the shard
// lock still held. `shared_handle` takes a counted reference to the set and
// releases the shard lock at once (VSIM's long scan holds only the set's
// lock). A body must not take either lock again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "command_context/context.h"
#include "commands/vset/vset.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/value.h"
#include "types/vset.h"

namespace velmor::commands::vset::detail {

using types::VectorSetInner;
using VSetObject = types::SharedObject<VectorSetInner>;

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }
inline Reply wrongtype() { return err(resp::errors::WRONGTYPE); }
// "ERR wrong number of arguments for '<name lower-cased>' command".
Reply wrong_args(std::string_view name);

inline constexpr std::string_view EMPTY_ARRAY = "*0\r\n";
inline constexpr std::string_view NULL_BULK = "$-1\r\n";

// "*" n CRLF appended.
void write_array_header(Reply& out, uint64_t n);

enum class Found : uint8_t { Set, Missing, WrongType };

inline store::ShardLock& shard(const CommandContext& ctx, std::string_view key) {
  return store::shard_for(ctx.services.store, ctx.db, key);
}

// `body(const VectorSetInner&)` under the shard's and the set's read locks.
template <class Body>
Found read_set(const CommandContext& ctx, std::string_view key, Body&& body) {
  const store::ShardRead r = shard(ctx, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v) return Found::Missing;
  if (v->kind() != types::Kind::VectorSet) return Found::WrongType;
  VSetObject& obj = v->value().object<VectorSetInner>();
  types::ReadGuard g(obj.lock);
  const VectorSetInner& s = std::as_const(obj.value);
  body(s);
  return Found::Set;
}

// `body(VectorSetInner&)` under the shard's read lock and the set's write lock.
template <class Body>
Found write_set(const CommandContext& ctx, std::string_view key, Body&& body) {
  const store::ShardRead r = shard(ctx, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v) return Found::Missing;
  if (v->kind() != types::Kind::VectorSet) return Found::WrongType;
  VSetObject& obj = v->value().object<VectorSetInner>();
  types::WriteGuard g(obj.lock);
  body(obj.value);
  return Found::Set;
}

// A counted reference to the set under `key`, taken under the shard's read
// lock, which is released on return.
std::pair<Found, types::VelmorValue> shared_handle(const CommandContext& ctx, std::string_view key);

// --- Commands, by file ---------------------------------------------------------
// vset.cpp
Reply vadd(CommandContext& ctx);
// elements.cpp
Reply vrem(CommandContext& ctx);
Reply vcard(CommandContext& ctx);
Reply vdim(CommandContext& ctx);
Reply vemb(CommandContext& ctx);
Reply vinfo(CommandContext& ctx);
Reply vismember(CommandContext& ctx);
Reply vgetattr(CommandContext& ctx);
Reply vsetattr(CommandContext& ctx);
Reply vrandmember(CommandContext& ctx);
Reply vrange(CommandContext& ctx);
// similarity.cpp
Reply vsim(CommandContext& ctx);
Reply vlinks(CommandContext& ctx);

}  // namespace velmor::commands::vset::detail
