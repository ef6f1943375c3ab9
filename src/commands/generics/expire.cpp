/*
 * Changes key deadlines: sets one, removes a key whose new deadline has already passed, or clears
 * one. The expire commands share one parser, which turns the time argument into an absolute
 * deadline plus a flag for "already passed" and hands both to apply_expire. That function reads
 * the key's current deadline under the shard's read lock, tests the NX, XX, GT and LT conditions,
 * then deletes or updates through helpers. Replies are 1 when something changed and 0 when nothing
 * did.
 */
#include <utility>

#include "commands/generics/generics.h"
#include "commands/generics/generics_internal.h"
#include "base/names.h"
#include "keyspace/expiry.h"
#include "search/catalogue/hooks.h"

namespace velmor::commands::generics {

Reply apply_expire(CommandContext& ctx, std::string_view key, helpers::WallTime deadline, bool past,
                   const helpers::ExpireFlags& f) {
  namespace w = resp::write;
  const store::Store& s = ctx.services.store;
  const uint64_t db = ctx.db;
  // Two levels: the outer optional is empty when the key is missing, the inner one when the key
  // exists without a deadline.
  std::optional<std::optional<uint64_t>> current;
  {
    store::ShardRead r = store::shard_for(s, db, key).read();
    if (auto v = r.map().get_expiring(key)) current = v->second;
  }
  if (!current) return w::resp_integer(0);
  const bool has = current->has_value();
  helpers::WallTime cur{};
  // Splits unix milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
  if (has) cur = {static_cast<int64_t>(**current / 1000), static_cast<uint32_t>((**current % 1000) * 1000000)};
  if (f.nx && has) return w::resp_integer(0);
  if (f.xx && !has) return w::resp_integer(0);
  // A key without a deadline counts as living for ever, so GT always refuses it and LT always
  // accepts it. An equal deadline is refused by both.
  if (f.gt && (!has || !(deadline > cur))) return w::resp_integer(0);
  if (f.lt && has && !(deadline < cur)) return w::resp_integer(0);
  // A deadline already passed removes the key, except where another side
  // decides when keys end (a log replay; expiry held: a replica following
  // its master, a slot import following its source): there it is set.
  if (past && keyspace::expiry::REPLAYING == 0 && keyspace::expiry::HELD == 0) {
    // The read lock is released by now, so the key may have gone since the lookup; then nothing
    // was removed and the reply is 0.
    std::optional<types::VelmorValue> v = helpers::take_key(s, db, key);
    if (!v) return w::resp_integer(0);
    v.reset();
    ::velmor::search::maybe_unindex(*ctx.services.search, db, key);
    return w::resp_integer(1);
  }
  if (!detail::set_expiry(s, db, key, helpers::unix_ms(deadline))) return w::resp_integer(0);
  detail::notify(ctx, db, "expire", key);
  return w::resp_integer(1);
}

namespace detail {

Reply expire_command(CommandContext& ctx, std::string_view name) {
  helpers::TimeArg unit;
  std::string_view lower;
  if (name_is(name, "EXPIRE")) {
    unit = helpers::TimeArg::Ex;
    lower = "expire";
  } else if (name_is(name, "PEXPIRE")) {
    unit = helpers::TimeArg::Px;
    lower = "pexpire";
  } else if (name_is(name, "EXPIREAT")) {
    unit = helpers::TimeArg::ExAt;
    lower = "expireat";
  } else {
    unit = helpers::TimeArg::PxAt;
    lower = "pexpireat";
  }
  if (ctx.argv.size() < 3) return arity_error(lower);
  helpers::Or<helpers::ExpireFlags> flags = helpers::parse_expire_modifier_flags(ctx.argv);
  if (!flags.ok()) return flags.take_error();
  const bool lenient = keyspace::expiry::REPLAYING != 0 || ctx.replicated;
  const std::string error = "ERR invalid expire time in '" + std::string(lower) + "' command";
  helpers::Or<helpers::ExpireDeadline> d = helpers::expire_deadline(ctx.argv[2], unit, error, lenient);
  if (!d.ok()) return d.take_error();
  bool past;
  if (unit == helpers::TimeArg::Px || unit == helpers::TimeArg::Ex) {
    // A relative time is judged by its sign alone, without a second look at the clock: 0 and -5
    // are past, 1 is not.
    past = d.value().amount <= 0;
  } else {
    const helpers::WallTime dl = d.value().deadline;
    // 128 bits keep the multiplication from overflowing on a far-off second count. A deadline
    // equal to the current millisecond counts as past.
    const __int128 ms = static_cast<__int128>(dl.secs) * 1000 + dl.nanos / 1000000;
    past = ms <= static_cast<__int128>(helpers::now_ms());
  }
  return apply_expire(ctx, ctx.argv[1], d.value().deadline, past, flags.value());
}

Reply persist(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return arity_error("persist");
  // No event is sent when there was no deadline to clear.
  if (!clear_expiry(ctx.services.store, ctx.db, ctx.argv[1])) return resp::write::resp_integer(0);
  notify(ctx, ctx.db, "persist", ctx.argv[1]);
  return resp::write::resp_integer(1);
}

}  // namespace detail

}  // namespace velmor::commands::generics
