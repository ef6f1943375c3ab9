// commands::zset key access: how a sorted-set command reaches the set under a
// key, shared with the geo family (a geo index is a sorted set).
//
// on_zset: the shard lock shared for the lookup and the whole call, then the
// set's own lock, shared or exclusive as asked. A key past its deadline reads
// as missing (unless the thread holds expiry back) and is not deleted here;
// the lookup stamps the key's access.
//
// write_zset: as on_zset with the set's lock exclusive; when the key is missing
// the shard lock is taken again exclusively, the key looked up once more (a
// writer may have created it meanwhile), and a new set is built and stored
// without deadline only when the step leaves a member in it. A key past its
// deadline is written over (the shard queues its expiry announcement, made
// after the unlock).
//
// Lock order: shard lock, then the set's lock; both are released before these
// return, so callers raise events and build nothing else under them.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/value.h"
#include "types/zset.h"

namespace velmor::commands::zset {

enum class Found : uint8_t { Missing, WrongType, Set };

// Runs fn(SortedSetInner&) on the set under `key`; `fn` returns a Reply.
// Missing key: `on_missing`; another kind: the WRONGTYPE error.
template <bool Exclusive, class F>
Reply on_zset(const CommandContext& ctx, std::string_view key, Reply on_missing, F&& fn) {
  store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
  auto v = r.map().get(key);
  if (!v) return on_missing;
  if (v->kind() != types::Kind::SortedSet) return resp::write::resp_error(resp::errors::WRONGTYPE);
  auto& o = v->value().object<types::SortedSetInner>();
  if constexpr (Exclusive) {
    types::WriteGuard g(o.lock);
    types::SortedSetInner& z = o.value;
    return fn(z);
  } else {
    types::ReadGuard g(o.lock);
    const types::SortedSetInner& z = std::as_const(o.value);
    return fn(z);
  }
}

// The same with the outcome left to the caller: fn(SortedSetInner&) runs only
// when a sorted set is found.
template <bool Exclusive, class F>
Found visit_zset(const CommandContext& ctx, std::string_view key, F&& fn) {
  store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
  auto v = r.map().get(key);
  if (!v) return Found::Missing;
  if (v->kind() != types::Kind::SortedSet) return Found::WrongType;
  auto& o = v->value().object<types::SortedSetInner>();
  if constexpr (Exclusive) {
    types::WriteGuard g(o.lock);
    types::SortedSetInner& z = o.value;
    fn(z);
  } else {
    types::ReadGuard g(o.lock);
    const types::SortedSetInner& z = std::as_const(o.value);
    fn(z);
  }
  return Found::Set;
}

// Runs step(SortedSetInner&) -> helpers::Or<R> on the set under `key`,
// creating the set when the key is missing (kept only when non-empty).
template <class R, class Step>
helpers::Or<R> write_zset(const CommandContext& ctx, std::string_view key, Step&& step) {
  store::ShardLock& shard = store::shard_for(ctx.services.store, ctx.db, key);
  auto update = [&](const store::shard_map::ValueRef& v) -> helpers::Or<R> {
    if (v.kind() != types::Kind::SortedSet)
      return helpers::Or<R>::error(resp::write::resp_error(resp::errors::WRONGTYPE));
    auto& o = v.value().object<types::SortedSetInner>();
    types::WriteGuard g(o.lock);
    types::SortedSetInner& z = o.value;
    return step(z);
  };
  {
    store::ShardRead r = shard.read();
    if (auto v = r.map().get(key)) return update(*v);
  }
  // Declared before the guard: a replaced expired entry is released after the
  // unlock and its announcement.
  std::optional<store::shard_map::Taken> old;
  store::ShardWrite w = shard.write();
  if (auto v = w.map().get(key)) return update(*v);
  types::SortedSetInner fresh;
  helpers::Or<R> out = step(fresh);
  if (!fresh.empty()) old = w.map().insert(key, types::VelmorValue::from_sorted_set(std::move(fresh)));
  w.release();
  return out;
}

}  // namespace velmor::commands::zset
