// List family: dispatch, pushes, pops, LLEN and LMPOP, and pop_from, the pop
// the multi-key and blocking pops share.
#include "commands/lists/lists.h"

#include <utility>

#include "commands/lists/lists_internal.h"
#include "keyspace/expiry.h"
#include "stats/stats.h"

namespace velmor::commands::lists {

namespace {

using namespace detail;

// Pops up to `n` elements from `end`, in pop order. REQUIRES: the list's lock
// held exclusively.
std::vector<types::ElemBytes> pop_n(types::ListInner& list, uint64_t n, End end) {
  // The comparison is done in 64 bits before narrowing, so a count far above the list's size only
  // takes what is there: n 1000 on three elements reserves and pops three. A zero count or an
  // empty list gives an empty vector.
  const std::size_t take = n < list.items.size() ? static_cast<std::size_t>(n) : list.items.size();
  std::vector<types::ElemBytes> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    if (end == End::Left) {
      // The handle is moved out before the slot is dropped, since pop_front destroys the element
      // that front() refers to.
      out.push_back(std::move(list.items.front()));
      list.items.pop_front();
    } else {
      // From the right the result runs tail first: [a b c] with n 2 gives c, b and leaves [a].
      out.push_back(std::move(list.items.back()));
      list.items.pop_back();
    }
  }
  return out;
}

}  // namespace

// The shard is held only for reading because the map itself does not change; that hold keeps the
// pointer from find_list valid, and the list's own lock covers the change. A list emptied here
// stays in the map.
helpers::Or<std::vector<types::ElemBytes>> pop_from(const store::Store& s, uint64_t db, std::string_view key,
                                                    End end, uint64_t count) {
  store::ShardRead r = store::shard_for(s, db, key).read();
  const Found f = find_list(r.map(), key);
  // Absent and already empty lists give the same empty vector, so a caller cannot tell them apart
  // and can treat both as nothing to pop.
  if (f.what == Found::What::Absent) return std::vector<types::ElemBytes>{};
  if (f.what == Found::What::Other) return helpers::Or<std::vector<types::ElemBytes>>::error(err(WRONGTYPE));
  types::WriteGuard g(f.list->lock);
  return pop_n(f.list->value, count, end);
}

namespace detail {

Reply cmd_push(CommandContext& ctx, End end, bool only_existing) {
  const bool left = end == End::Left;
  if (ctx.argv.size() < 3)
    return arity_error(only_existing ? (left ? "lpushx" : "rpushx") : (left ? "lpush" : "rpush"));
  const std::string_view key = ctx.argv[1];
  // The size check above leaves at least one element here, so a push that gets through always
  // grows the list.
  const auto elements = ctx.argv.subspan(2);
  auto push_all = [&](types::ListInner& list) {
    for (std::string_view e : elements) {
      // Elements go to the head one at a time, so they end up reversed: LPUSH of a b c onto an
      // empty list leaves [c b a], while RPUSH leaves [a b c].
      if (left) list.items.emplace_front(e);
      else list.items.emplace_back(e);
    }
    return static_cast<int64_t>(list.items.size());
  };

  int64_t len = 0;
  if (only_existing) {
    // The key must exist: its shard is only read, the list changed under its
    // own lock.
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_list(r.map(), key);
    if (f.what != Found::What::List) {
      // Hits and misses are counted for the left form only; RPUSHX leaves the counters alone.
      if (left) stats::record_miss();
      return f.what == Found::What::Other ? err(WRONGTYPE) : resp::write::resp_integer(0);
    }
    if (left) stats::record_hit();
    types::WriteGuard g(f.list->lock);
    len = push_all(f.list->value);
  } else {
    // Released after the shard lock: an expired entry the new list replaced.
    std::optional<store::shard_map::Taken> replaced;
    // Held for writing from the lookup to the insert, so no other command can create the key in
    // between and have its list overwritten.
    store::ShardWrite w = shard(ctx, key).write();
    const Found f = find_list(w.map(), key);
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    if (f.what == Found::What::List) {
      types::WriteGuard g(f.list->lock);
      len = push_all(f.list->value);
    } else {
      // A new list is private until stored, so it is filled without its lock.
      types::VelmorValue fresh = types::VelmorValue::new_list();
      // The length is taken before the value is moved into the map, as fresh must not be used
      // after that.
      len = push_all(fresh.object<types::ListInner>().unpublished());
      replaced = w.map().insert(key, std::move(fresh));
    }
    // Released by hand because the signal and the event below must run with no shard lock held;
    // the list's guard has already ended with its own block.
    w.release();
  }
  // Reached only after a push took place: wrong type and the missing key of the X forms return
  // earlier, so waiters are not woken for nothing.
  signal_waiters(ctx, key);
  if (!only_existing) notify(ctx, CLASS_LIST, left ? "lpush" : "rpush", key);
  return resp::write::resp_integer(len);
}

Reply cmd_pop(CommandContext& ctx, End end) {
  const bool left = end == End::Left;
  if (ctx.argv.size() != 2 && ctx.argv.size() != 3) return arity_error(left ? "lpop" : "rpop");
  // The presence of a count, not its value, decides the reply's shape: LPOP k answers one bulk
  // string, LPOP k 1 an array holding one.
  const bool counted = ctx.argv.size() == 3;
  uint64_t count = 1;
  if (counted) {
    const std::optional<int64_t> c = integer_arg(ctx.argv[2]);
    if (!c) return err(NOT_INTEGER);
    // Negative counts must be refused before the cast below, which would turn -1 into the largest
    // unsigned value and pop the whole list.
    if (*c < 0) return err("ERR value is out of range, must be positive");
    count = static_cast<uint64_t>(*c);
  }
  const std::string_view key = ctx.argv[1];
  std::vector<types::ElemBytes> popped;
  {
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_list(r.map(), key);
    if (f.what == Found::What::Absent)
      return counted ? resp::write::resp_null_array() : resp::write::resp_null_bulk();
    if (f.what == Found::What::Other) {
      stats::record_miss();
      return err(WRONGTYPE);
    }
    if (counted) stats::record_hit();
    types::WriteGuard g(f.list->lock);
    // The popped handles live in a vector declared outside this block, so the event and the reply
    // can be made after both locks are gone.
    popped = pop_n(f.list->value, count, end);
  }
  // A count of 0 on an existing list pops nothing: no event is raised and the reply is an empty
  // array, not the null array of an absent key.
  if (!popped.empty()) notify(ctx, CLASS_LIST, left ? "lpop" : "rpop", key);
  if (!counted) return popped.empty() ? resp::write::resp_null_bulk() : resp::write::resp_bulk(popped[0].view());
  Reply out;
  write_elements(out, popped, popped.size());
  return out;
}

Reply cmd_llen(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return arity_error("llen");
  const std::string_view key = ctx.argv[1];
  // This runs before the read lock below is taken; an expired key ends the command here and counts
  // as a miss.
  if (helpers::lazy_expire_on_read(ctx.services.store, ctx.db, key)) {
    stats::record_miss();
    return resp::write::resp_integer(0);
  }
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_list(r.map(), key);
  if (f.what != Found::What::List) {
    stats::record_miss();
    return f.what == Found::What::Other ? err(WRONGTYPE) : resp::write::resp_integer(0);
  }
  stats::record_hit();
  types::ReadGuard g(f.list->lock);
  return resp::write::resp_integer(static_cast<int64_t>(f.list->value.items.size()));
}

Reply cmd_lmpop(CommandContext& ctx) {
  helpers::Or<helpers::MpopArgs> parsed = helpers::parse_mpop(ctx.argv, 1, {"LEFT", "RIGHT"});
  if (!parsed.ok()) return parsed.take_error();
  const helpers::MpopArgs& a = parsed.value();
  // A zero side stands for LEFT, the first of the two words handed to parse_mpop.
  const End end = a.side ? End::Right : End::Left;
  // Keys start at argv[2], so numkeys 2 visits argv[2] and argv[3]. The loop does no bounds check
  // of its own and depends on numkeys fitting the arguments.
  for (std::size_t i = 2; i < 2 + static_cast<std::size_t>(a.numkeys); ++i) {
    const std::string_view key = ctx.argv[i];
    auto popped = pop_from(ctx.services.store, ctx.db, key, end, static_cast<uint64_t>(a.count));
    // A key of another kind ends the command even when a later key has elements. Nothing is lost
    // by that, since the keys before it gave nothing.
    if (!popped.ok()) return popped.take_error();
    const std::vector<types::ElemBytes>& got = popped.value();
    if (got.empty()) continue;
    stats::record_hit();
    // The outer array has two items: the key that was popped from, then the array of its elements.
    Reply out = "*2\r\n";
    resp::write::write_bulk(out, key);
    write_elements(out, got, got.size());
    return out;
  }
  // One miss is recorded for the whole command, however many keys were tried.
  stats::record_miss();
  return resp::write::resp_null_array();
}

}  // namespace detail

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  using namespace detail;
  // The length picks the case first, so a name is compared only with names of its own length. A
  // new command must be added under the case matching its length, or it is never found.
  switch (name.size()) {
    case 4:
      if (name_is(name, "LPOP")) return cmd_pop(ctx, End::Left);
      if (name_is(name, "RPOP")) return cmd_pop(ctx, End::Right);
      if (name_is(name, "LLEN")) return cmd_llen(ctx);
      if (name_is(name, "LSET")) return cmd_lset(ctx);
      if (name_is(name, "LREM")) return cmd_lrem(ctx);
      if (name_is(name, "LPOS")) return cmd_lpos(ctx);
      break;
    case 5:
      if (name_is(name, "LPUSH")) return cmd_push(ctx, End::Left, false);
      if (name_is(name, "RPUSH")) return cmd_push(ctx, End::Right, false);
      if (name_is(name, "LMPOP")) return cmd_lmpop(ctx);
      if (name_is(name, "LTRIM")) return cmd_ltrim(ctx);
      if (name_is(name, "LMOVE")) return cmd_lmove(ctx);
      if (name_is(name, "BLPOP")) return cmd_blpop(ctx, End::Left);
      if (name_is(name, "BRPOP")) return cmd_blpop(ctx, End::Right);
      break;
    case 6:
      if (name_is(name, "LPUSHX")) return cmd_push(ctx, End::Left, true);
      if (name_is(name, "RPUSHX")) return cmd_push(ctx, End::Right, true);
      if (name_is(name, "LINDEX")) return cmd_lindex(ctx);
      if (name_is(name, "LRANGE")) return cmd_lrange(ctx);
      if (name_is(name, "LMOVEM")) return cmd_lmovem(ctx);
      if (name_is(name, "BLMPOP")) return cmd_blmpop(ctx);
      if (name_is(name, "BLMOVE")) return cmd_blmove(ctx, false);
      break;
    case 7:
      if (name_is(name, "LINSERT")) return cmd_linsert(ctx);
      if (name_is(name, "BLMOVEM")) return cmd_blmovem(ctx);
      break;
    case 9:
      if (name_is(name, "RPOPLPUSH")) return cmd_rpoplpush(ctx);
      break;
    case 10:
      // Shares BLMOVE's handler; the flag tells it which of the two commands it is serving.
      if (name_is(name, "BRPOPLPUSH")) return cmd_blmove(ctx, true);
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::lists
