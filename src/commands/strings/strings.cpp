// String family: dispatch, the single-key reads and writes (GET, SETNX, SETEX,
// PSETEX, GETSET, GETEX, GETDEL, EXISTS) and the family's shared keyspace steps.
#include "commands/strings/strings.h"

#include <cstring>

#include "base/names.h"
#include "commands/strings/strings_internal.h"
#include "keyspace/expiry.h"
#include "events/keyspace_events.h"
#include "resp/errors.h"
#include "search/catalogue/hooks.h"
#include "types/shared_bytes.h"
#include "stats/stats.h"
#include "base/utf8.h"

namespace velmor::commands::strings {

using resp::write::resp_bulk;
using resp::write::resp_integer;
using resp::write::resp_null_bulk;
using resp::write::resp_simple;

namespace detail {

// This hands back the lock object, not a hold. Callers reach the map through the read() or write()
// hold they take on it, and the hold's scope decides how long the shard stays locked.
store::ShardLock& shard(const CommandContext& ctx, std::string_view key) {
  return store::shard_for(ctx.services.store, ctx.db, key);
}

void notify(const CommandContext& ctx, uint32_t cls, std::string_view event, std::string_view key) {
  events::notify(ctx.services.events.get(), ctx.db, cls, event, key);
}

// Either source is enough: the context's own replicated flag, or a nonzero REPLAYING. Besides
// loosening time parsing, GETEX uses it to store a deadline that has already passed instead of
// deleting the key.
bool tolerant(const CommandContext& ctx) noexcept { return ctx.replicated || keyspace::expiry::REPLAYING != 0; }

void expire_before_write(const CommandContext& ctx, std::string_view key) {
  // Call this before taking the key's shard lock: both helpers are handed the store rather than an
  // existing hold. The test comes first, so a key that is not due skips the deletion call.
  if (commands::helpers::is_expired(ctx.services.store, ctx.db, key))
    commands::helpers::delete_key_if_expired(ctx.services.store, ctx.db, key);
}

void expire_after_read_miss(const CommandContext& ctx, std::string_view key) {
  // Only a miss can be a due key, so the hit path never pays for this test.
  // A read leaves the key in place while a pause holds writes.
  commands::helpers::lazy_expire_on_read(ctx.services.store, ctx.db, key);
}

void unindex_if_document(const CommandContext& ctx, types::Kind replaced, std::string_view key) {
  // Callers start with Kind::String when nothing was replaced, so a fresh key and a replaced
  // string both fall through here without touching the search indexes.
  if (replaced == types::Kind::Hash || replaced == types::Kind::Json || replaced == types::Kind::ExpiringHash)
    ::velmor::search::maybe_unindex(*ctx.services.search, ctx.db, key);
}

std::optional<std::string> upper_word(std::string_view word, std::size_t max_len) {
  // The length is checked before the copy, so a long argument costs no allocation. GETEX passes 7,
  // the length of PERSIST: an 8-byte word gives nothing.
  if (word.size() > max_len) return std::nullopt;
  std::string out(word);
  // Only the bytes a to z change, by 32: 'p' (112) becomes 'P' (80). Digits, punctuation and
  // non-ASCII bytes stay as they are, whatever the locale.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool valid_utf8(std::string_view s) noexcept { return base::utf8::valid(s); }

// --- Keyspace steps ----------------------------------------------------------------

std::variant<uint64_t, Reply> deadline_ms(std::string_view amount, helpers::TimeArg kind, std::string_view message,
                                          bool tol) {
  helpers::Or<helpers::WallTime> d = helpers::key_deadline(amount, kind, message, tol);
  // The helper's error already is the reply to send, so callers return it unchanged. On success
  // they get an absolute time, not the amount the client gave.
  if (!d.ok()) return d.take_error();
  return helpers::unix_ms(d.value());
}

std::optional<types::Kind> store_value_expiring(const CommandContext& ctx, std::string_view key,
                                                types::VelmorValue value, std::optional<uint64_t> deadline) {
  // Declared before the hold so that it outlives it: the replaced entry is destroyed when the
  // function returns, after the release below, and other keys of the shard do not wait for that.
  std::optional<store::shard_map::Taken> old;
  store::ShardWrite w = shard(ctx, key).write();
  old = w.map().insert_expiring(key, std::move(value), deadline);
  w.release();
  if (!old) return std::nullopt;
  return old->value().kind();
}

// --- Single-key commands -----------------------------------------------------------

Reply cmd_get(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return err("ERR wrong number of args for 'get' command");
  const std::string_view key = ctx.argv[1];
  {
    store::ShardRead r = shard(ctx, key).read();
    if (auto v = r.map().get(key)) {
      if (!v->is_string()) {
        // A key of another kind counts as a miss, the same as an absent one.
        stats::record_miss();
        return err(WRONGTYPE);
      }
      stats::record_hit();
      return resp_bulk(v->as_str().view());
    }
  }
  // The block above has already dropped the read hold, so the expiry step starts with this command
  // holding no shard lock.
  expire_after_read_miss(ctx, key);
  stats::record_miss();
  return resp_null_bulk();
}

Reply cmd_setnx(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("setnx"));
  const std::string_view key = ctx.argv[1];
  // Removing a due key first puts its expiry announcement ahead of the "set" event raised below.
  expire_before_write(ctx, key);
  {
    store::ShardWrite w = shard(ctx, key).write();
    // A live value of any kind blocks the write, not just a string. The test and the write share
    // one exclusive hold, so two SETNX on the same key cannot both find it absent.
    if (w.map().get(key)) return resp_integer(0);
    store::shard_map::Written out = w.map().set_str(key, ctx.argv[2]);
    (void)out;
  }
  notify(ctx, CLASS_STRING, "set", key);
  return resp_integer(1);
}

Reply cmd_setex(CommandContext& ctx, bool millis) {
  if (ctx.argv.size() != 4)
    return err(millis ? resp::errors::wrong_arity("psetex")
                      : resp::errors::wrong_arity("setex"));
  const std::string_view key = ctx.argv[1];
  auto deadline = deadline_ms(ctx.argv[2], millis ? helpers::TimeArg::Px : helpers::TimeArg::Ex,
                               millis ? "ERR invalid expire time in 'psetex' command"
                                      : "ERR invalid expire time in 'setex' command",
                               tolerant(ctx));
  // The time is settled before the shard is locked, so a bad one leaves the old value and its
  // deadline untouched.
  if (auto* e = std::get_if<Reply>(&deadline)) return std::move(*e);
  types::Kind replaced = types::Kind::String;
  {
    store::ShardWrite w = shard(ctx, key).write();
    store::shard_map::Written out = w.map().set_str_expiring(key, ctx.argv[3], std::get<uint64_t>(deadline));
    if (out.old) replaced = out.old->value().kind();
    // Without this release, out, declared after w, would be destroyed first, and the old value
    // would be freed with the shard still locked.
    w.release();
  }
  unindex_if_document(ctx, replaced, key);
  notify(ctx, CLASS_STRING, "set", key);
  notify(ctx, CLASS_GENERIC, "expire", key);
  return resp_simple("OK");
}

Reply cmd_getset(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("getset"));
  const std::string_view key = ctx.argv[1];
  Reply reply;
  types::Kind replaced = types::Kind::String;
  {
    store::ShardWrite w = shard(ctx, key).write();
    if (auto v = w.map().get(key)) {
      if (!v->is_string()) {
        stats::record_miss();
        return err(WRONGTYPE);
      }
      stats::record_hit();
      // The reply must be built before the write below, which replaces the string this view points
      // into.
      reply = resp_bulk(v->as_str().view());
    } else {
      stats::record_miss();
      reply = resp_null_bulk();
    }
    // Passing no deadline means the new value never expires, even if the old one had a deadline.
    store::shard_map::Written out = w.map().set_str_expiring(key, ctx.argv[2], std::nullopt);
    // A non-string that get() reported was refused above, so another kind can come only from an
    // entry get() did not report, such as one past its deadline.
    if (out.old) replaced = out.old->value().kind();
    w.release();
  }
  unindex_if_document(ctx, replaced, key);
  notify(ctx, CLASS_STRING, "set", key);
  return reply;
}

Reply cmd_getex(CommandContext& ctx) {
  if (ctx.argv.size() < 2) return err(resp::errors::wrong_arity("getex"));
  const std::string_view key = ctx.argv[1];
  std::optional<helpers::TimeArg> kind;
  std::string_view amount;
  bool persist = false;
  for (std::size_t i = 2; i < ctx.argv.size(); ++i) {
    const std::string_view a = ctx.argv[i];
    if (auto t = helpers::time_arg_of_option(a)) {
      // Repeating the same option is accepted and the last amount wins: EX 10 EX 20 uses 20. EX 10
      // PX 20, a time option after PERSIST, or an option without its amount is a syntax error.
      if (persist || (kind && *kind != *t) || i + 1 >= ctx.argv.size()) return err(SYNTAX);
      kind = t;
      amount = ctx.argv[++i];
      continue;
    }
    auto up = upper_word(a, 7);
    // PERSIST may be repeated, but not after a time option.
    if (up && *up == "PERSIST" && !kind) {
      persist = true;
      continue;
    }
    return err(SYNTAX);
  }
  if (commands::helpers::is_expired(ctx.services.store, ctx.db, key)) {
    commands::helpers::delete_key_if_expired(ctx.services.store, ctx.db, key);
    return resp_null_bulk();
  }
  types::shared_bytes::SharedBytes bytes;
  {
    store::ShardRead r = shard(ctx, key).read();
    auto v = r.map().get(key);
    if (!v) {
      stats::record_miss();
      return resp_null_bulk();
    }
    if (!v->is_string()) {
      stats::record_miss();
      return err(WRONGTYPE);
    }
    stats::record_hit();
    // This share keeps the bytes readable after the hold ends, so the reply can still be built at
    // the end even when the key is deleted in between.
    bytes = v->as_str().to_shared();
  }
  if (persist) {
    if (helpers::clear_expiry(ctx.services.store, ctx.db, key)) notify(ctx, CLASS_GENERIC, "persist", key);
  } else if (kind) {
    // The amount is checked only after the read, so an absent key answers null and a wrong kind
    // WRONGTYPE even when the amount is invalid.
    auto deadline = deadline_ms(amount, *kind, "ERR invalid expire time in 'getex' command", tolerant(ctx));
    if (auto* e = std::get_if<Reply>(&deadline)) return std::move(*e);
    const uint64_t ms = std::get<uint64_t>(deadline);
    // A deadline at or before the current time deletes the key, and the event is then "del" rather
    // than "expire". The client still receives the value.
    if (ms > store::shard_map::wall_ms() || tolerant(ctx)) {
      if (helpers::set_expiry(ctx.services.store, ctx.db, key, ms)) notify(ctx, CLASS_GENERIC, "expire", key);
    } else if (helpers::delete_key(ctx.services.store, ctx.db, key)) {
      ::velmor::search::maybe_unindex(*ctx.services.search, ctx.db, key);
      notify(ctx, CLASS_GENERIC, "del", key);
    }
  }
  return resp_bulk(bytes.view());
}

Reply cmd_getdel(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return err(resp::errors::wrong_arity("getdel"));
  const std::string_view key = ctx.argv[1];
  if (commands::helpers::is_expired(ctx.services.store, ctx.db, key)) {
    commands::helpers::delete_key_if_expired(ctx.services.store, ctx.db, key);
    return resp_null_bulk();
  }
  Reply reply;
  std::optional<store::shard_map::Taken> taken;
  {
    store::ShardWrite w = shard(ctx, key).write();
    // A due entry reads as absent: test liveness before the unconditional removal.
    if (!w.map().peek(key)) {
      stats::record_miss();
      return resp_null_bulk();
    }
    // The kind test and the removal are one step, so a non-string stays in place. The key was
    // found live under this same hold, which is why any outcome but Removed is answered WRONGTYPE.
    store::shard_map::RemovedIf out =
        w.map().remove_if(key, [](const store::shard_map::ValueRef& v) { return v.is_string(); });
    if (out.outcome != store::shard_map::RemovedIf::Outcome::Removed) {
      stats::record_miss();
      return err(WRONGTYPE);
    }
    reply = resp_bulk(out.entry->value().as_str().view());
    // Moving the entry outside the block lets it be freed when the command returns, after the
    // shard is released.
    taken = std::move(out.entry);
    w.release();
  }
  stats::record_hit();
  notify(ctx, CLASS_GENERIC, "del", key);
  return reply;
}

Reply cmd_exists(CommandContext& ctx) {
  if (ctx.argv.size() < 2) return err(resp::errors::wrong_arity("exists"));
  int64_t total = 0;
  // Each mention counts, so EXISTS a a gives 2 when a is present. Shards are locked one key at a
  // time, so the total is not a snapshot of all the keys at one instant.
  for (std::size_t i = 1; i < ctx.argv.size(); ++i) {
    const std::string_view key = ctx.argv[i];
    bool present;
    {
      store::ShardRead r = shard(ctx, key).read();
      present = r.map().peek(key).has_value();
    }
    if (present) ++total;
    else expire_after_read_miss(ctx, key);
  }
  return resp_integer(total);
}

}  // namespace detail

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  using namespace detail;
  // Grouping by length means a name is compared only with commands of its own size; other lengths,
  // such as 7, reach the final return without a comparison.
  switch (name.size()) {
    case 3:
      if (name_is(name, "GET")) return cmd_get(ctx);
      if (name_is(name, "SET")) return cmd_set(ctx);
      if (name_is(name, "LCS")) return cmd_lcs(ctx);
      break;
    case 4:
      // The four integer counters share one handler: the sign sets the direction, and the last
      // flag is true just for INCRBY and DECRBY.
      if (name_is(name, "INCR")) return cmd_incr(ctx, "incr", 1, false);
      if (name_is(name, "MSET")) return cmd_mset(ctx);
      if (name_is(name, "MGET")) return cmd_mget(ctx);
      if (name_is(name, "DECR")) return cmd_incr(ctx, "decr", -1, false);
      break;
    case 5:
      if (name_is(name, "SETEX")) return cmd_setex(ctx, false);
      if (name_is(name, "SETNX")) return cmd_setnx(ctx);
      if (name_is(name, "GETEX")) return cmd_getex(ctx);
      if (name_is(name, "DELEX")) return cmd_delex(ctx);
      break;
    case 6:
      if (name_is(name, "EXISTS")) return cmd_exists(ctx);
      if (name_is(name, "STRLEN")) return cmd_strlen(ctx);
      if (name_is(name, "APPEND")) return cmd_append(ctx);
      if (name_is(name, "GETDEL")) return cmd_getdel(ctx);
      if (name_is(name, "GETSET")) return cmd_getset(ctx);
      if (name_is(name, "PSETEX")) return cmd_setex(ctx, true);
      if (name_is(name, "MSETNX")) return cmd_msetnx(ctx);
      if (name_is(name, "INCRBY")) return cmd_incr(ctx, "incrby", 1, true);
      if (name_is(name, "DECRBY")) return cmd_incr(ctx, "decrby", -1, true);
      if (name_is(name, "INCREX")) return cmd_increx(ctx);
      // SUBSTR is served by the GETRANGE handler, so a change there affects both commands.
      if (name_is(name, "SUBSTR")) return cmd_getrange(ctx);
      if (name_is(name, "DIGEST")) return cmd_digest(ctx);
      if (name_is(name, "MSETEX")) return cmd_msetex(ctx);
      break;
    case 8:
      if (name_is(name, "GETRANGE")) return cmd_getrange(ctx);
      if (name_is(name, "SETRANGE")) return cmd_setrange(ctx);
      break;
    case 11:
      if (name_is(name, "INCRBYFLOAT")) return cmd_incrbyfloat(ctx);
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::strings
