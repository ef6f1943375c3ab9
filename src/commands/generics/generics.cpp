/*
 * Routes the generic key commands and carries out the simple ones itself: deletion, TOUCH, TYPE
 * and the four TTL queries. handle picks the function by name; the larger commands live in detail.
 * The read commands first let lazy expiry drop a dead key, then look the key up under its shard's
 * read lock. Each key is handled on its own, so a command with several keys is not one atomic step
 * across them.
 */
#include "commands/generics/generics.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "commands/generics/generics_internal.h"
#include "base/names.h"
#include "keyspace/expiry.h"
#include "keyspace/lazyfree.h"
#include "events/keyspace_events.h"
#include "txn/watch.h"
#include "search/catalogue/hooks.h"
#include "store/entry.h"

namespace velmor::commands::generics {

namespace {

using detail::arity_error;
namespace w = resp::write;

// handle sends both DEL and UNLINK to del, so the command word in argv[0] is what tells them
// apart.
bool is_unlink(std::string_view arg0) { return helpers::eq_nocase(arg0, "unlink"); }

// Frees a value taken by UNLINK: large collections on the background thread.
void unlink_free(types::VelmorValue v) {
  // A string of any length is freed right here, when v goes out of scope.
  if (v.is_string()) return;
  // 64 elements are still freed in place; 65 go to the background thread.
  if (types::element_count(v) > 64) keyspace::lazyfree::free_later(std::move(v), 1);
}

// Replies with the number of live keys removed. A repeated key counts once, since the second take
// finds nothing: DEL a a replies 1.
Reply del(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 2) return arity_error("del");
  const bool unlink = is_unlink(a[0]);
  const store::Store& s = ctx.services.store;
  const uint64_t db = ctx.db;
  const bool watched = ctx.watch && ctx.watch->has_watchers();
  int64_t removed = 0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    const std::string_view key = a[i];
    if (detail::is_expired(s, db, key)) {
      // An expired key is already gone as far as the client can tell, so it is neither counted nor
      // announced as "del". The search index is updated only if this call did the deleting.
      if (detail::delete_key_if_expired(s, db, key)) ::velmor::search::maybe_unindex(*ctx.services.search, db, key);
      continue;
    }
    std::optional<types::VelmorValue> v = helpers::take_key(s, db, key);
    if (v) {
      if (unlink) unlink_free(std::move(*v));
      v.reset();
      ::velmor::search::maybe_unindex(*ctx.services.search, db, key);
      detail::notify(ctx, db, "del", key);
      ++removed;
    } else if (watched && std::find(a.begin() + 1, a.begin() + static_cast<std::ptrdiff_t>(i), key) ==
                              a.begin() + static_cast<std::ptrdiff_t>(i)) {
      // Records a key that was absent from the start, once per command. The search covers only the
      // arguments before this one: in DEL a a with a present, the second a finds the first and is
      // not recorded, because this command itself removed it.
      txn::watch::UNCHANGED.emplace_back(db, types::key_bytes::KeyBytes(key));
    }
  }
  return w::resp_integer(removed);
}

// Unlike del, a repeated key counts each time: TOUCH a a replies 2 when a exists.
Reply touch(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 2) return arity_error("touch");
  int64_t n = 0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (detail::lazy_expire_on_read(ctx.services.store, ctx.db, a[i])) continue;
    store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, a[i]).read();
    if (r.map().live_entry(a[i], true)) ++n;
  }
  return w::resp_integer(n);
}

Reply type(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return arity_error("type");
  const std::string_view key = ctx.argv[1];
  if (detail::lazy_expire_on_read(ctx.services.store, ctx.db, key)) return w::resp_simple("none");
  std::string_view name = "none";
  {
    store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
    if (auto v = r.map().get(key)) name = v->type_name();
  }
  return w::resp_simple(name);
}

enum class TtlForm { Ttl, Pttl, ExpireTime, PexpireTime };

// Replies -2 for a missing or expired key and -1 for a key without a deadline; otherwise form
// selects time left or absolute time, in seconds or milliseconds.
Reply ttl(CommandContext& ctx, TtlForm form, std::string_view lower) {
  if (ctx.argv.size() != 2) return arity_error(lower);
  const std::string_view key = ctx.argv[1];
  if (detail::lazy_expire_on_read(ctx.services.store, ctx.db, key)) return w::resp_integer(-2);
  std::optional<std::optional<uint64_t>> found;
  {
    store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
    if (auto v = r.map().get_expiring(key)) found = v->second;
  }
  if (!found) return w::resp_integer(-2);
  if (!*found) return w::resp_integer(-1);
  const uint64_t d = **found;
  switch (form) {
    case TtlForm::Ttl: {
      const int64_t r = helpers::ttl_remaining_ms(d);
      // Rounds to the nearest second: 1499 ms gives 1, 1500 gives 2, and 400 gives 0 although the
      // key is still alive.
      return w::resp_integer(static_cast<int64_t>((static_cast<__int128>(r) + 500) / 1000));
    }
    case TtlForm::Pttl:
      return w::resp_integer(helpers::ttl_remaining_ms(d));
    case TtlForm::ExpireTime:
    case TtlForm::PexpireTime: {
      const helpers::WallTime t{static_cast<int64_t>(d / 1000), static_cast<uint32_t>((d % 1000) * 1000000)};
      return w::resp_integer(system_time_to_unix(t, form == TtlForm::PexpireTime));
    }
  }
  return w::resp_integer(-2);
}

}  // namespace

// Converts a wall time to unix milliseconds or rounded seconds. Times before 1970 become 0, and
// nanoseconds below a millisecond are cut off before any rounding.
int64_t system_time_to_unix(helpers::WallTime t, bool millis) noexcept {
  __int128 ms = 0;
  if (t.secs >= 0) ms = static_cast<__int128>(t.secs) * 1000 + t.nanos / 1000000;
  constexpr __int128 TWO63 = static_cast<__int128>(1) << 63;
  if (millis) return ms >= TWO63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ms);
  // The largest int64 millisecond count, 9223372036854775807, rounded to seconds, so both units
  // stop at the same instant.
  if (ms >= TWO63) return 9223372036854776;
  return static_cast<int64_t>((ms + 500) / 1000);
}

// Switches on the name's length first, so a name is compared with only a few candidates. A new
// command must go under the case for its exact length or it will never match. Names not served
// here leave the switch and return nothing, which is different from an error reply.
MaybeReply handle(CommandContext& ctx, std::string_view name) {
  switch (name.size()) {
    case 3:
      if (name_is(name, "TTL")) return ttl(ctx, TtlForm::Ttl, "ttl");
      if (name_is(name, "DEL")) return del(ctx);
      break;
    case 4:
      if (name_is(name, "SCAN")) return detail::scan(ctx);
      if (name_is(name, "KEYS")) return detail::keys(ctx);
      if (name_is(name, "TYPE")) return type(ctx);
      if (name_is(name, "PTTL")) return ttl(ctx, TtlForm::Pttl, "pttl");
      if (name_is(name, "COPY")) return detail::copy(ctx);
      if (name_is(name, "MOVE")) return detail::move(ctx);
      if (name_is(name, "DUMP")) return detail::dump(ctx);
      // SORT and SORT_RO share one function; the flag is true for the read-only form.
      if (name_is(name, "SORT")) return detail::sort(ctx, false);
      break;
    case 5:
      if (name_is(name, "TOUCH")) return touch(ctx);
      break;
    case 6:
      if (name_is(name, "OBJECT")) return detail::object(ctx);
      if (name_is(name, "RENAME")) return detail::rename(ctx, false);
      if (name_is(name, "UNLINK")) return del(ctx);
      if (name_is(name, "SWAPDB")) return detail::swapdb(ctx);
      // EXPIRE belongs to the string family, which calls apply_expire; this
      // branch serves it while that family does not answer it.
      if (name_is(name, "EXPIRE")) return detail::expire_command(ctx, name);
      break;
    case 7:
      if (name_is(name, "PERSIST")) return detail::persist(ctx);
      if (name_is(name, "PEXPIRE")) return detail::expire_command(ctx, name);
      if (name_is(name, "RESTORE")) return detail::restore(ctx);
      if (name_is(name, "SORT_RO")) return detail::sort(ctx, true);
      break;
    case 8:
      if (name_is(name, "EXPIREAT")) return detail::expire_command(ctx, name);
      // The flag marks the NX form; plain RENAME passes false to the same function.
      if (name_is(name, "RENAMENX")) return detail::rename(ctx, true);
      break;
    case 9:
      if (name_is(name, "PEXPIREAT")) return detail::expire_command(ctx, name);
      if (name_is(name, "RANDOMKEY")) return detail::randomkey(ctx);
      break;
    case 10:
      if (name_is(name, "EXPIRETIME")) return ttl(ctx, TtlForm::ExpireTime, "expiretime");
      break;
    case 11:
      if (name_is(name, "PEXPIRETIME")) return ttl(ctx, TtlForm::PexpireTime, "pexpiretime");
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::generics
