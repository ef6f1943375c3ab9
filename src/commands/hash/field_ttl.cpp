// Field deadlines: the HEXPIRE family and HPERSIST (setting and clearing), the
// HTTL family (reading), and HSTRLEN.
#include <algorithm>
#include <utility>

#include "commands/hash/hash_internal.h"
#include "replication/script_feed.h"
#include "resp/errors.h"
#include "stats/stats.h"

namespace velmor::commands::hash::detail {

namespace {

using resp::write::resp_integer;

// The first value that is too large for an absolute time in milliseconds. MAX_SECONDS is the same
// limit in whole seconds and is itself allowed: 70368744177 * 1000 is 70368744177000, just under
// 2^46 = 70368744177664.
constexpr uint64_t CEILING_MS = uint64_t{1} << 46;
constexpr int64_t MAX_SECONDS = 70368744177;
constexpr char NEGATIVE_TIME[] = "ERR invalid expire time, must be >= 0";

enum class Condition : uint8_t { None, Nx, Xx, Gt, Lt };

Reply codes_reply(const std::vector<int>& codes) {
  Reply out;
  write_header(out, '*', codes.size());
  for (int c : codes) resp::write::write_integer(out, c);
  return out;
}

// Answers for a missing key, or a hash with none of the named fields: one -2 for each requested
// name, repeated names included.
Reply minus_two(std::size_t n) { return codes_reply(std::vector<int>(n, -2)); }

// While this holds, a deadline that has already passed is stored like any other instead of
// deleting the field at once.
bool fields_held() noexcept { return keyspace::expiry::REPLAYING != 0 || keyspace::expiry::FIELDS_HELD != 0; }

// The per-field judgement of the setting commands under the hash's write lock.
std::vector<int> apply_to_hashex(types::SharedObject<HashInner>& o, const std::vector<std::string>& fields,
                                 uint64_t deadline, Condition cond, bool past) {
  // One code per field in the order given, which cmd_hexpire relies on to pair codes with names:
  // -2 absent, 0 condition not met, 1 deadline set, 2 deleted.
  std::vector<int> codes;
  codes.reserve(fields.size());
  const bool delete_past = past && !fields_held();
  types::WriteGuard g(o.lock);
  HashInner& h = o.value;
  for (const std::string& f : fields) {
    if (!h.fields.contains(f)) {
      codes.push_back(-2);
      continue;
    }
    // The deadline is read afresh for each name, so a repeated name sees the effect of its first
    // mention: with NX, f given twice answers 1 and then 0.
    const std::optional<uint64_t> d = h.expiries.deadline_of(f);
    bool apply = true;
    switch (cond) {
      case Condition::None: break;
      case Condition::Nx: apply = !d; break;
      case Condition::Xx: apply = d.has_value(); break;
      // A field without a deadline counts as one that lasts for ever, so GT does not apply to it
      // and LT does. An equal deadline satisfies neither.
      case Condition::Gt: apply = d && deadline > *d; break;
      case Condition::Lt: apply = !d || deadline < *d; break;
    }
    if (!apply) {
      codes.push_back(0);
    } else if (delete_past) {
      h.evict_field(f);
      codes.push_back(2);
    } else {
      h.expiries.insert(f, deadline);
      codes.push_back(1);
    }
  }
  return codes;
}

}  // namespace

// Expects arguments already put in order by canonical_field_args, as it indexes argv up to 3
// without a size check. Everything is parsed before the key is touched, so a bad time or word
// changes nothing; effects and events follow once the locks are gone.
Reply cmd_hexpire(CommandContext& ctx, Argv argv, std::string_view name) {
  const std::string_view key = argv[1];
  const std::optional<int64_t> v = helpers::parse_i64(argv[2]);
  if (!v) return err(NOT_INTEGER);
  const bool seconds = name == "HEXPIRE" || name == "HEXPIREAT";
  const bool absolute = name == "HEXPIREAT" || name == "HPEXPIREAT";
  uint64_t deadline = 0;
  bool past = false;
  // Built only when answered: writing an error reply counts it.
  auto invalid = [&] {
    Reply r;
    helpers::invalid_field_expire_time(r, name);
    return r;
  };
  if (!absolute) {
    if (*v < 0) return err(NEGATIVE_TIME);
    const std::optional<uint64_t> d = helpers::field_deadline_after(*v, seconds);
    if (!d) return invalid();
    deadline = *d;
    // A relative time of zero is past by definition, with no comparison against the clock.
    past = *v == 0;
  } else {
    if (*v < 0 && !tolerant(ctx)) return err(NEGATIVE_TIME);
    // The range is tested before the multiplication below, so seconds times 1000 cannot overflow
    // and the deadline stays under CEILING_MS.
    if (seconds ? *v > MAX_SECONDS : *v >= static_cast<int64_t>(CEILING_MS)) return invalid();
    // A negative time gets this far only when tolerant accepts it. It becomes 0, because casting
    // it to unsigned would turn it into a huge future time.
    deadline = *v <= 0 ? 0 : static_cast<uint64_t>(*v) * (seconds ? 1000 : 1);
    past = has_come(deadline, *v <= 0);
  }
  // [name, key, time, (condition), FIELDS, n, fields...] after normalisation.
  Condition cond = Condition::None;
  std::size_t clause = 3;
  if (!is_word(argv[3], "FIELDS")) {
    const std::string_view c = argv[3];
    // The last branch takes whatever word remains as LT, which is right only because the
    // normalisation has already refused words other than the four conditions.
    cond = is_word(c, "NX") ? Condition::Nx : is_word(c, "XX") ? Condition::Xx : is_word(c, "GT") ? Condition::Gt : Condition::Lt;
    clause = 4;
  }
  std::vector<std::string> fields;
  // The 2 stands for FIELDS and the count. In HEXPIRE k 10 NX FIELDS 2 a b the clause is at 4, so
  // 8 - 4 - 2 = 2 names are read, starting at index 6.
  fields.reserve(argv.size() - clause - 2);
  for (std::size_t i = clause + 2; i < argv.size(); ++i) fields.push_back(field_text(argv[i]));

  replication::script_feed::effects_begin_if_read(ctx);
  expire_before(ctx, key);

  std::vector<int> codes;
  {
    // Declared before w because locals are destroyed in reverse order: the value taken out of the
    // map is dropped only after the shard lock has gone.
    std::optional<store::shard_map::Taken> replaced;  // released after the unlock
    store::ShardWrite w = shard(ctx, key).write();
    const std::optional<store::shard_map::ValueRef> found = w.map().get(key);
    if (!found) return minus_two(fields.size());
    const types::Kind kind = found->kind();
    if (kind == types::Kind::Hash) {
      // No field of a plain hash has a deadline: XX and GT apply to none of
      // them, the other conditions to all. The hash takes the kind that
      // holds deadlines only when one is set: a command that sets none
      // leaves it as a replica and the log, which never see that command,
      // have it.
      auto& o = found->value().object<FieldMap>();
      const bool sets_none = cond == Condition::Xx || cond == Condition::Gt;
      const bool deletes = !sets_none && past && !fields_held();
      bool any = false;
      {
        types::WriteGuard g(o.lock);
        for (const std::string& f : fields) {
          if (!o.value.contains(f)) {
            codes.push_back(-2);
            continue;
          }
          any = true;
          if (sets_none) {
            codes.push_back(0);
          } else if (deletes) {
            types::hash_remove(o.value, f);
            codes.push_back(2);
          } else {
            // When a deadline is to be set, one present field is enough to know that the
            // conversion is needed. The codes gathered so far are then overwritten by the full
            // result of apply_to_hashex.
            break;
          }
        }
      }
      // With none of the fields present there is nothing to set, so the hash is left unconverted
      // and no effect or event follows.
      if (!any) return minus_two(fields.size());
      if (!sets_none && !deletes) {
        types::VelmorValue hv = convert_to_expiring(w, key, *found, replaced);
        codes = apply_to_hashex(hv.object<HashInner>(), fields, deadline, cond, past);
      }
    } else if (kind == types::Kind::ExpiringHash) {
      codes = apply_to_hashex(found->value().object<HashInner>(), fields, deadline, cond, past);
    } else {
      return err(WRONGTYPE);
    }
    w.release();
  }

  std::vector<std::string> set, deleted;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == 1) set.push_back(fields[i]);
    if (codes[i] == 2) deleted.push_back(fields[i]);
  }
  // The effect carries the absolute deadline in milliseconds whatever unit or form the client
  // used, and names only the fields that really changed. A relative time would give another
  // deadline when applied later.
  record_field_effect("HPEXPIREAT", key, true, deadline, set);
  record_field_effect("HDEL", key, false, 0, deleted);
  notify_both(ctx, "hexpire", key, set);
  notify_both(ctx, "hdel", key, deleted);
  return codes_reply(codes);
}

Reply run_hpersist(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  // The shortest valid form has five words: name, key, FIELDS, count and one field. This also
  // makes position 2 safe to index in the parser.
  if (argv.size() < 5) return err(resp::errors::wrong_arity("hpersist"));
  auto parsed = parse_hfe_read_tail(argv, 2);
  if (Reply* e = std::get_if<Reply>(&parsed)) return std::move(*e);
  const std::vector<std::string>& fields = std::get<std::vector<std::string>>(parsed);
  const std::string_view key = argv[1];
  replication::script_feed::effects_begin_if_read(ctx);
  expire_before(ctx, key);

  std::vector<int> codes;
  codes.reserve(fields.size());
  // A read lock on the shard is enough, since the map keeps its entry and only the hash changes,
  // under its own write lock. This guard lives until the function returns, so the effect and the
  // events are produced while it is held.
  const store::ShardRead r = shard(ctx, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v) return minus_two(fields.size());
  if (v->kind() == types::Kind::Hash) {
    auto& o = v->value().object<FieldMap>();
    types::ReadGuard g(o.lock);
    // A plain hash holds no deadlines, so a present field can only answer -1.
    for (const std::string& f : fields) codes.push_back(o.value.contains(f) ? -1 : -2);
    return codes_reply(codes);
  }
  if (v->kind() != types::Kind::ExpiringHash) return err(WRONGTYPE);
  std::vector<std::string> persisted;
  {
    auto& o = v->value().object<HashInner>();
    types::WriteGuard g(o.lock);
    for (const std::string& f : fields) {
      if (!o.value.fields.contains(f)) {
        codes.push_back(-2);
      } else if (o.value.expiries.remove(f)) {
        codes.push_back(1);
        persisted.push_back(f);
      } else {
        codes.push_back(-1);
      }
    }
  }
  record_field_effect("HPERSIST", key, false, 0, persisted);
  notify_both(ctx, "hpersist", key, persisted);
  return codes_reply(codes);
}

// The mode picks the answer: 0 is the seconds left, 1 the milliseconds left, 2 the deadline in
// seconds, and other values the deadline in milliseconds.
Reply run_hfe_read(CommandContext& ctx, std::string_view name, int mode) {
  const Argv argv = ctx.argv;
  if (argv.size() <= 4) return err(resp::errors::wrong_arity(name));
  auto parsed = parse_hfe_read_tail(argv, 2);
  if (Reply* e = std::get_if<Reply>(&parsed)) return std::move(*e);
  const std::vector<std::string>& fields = std::get<std::vector<std::string>>(parsed);
  const std::string_view key = argv[1];
  // The same reading of the clock decides both which fields are visible and how much time is left,
  // so the two cannot disagree.
  const uint64_t now = expire_before(ctx, key);

  std::vector<int64_t> out;
  out.reserve(fields.size());
  {
    const store::ShardRead r = shard(ctx, key).read();
    const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
    if (!v) return minus_two(fields.size());
    if (v->kind() == types::Kind::Hash) {
      auto& o = v->value().object<FieldMap>();
      types::ReadGuard g(o.lock);
      for (const std::string& f : fields) out.push_back(o.value.contains(f) ? -1 : -2);
    } else if (v->kind() == types::Kind::ExpiringHash) {
      auto& o = v->value().object<HashInner>();
      types::ReadGuard g(o.lock);
      const HashInner& h = std::as_const(o.value);
      const Visible seen = visible(ctx, h, now);
      for (const std::string& f : fields) {
        // Presence is asked of the view made for this moment, not of the stored fields, while the
        // deadline comes from the hash itself.
        if (!seen.fields().contains(f)) {
          out.push_back(-2);
          continue;
        }
        const std::optional<uint64_t> d = h.expiries.deadline_of(f);
        if (!d) {
          out.push_back(-1);
          continue;
        }
        // Rounds up, so a field with 1 ms left reports 1 second and not 0; 1500 ms gives 2 and
        // 1000 ms gives 1.
        auto ceil_s = [](uint64_t ms) { return ms / 1000 + (ms % 1000 != 0 ? 1 : 0); };
        // A deadline behind the clock gives 0; the unsigned subtraction would otherwise wrap to an
        // enormous value.
        const uint64_t left = *d >= now ? *d - now : 0;
        uint64_t value = 0;
        switch (mode) {
          case 0: value = ceil_s(left); break;
          case 1: value = left; break;
          case 2: value = ceil_s(*d); break;
          default: value = *d; break;
        }
        // The cap keeps the cast from going negative, where a time could be confused with the
        // codes -1 and -2.
        out.push_back(static_cast<int64_t>(std::min<uint64_t>(value, INT64_MAX)));
      }
    } else {
      return err(WRONGTYPE);
    }
  }
  Reply reply;
  write_header(reply, '*', out.size());
  for (int64_t x : out) resp::write::write_integer(reply, x);
  return reply;
}

Reply run_hstrlen(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("hstrlen"));
  const std::string field = field_text(ctx.argv[2]);
  auto res = with_hash_fields(ctx, ctx.argv[1], [&](const FieldsShown& view) -> int64_t {
    const ElemBytes* v = view.get(field);
    // An absent field has length 0, the same answer as an empty value. Either way the lookup
    // counts as a hit, because the hash itself was found.
    return v == nullptr ? 0 : static_cast<int64_t>(v->size());
  });
  if (auto* n = std::get_if<int64_t>(&res)) {
    stats::record_hit();
    return resp_integer(*n);
  }
  // Both a missing key and a key of the wrong type count as a miss; only the second is answered
  // with an error.
  stats::record_miss();
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  return resp_integer(0);
}

}  // namespace velmor::commands::hash::detail
