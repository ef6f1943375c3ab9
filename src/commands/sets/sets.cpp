// Set family: dispatch and the commands on one set key (SADD, SREM, SCARD,
// SISMEMBER, SMISMEMBER, SMEMBERS, SMOVE, SPOP, SRANDMEMBER, SSCAN).
#include "commands/sets/sets.h"

#include <utility>

#include "base/glob.h"
#include "commands/generics/generics.h"
#include "commands/sets/sets_internal.h"
#include "keyspace/expiry.h"
#include "stats/stats.h"
#include "txn/watch.h"

namespace velmor::commands::sets {

namespace detail {

namespace {

namespace w = resp::write;

// A negative SRANDMEMBER count asks for that many draws with repeats, however
// small the set: without a bound, -9223372036854775807 would try to build a
// reply of that many elements. Counts beyond the first bound are refused
// before the key is read; replies that would grow past the second are refused
// before they are built.
constexpr uint64_t MAX_REPEATED_DRAWS = uint64_t{1} << 24;
constexpr std::size_t MAX_DRAW_REPLY_BYTES = std::size_t{512} << 20;
// The texts spell out the two bounds, so they change together: 1 << 24 is 16777216 and 512 << 20
// is 536870912.
constexpr std::string_view TOO_MANY_DRAWS =
    "ERR SRANDMEMBER count is out of range: a negative count may ask for at most 16777216 members";
constexpr std::string_view DRAWS_TOO_LARGE =
    "ERR SRANDMEMBER reply would exceed 536870912 bytes: ask for fewer members";

// Bytes of a bulk string of `n` bytes: "$", the length's digits, CRLF, the
// bytes, CRLF.
std::size_t bulk_bytes(std::size_t n) {
  // Starts at 1 because zero still prints one digit: an empty string takes 0 + 1 + 5 = 6 bytes, a
  // 12-byte one 12 + 2 + 5 = 19. The five are "$" and two CRLFs.
  std::size_t digits = 1;
  for (std::size_t v = n; v >= 10; v /= 10) ++digits;
  return n + digits + 5;
}

// SPOP/SRANDMEMBER count: an integer argument (signed decimal, UTF-8).
std::optional<int64_t> count_arg(std::string_view a) { return integer_arg(a); }

}  // namespace

// Tries the common case first: adding to an existing set changes only the value, so the shard's
// read lock plus the set's own write lock suffice. The shard's write lock is taken only when the
// key may have to be created.
Reply cmd_sadd(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return arity_error("sadd");
  const std::string_view key = ctx.argv[1];
  const auto members = ctx.argv.subspan(2);
  // Shared by the three places that can fill a set. It counts the inserts that report true, which
  // becomes the integer reply.
  auto add_all = [&](MemberSet& set) {
    int64_t added = 0;
    for (std::string_view m : members) added += set.insert_bytes(m) ? 1 : 0;
    return added;
  };
  int64_t added = 0;
  bool done = false;
  {
    // This lock lives only in this block. It must be gone before the write lock on the same shard
    // is requested below.
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_set(r.map(), key);
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    if (f.what == Found::What::Set) {
      types::WriteGuard g(f.set->lock);
      added = add_all(f.set->value);
      // Kept apart from `added`, which stays 0 when the set already held every member; that case
      // must not go on to the create path.
      done = true;
    }
  }
  if (!done) {
    // Absent under the read lock: look again under the write lock, which may
    // create the key.
    std::optional<store::shard_map::Taken> replaced;  // released after the lock
    store::ShardWrite wr = shard(ctx, key).write();
    // Another client may have created the key between the two locks, so neither the kind nor the
    // set found earlier is reused.
    const Found f = find_set(wr.map(), key);
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    if (f.what == Found::What::Set) {
      types::WriteGuard g(f.set->lock);
      added = add_all(f.set->value);
    } else {
      // Private until stored: filled without its lock.
      MemberSet fresh = MemberSet::with_capacity(members.size());
      added = add_all(fresh);
      replaced = wr.map().insert(key, types::VelmorValue::from_set(std::move(fresh)));
    }
    wr.release();
  }
  // Sent after the locks are dropped, and only for a real change: adding members that are already
  // present notifies nobody.
  if (added > 0) notify(ctx, "sadd", key);
  return w::resp_integer(added);
}

Reply cmd_srem(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return arity_error("srem");
  const std::string_view key = ctx.argv[1];
  int64_t removed = 0;
  // The removed members are released after the locks.
  std::vector<types::ElemBytes> gone;
  {
    // A read lock is enough for the shard although the command removes members: the map entry
    // stays as it is, and the set is guarded by its own write lock.
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_set(r.map(), key);
    if (f.what != Found::What::Set) {
      stats::record_miss();
      return f.what == Found::What::Other ? err(WRONGTYPE) : w::resp_integer(0);
    }
    types::WriteGuard g(f.set->lock);
    // A member named twice is removed and counted once, since the second lookup finds nothing:
    // SREM k a a on a set holding a replies 1.
    for (std::string_view m : ctx.argv.subspan(2))
      if (auto out = f.set->value.remove(m)) {
        gone.push_back(std::move(*out));
        ++removed;
      }
  }
  stats::record_hit();
  if (removed > 0) notify(ctx, "srem", key);
  return w::resp_integer(removed);
}

Reply cmd_scard(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return arity_error("scard");
  const std::string_view key = ctx.argv[1];
  // Runs before the shard lock is taken. A key found due answers 0 whatever kind it held, so it
  // cannot produce WRONGTYPE. This command records neither a hit nor a miss.
  if (helpers::lazy_expire_on_read(ctx.services.store, ctx.db, key)) return w::resp_integer(0);
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_set(r.map(), key);
  if (f.what != Found::What::Set) return f.what == Found::What::Other ? err(WRONGTYPE) : w::resp_integer(0);
  types::ReadGuard g(f.set->lock);
  return w::resp_integer(static_cast<int64_t>(f.set->value.size()));
}

Reply cmd_sismember(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return arity_error("sismember");
  const std::string_view key = ctx.argv[1];
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_set(r.map(), key);
  if (f.what != Found::What::Set) {
    stats::record_miss();
    return f.what == Found::What::Other ? err(WRONGTYPE) : w::resp_integer(0);
  }
  types::ReadGuard g(f.set->lock);
  const bool present = f.set->value.contains(ctx.argv[2]);
  // The statistic follows the member, not the key: asking an existing set for a member it lacks is
  // a miss. SMISMEMBER instead records one hit whenever the set exists.
  if (present) stats::record_hit();
  else stats::record_miss();
  return w::resp_integer(present ? 1 : 0);
}

Reply cmd_smismember(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return arity_error("smismember");
  const std::string_view key = ctx.argv[1];
  const auto members = ctx.argv.subspan(2);
  // The header depends on the arguments alone, so it is written before the lookup: three members
  // give "*3". A wrong kind discards it and returns the error instead.
  Reply out = "*";
  w::push_decimal(out, members.size());
  out += "\r\n";
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_set(r.map(), key);
  if (f.what == Found::What::Other) {
    stats::record_miss();
    return err(WRONGTYPE);
  }
  // The reply still needs one element per requested member to match the header, so a missing key
  // yields that many zeros.
  if (f.what == Found::What::Absent) {
    stats::record_miss();
    for (std::size_t i = 0; i < members.size(); ++i) out += ":0\r\n";
    return out;
  }
  types::ReadGuard g(f.set->lock);
  for (std::string_view m : members) out += f.set->value.contains(m) ? ":1\r\n" : ":0\r\n";
  stats::record_hit();
  return out;
}

Reply cmd_smembers(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return arity_error("smembers");
  const std::string_view key = ctx.argv[1];
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_set(r.map(), key);
  if (f.what != Found::What::Set) {
    stats::record_miss();
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    Reply out;
    set_header(out, ctx.protocol, 0);
    return out;
  }
  // Held until the reply is complete, because the header's count and the members written after it
  // must describe the same state of the set.
  types::ReadGuard g(f.set->lock);
  const MemberSet& set = std::as_const(f.set->value);
  Reply out;
  // An estimate of 24 bytes per member plus 16 for the header, so 10 members reserve 256. Longer
  // members merely make the string grow.
  out.reserve(set.size() * 24 + 16);
  set_header(out, ctx.protocol, set.size());
  for (const auto& m : set) w::write_bulk(out, m.view());
  stats::record_hit();
  return out;
}

// Checks both kinds before changing anything, so a destination of the wrong kind leaves the source
// intact. The member is then taken out of the source and put into the destination in two separate
// steps, never with both sets' locks held, so the two value locks need no order between them.
Reply cmd_smove(CommandContext& ctx) {
  if (ctx.argv.size() != 4) return arity_error("smove");
  const std::string_view source = ctx.argv[1];
  const std::string_view destination = ctx.argv[2];
  const std::string_view member = ctx.argv[3];
  Source src;
  {
    store::ShardRead r = shard(ctx, source).read();
    auto v = r.map().get(source);
    if (v && v->kind() != types::Kind::Set) return err(WRONGTYPE);
    // `src` is used after this block has dropped the shard lock; the source set is reached through
    // it from here on.
    if (v) src = v->to_value();
  }
  {
    // Checked even when the source is missing, so a wrong destination kind is refused with
    // WRONGTYPE before the source's absence can answer 0.
    store::ShardRead r = shard(ctx, destination).read();
    auto v = r.map().get(destination);
    if (v && v->kind() != types::Kind::Set) return err(WRONGTYPE);
  }
  if (!src) {
    stats::record_miss();
    return w::resp_integer(0);
  }
  SetObject& from = object_of(*src);
  // Moving within one key changes nothing, so only membership is reported. Without this branch the
  // member would be removed and inserted again, with two notices for no change.
  if (source == destination) {
    types::ReadGuard g(from.lock);
    return w::resp_integer(from.value.contains(member) ? 1 : 0);
  }
  std::optional<types::ElemBytes> moved;
  {
    types::WriteGuard g(from.lock);
    moved = from.value.remove(member);
  }
  // Leaves before the destination is touched, so a member the source lacks never creates the
  // destination key.
  if (!moved) {
    stats::record_miss();
    return w::resp_integer(0);
  }
  bool added = true;
  {
    std::optional<store::shard_map::Taken> replaced;  // released after the lock
    store::ShardWrite wr = shard(ctx, destination).write();
    const Found f = find_set(wr.map(), destination);
    if (f.what == Found::What::Set) {
      types::WriteGuard g(f.set->lock);
      // False when the destination already held the member; this decides the notice below, not the
      // reply.
      added = f.set->value.insert(std::move(*moved));
    } else {
      // Absent, or dead since the check: the write-order stripes the pipeline
      // holds keep any other kind from appearing here meanwhile.
      MemberSet fresh;
      fresh.insert(std::move(*moved));
      replaced = wr.map().insert(destination, types::VelmorValue::from_set(std::move(fresh)));
    }
    wr.release();
  }
  stats::record_hit();
  notify(ctx, "srem", source);
  // If the destination already held the member, it gets no "sadd" notice and its key is put on the
  // UNCHANGED list. The reply is 1 either way, because the source did lose the member.
  if (added) notify(ctx, "sadd", destination);
  else txn::watch::UNCHANGED.emplace_back(ctx.db, types::key_bytes::KeyBytes(destination));
  return w::resp_integer(1);
}

Reply cmd_spop(CommandContext& ctx) {
  if (ctx.argv.size() != 2 && ctx.argv.size() != 3) return arity_error("spop");
  const bool counted = ctx.argv.size() == 3;
  uint64_t count = 1;
  if (counted) {
    const std::optional<int64_t> c = count_arg(ctx.argv[2]);
    if (!c) return err(NOT_INTEGER);
    // Zero is allowed and pops nothing; only negative counts are refused.
    if (*c < 0) return err("ERR value is out of range, must be positive");
    count = static_cast<uint64_t>(*c);
  }
  const std::string_view key = ctx.argv[1];
  std::vector<types::ElemBytes> popped;
  {
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_set(r.map(), key);
    if (f.what == Found::What::Other) {
      stats::record_miss();
      return err(WRONGTYPE);
    }
    if (f.what == Found::What::Absent) {
      // The reply's form follows the arguments, not the number popped: without a count nothing is
      // a null bulk, with a count it is an empty set.
      if (!counted) {
        stats::record_miss();
        return w::resp_null_bulk();
      }
      return set_form(ctx.protocol, popped, 0);
    }
    types::WriteGuard g(f.set->lock);
    MemberSet& set = f.set->value;
    // Capped at the set's size, so a count of 10 on 3 members pops 3. The write lock keeps that
    // size valid, which is what lets the loop dereference each pop_random result unchecked.
    const std::size_t n = count < set.size() ? static_cast<std::size_t>(count) : set.size();
    popped.reserve(n);
    auto& rng = types::member_set::thread_rng();
    for (std::size_t i = 0; i < n; ++i) popped.push_back(*set.pop_random(rng));
  }
  // Reached with a count of 0 or a set that holds no members. Nothing changed, so no notice is
  // sent.
  if (popped.empty()) {
    stats::record_miss();
    return counted ? set_form(ctx.protocol, popped, 0) : w::resp_null_bulk();
  }
  stats::record_hit();
  notify(ctx, "spop", key);
  // At least one member was popped if control gets here, so index 0 exists.
  if (!counted) return w::resp_bulk(popped[0].view());
  return set_form(ctx.protocol, popped, popped.size());
}

// Has three forms: no count gives one member or null, a count of zero or more gives distinct
// members, and a negative count gives exactly that many draws, repeats included.
Reply cmd_srandmember(CommandContext& ctx) {
  if (ctx.argv.size() != 2 && ctx.argv.size() != 3) return arity_error("srandmember");
  const bool counted = ctx.argv.size() == 3;
  int64_t count = 0;
  if (counted) {
    const std::optional<int64_t> c = count_arg(ctx.argv[2]);
    if (!c) return err(NOT_INTEGER);
    // The smallest integer has no positive counterpart, so it must be refused before the negations
    // below and further down.
    if (*c == INT64_MIN) return err("ERR value is out of range");
    // Only negative counts need the bound: -16777216 passes and -16777217 is refused.
    if (*c < 0 && static_cast<uint64_t>(-*c) > MAX_REPEATED_DRAWS) return err(TOO_MANY_DRAWS);
    count = *c;
  }
  const std::string_view key = ctx.argv[1];
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_set(r.map(), key);
  if (f.what == Found::What::Other) {
    stats::record_miss();
    return err(WRONGTYPE);
  }
  if (f.what == Found::What::Absent) {
    if (counted) return "*0\r\n";
    stats::record_miss();
    return w::resp_null_bulk();
  }
  // Held to the end of the function, since the sizing pass and the writing pass for repeated draws
  // must see the same members.
  types::ReadGuard g(f.set->lock);
  stats::record_hit();
  const MemberSet& set = std::as_const(f.set->value);
  auto& rng = types::member_set::thread_rng();
  if (!counted) {
    const types::ElemBytes* m = set.random(rng);
    return m ? w::resp_bulk(m->view()) : w::resp_null_bulk();
  }
  Reply out;
  // Zero also comes here. The header uses the number actually chosen, which can be lower than the
  // count asked for.
  if (count >= 0) {
    const auto chosen = set.random_distinct(static_cast<uint64_t>(count), rng);
    out = "*";
    w::push_decimal(out, chosen.size());
    out += "\r\n";
    for (const auto& m : chosen) w::write_bulk(out, m.view());
    return out;
  }
  // Must precede the draws, as an empty set has no index to pick.
  if (set.empty()) return "*0\r\n";
  const uint64_t draws = static_cast<uint64_t>(-count);
  // A first pass with a copy of the generator draws the same members and
  // sizes the reply, so it is refused before anything is built, or built
  // into one buffer of the exact size.
  std::size_t bytes = 24;
  {
    // `rng` is a reference to the thread's generator, so drawing from it here would make the
    // second pass pick other members. Both loops must keep calling random_index once per draw, in
    // the same order.
    types::member_set::Rng probe = rng;
    for (uint64_t i = 0; i < draws; ++i) {
      // A 5-byte member adds 11 bytes. Testing after each draw ends the pass as soon as the limit
      // is crossed.
      bytes += bulk_bytes(set.at(set.random_index(probe)).size());
      if (bytes > MAX_DRAW_REPLY_BYTES) return err(DRAWS_TOO_LARGE);
    }
  }
  // The initial 24 bytes cover the array header, which takes at most 11: "*", eight digits for
  // 16777216, and CRLF.
  out.reserve(bytes);
  out += '*';
  w::push_decimal(out, draws);
  out += "\r\n";
  for (uint64_t i = 0; i < draws; ++i) w::write_bulk(out, set.at(set.random_index(rng)).view());
  return out;
}

Reply cmd_sscan(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return arity_error("sscan");
  // Parsed before the key is looked up, so a bad option is reported even if the key is missing or
  // of another kind.
  helpers::Or<helpers::ScanOptions> parsed = helpers::scan_arguments(ctx.argv, 2, "");
  if (!parsed.ok()) return parsed.take_error();
  const helpers::ScanOptions& o = parsed.value();
  const std::string_view key = ctx.argv[1];
  store::ShardRead r = shard(ctx, key).read();
  auto v = r.map().get(key);
  if (!v || v->kind() != types::Kind::Set) {
    stats::record_miss();
    // For a missing key this is a finished scan: cursor "0" and an empty array.
    return v ? err(WRONGTYPE) : Reply("*2\r\n$1\r\n0\r\n*0\r\n");
  }
  SetObject& obj = v->value().object<MemberSet>();
  std::size_t len;
  {
    // Locked only for the size and released before scans_whole is called. The set may change
    // before it is locked again, so the page below is computed from the members gathered then, not
    // from `len`.
    types::ReadGuard g(obj.lock);
    len = obj.value.size();
  }
  // Small sets (the compact encodings) are answered whole in one call. Only
  // they can be: the encoding test walks the members, so larger sets skip it.
  const bool whole = len <= 512 && generics::scans_whole(*v);
  // The views point into the set's own members, so this lock must last until they have been
  // written to the reply.
  types::ReadGuard g(obj.lock);
  const MemberSet& set = std::as_const(obj.value);
  std::vector<std::string_view> views;
  views.reserve(set.size());
  for (const auto& m : set) views.push_back(m.view());
  // A set answered whole ignores the caller's cursor and COUNT and starts at position 0.
  const helpers::ScanPage page = whole ? helpers::scan_page(views, 0, INT64_MAX, views.size())
                                       : helpers::scan_page(views, o.cursor, o.count, views.size());
  // A pattern of "*" matches everything, so it is treated like no pattern. The filter runs after
  // the page is chosen: a page of 10 may return fewer members, or none, while its cursor still
  // moves on.
  const bool filter = o.pattern && *o.pattern != "*";
  Reply body;
  std::size_t kept = 0;
  for (std::size_t i : page.indices) {
    if (filter && !base::glob::matches(*o.pattern, views[i])) continue;
    w::write_bulk(body, views[i]);
    ++kept;
  }
  stats::record_hit();
  // The header comes before the members but needs the count that survived the filter, so the body
  // is built separately and appended last.
  Reply out = "*2\r\n";
  std::string cursor;
  w::push_decimal(cursor, page.next);
  w::write_bulk(out, cursor);
  out += '*';
  w::push_decimal(out, kept);
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace detail

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  using namespace detail;
  // The length selects a small group to compare against, so a new name must go under the case
  // equal to its byte count. Lengths without a case, such as 7, fall through to the empty result,
  // as do unmatched names.
  switch (name.size()) {
    case 4:
      if (name_is(name, "SADD")) return cmd_sadd(ctx);
      if (name_is(name, "SREM")) return cmd_srem(ctx);
      if (name_is(name, "SPOP")) return cmd_spop(ctx);
      break;
    case 5:
      if (name_is(name, "SCARD")) return cmd_scard(ctx);
      if (name_is(name, "SMOVE")) return cmd_smove(ctx);
      // The listing and STORE forms share one body each, told apart by the Op passed.
      if (name_is(name, "SDIFF")) return cmd_listing(ctx, Op::Diff);
      if (name_is(name, "SSCAN")) return cmd_sscan(ctx);
      break;
    case 6:
      if (name_is(name, "SINTER")) return cmd_listing(ctx, Op::Inter);
      if (name_is(name, "SUNION")) return cmd_listing(ctx, Op::Union);
      break;
    case 8:
      if (name_is(name, "SMEMBERS")) return cmd_smembers(ctx);
      break;
    case 9:
      if (name_is(name, "SISMEMBER")) return cmd_sismember(ctx);
      // The flag selects the form in the shared counting body: false for difference, true for
      // union.
      if (name_is(name, "SDIFFCARD")) return cmd_card(ctx, false);
      break;
    case 10:
      if (name_is(name, "SMISMEMBER")) return cmd_smismember(ctx);
      if (name_is(name, "SDIFFSTORE")) return cmd_store(ctx, Op::Diff);
      if (name_is(name, "SINTERCARD")) return cmd_sintercard(ctx);
      if (name_is(name, "SUNIONCARD")) return cmd_card(ctx, true);
      break;
    case 11:
      if (name_is(name, "SRANDMEMBER")) return cmd_srandmember(ctx);
      if (name_is(name, "SINTERSTORE")) return cmd_store(ctx, Op::Inter);
      if (name_is(name, "SUNIONSTORE")) return cmd_store(ctx, Op::Union);
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::sets
