// HGETEX (read fields, and set, clear or delete their deadlines) and HSETEX
// (write fields with a shared deadline, kept deadlines or existence
// conditions). Both record deterministic effects with absolute times.
#include "commands/hash/hash_internal.h"
#include "replication/script_feed.h"
#include "resp/errors.h"
#include "stats/stats.h"
#include "search/catalogue/hooks.h"

namespace velmor::commands::hash::detail {

namespace {

// These limits repeat those of field_ttl.cpp. Changing one copy alone would make HEXPIREAT and the
// EXAT option accept different ranges.
constexpr uint64_t CEILING_MS = uint64_t{1} << 46;
constexpr int64_t MAX_SECONDS = 70368744177;
constexpr char NEGATIVE_TIME[] = "ERR invalid expire time, must be >= 0";

// Read and Persist arise only in HGETEX; NoTime, KeepTtl and SetWhereNone only in HSETEX. Set and
// Delete are shared, and are the two that time_option can return.
enum class Action : uint8_t { Read, Persist, Set, Delete, NoTime, KeepTtl, SetWhereNone };

// Both commands test this after parsing their time: while it holds, Delete becomes Set, and the
// field stays with a deadline that has already passed.
bool fields_held() noexcept { return keyspace::expiry::REPLAYING != 0 || keyspace::expiry::FIELDS_HELD != 0; }

Reply nulls(const CommandContext& ctx, std::size_t n) {
  Reply out;
  write_header(out, '*', n);
  for (std::size_t i = 0; i < n; ++i) out.append(null_for(ctx));
  return out;
}

Reply invalid_time(std::string_view name) {
  Reply r;
  helpers::invalid_field_expire_time(r, name);
  return r;
}

// A time option's value: the action and its time, or the error reply.
std::variant<std::pair<Action, uint64_t>, Reply> time_option(const CommandContext& ctx, std::string_view word,
                                                             std::string_view value, std::string_view name) {
  const std::optional<int64_t> v = helpers::parse_i64(value);
  if (!v) return err(NOT_INTEGER);
  // A word other than EX, PX or EXAT ends up treated as an absolute time in milliseconds, so
  // callers must pass only the four time options.
  const bool seconds = is_word(word, "EX") || is_word(word, "EXAT");
  if (is_word(word, "EX") || is_word(word, "PX")) {
    if (*v < 0) return err(NEGATIVE_TIME);
    // Zero means delete now, yet the current time goes along with it: if the caller turns Delete
    // into Set, there is a real deadline to store.
    if (*v == 0) return std::pair{Action::Delete, now_ms()};
    const std::optional<uint64_t> d = helpers::field_deadline_after(*v, seconds);
    if (!d) return invalid_time(name);
    return std::pair{Action::Set, *d};
  }
  if (*v < 0 && !tolerant(ctx)) return err(NEGATIVE_TIME);
  // Tested before the multiplication, so the product fits: EXAT 1700000000 becomes 1700000000000
  // ms.
  if (seconds ? *v > MAX_SECONDS : *v >= static_cast<int64_t>(CEILING_MS)) return invalid_time(name);
  const uint64_t time = *v <= 0 ? 0 : static_cast<uint64_t>(*v) * (seconds ? 1000 : 1);
  // A time that has come is not an error; it asks for deletion. The time is returned in both cases
  // because the caller may still need it for Set.
  return std::pair{has_come(time, *v <= 0) ? Action::Delete : Action::Set, time};
}

// The fields of a hash with deadlines under HGETEX's action; records the
// effects and raises the events itself.
Reply hgetex_apply(const CommandContext& ctx, std::string_view key, const types::VelmorValue& value,
                   const std::vector<std::string>& fields, Action action, uint64_t time, uint64_t clock) {
  Reply out;
  // The header promises one element per requested field, so each turn of the loop must append
  // exactly one, a null or a value, or the client would lose its place in the reply.
  write_header(out, '*', fields.size());
  std::vector<std::string> touched;
  {
    auto& o = value.object<HashInner>();
    types::WriteGuard g(o.lock);
    HashInner& h = o.value;
    // Fields past their deadline may still be stored at this point. Under every policy but 2 they
    // are answered as null and left alone by the action; when nothing is due, the deadline lookup
    // for each field is skipped.
    const bool hide = h.expiries.any_due(clock) && policy(ctx) != 2;
    for (const std::string& f : fields) {
      const ElemBytes* v = h.fields.find(f);
      if (v != nullptr && hide) {
        const std::optional<uint64_t> d = h.expiries.deadline_of(f);
        // The comparison is strict: with a deadline of 1000 the field still shows at clock 1000
        // and is hidden from 1001.
        if (d && *d < clock) v = nullptr;
      }
      if (v == nullptr) {
        out.append(null_for(ctx));
        continue;
      }
      // The value must be written before the action runs, since v points into the hash and Delete
      // evicts the very field it points at.
      resp::write::write_bulk(out, v->view());
      switch (action) {
        case Action::Persist:
          // A field that had no deadline is still returned to the client but is not counted as
          // touched, so no HPERSIST effect or event names it.
          if (h.expiries.remove(f)) touched.push_back(f);
          break;
        case Action::Set:
          h.expiries.insert(f, time);
          touched.push_back(f);
          break;
        case Action::Delete:
          h.evict_field(f);
          touched.push_back(f);
          break;
        default:
          break;
      }
    }
  }
  // Recording and notifying wait until the hash's write lock has been released at the end of the
  // block above.
  switch (action) {
    case Action::Persist:
      record_field_effect("HPERSIST", key, false, 0, touched);
      notify_both(ctx, "hpersist", key, touched);
      break;
    case Action::Set:
      record_field_effect("HPEXPIREAT", key, true, time, touched);
      notify_both(ctx, "hexpire", key, touched);
      break;
    case Action::Delete:
      record_field_effect("HDEL", key, false, 0, touched);
      notify_both(ctx, "hdel", key, touched);
      break;
    default:
      break;
  }
  return out;
}

// HGETEX's deletion of fields of a plain hash: the values, each present field
// removed, its HDEL recorded and its events raised.
Reply hgetex_delete_plain(const CommandContext& ctx, std::string_view key, const types::VelmorValue& value,
                          const std::vector<std::string>& fields) {
  Reply out;
  write_header(out, '*', fields.size());
  std::vector<std::string> touched;
  {
    auto& o = value.object<FieldMap>();
    types::WriteGuard g(o.lock);
    for (const std::string& f : fields) {
      // Removal hands back the old value, so lookup and deletion are one step. A name given twice
      // yields its value first and null the second time.
      const std::optional<ElemBytes> v = types::hash_remove(o.value, f);
      if (!v) {
        out.append(null_for(ctx));
        continue;
      }
      resp::write::write_bulk(out, v->view());
      touched.push_back(f);
    }
  }
  record_field_effect("HDEL", key, false, 0, touched);
  notify_both(ctx, "hdel", key, touched);
  return out;
}

// The two views borrow from the argument list, or from the rewritten copy in run_hsetex, which
// must therefore outlive the pairs. The field text is the key used in the hash, while field_arg
// keeps the argument as it was sent, for the recorded command.
struct SetexPair {
  std::string field;  // text
  std::string_view field_arg;
  std::string_view value;
};

void record_hsetex_effect(std::string_view key, const std::vector<SetexPair>& pairs, Action action,
                          uint64_t deadline, const std::vector<std::string>& got_deadline) {
  // The fields were written and evicted again within one command, so removing them is the whole
  // lasting effect and the values need not be recorded.
  if (action == Action::Delete) {
    std::vector<std::string> names;
    names.reserve(pairs.size());
    for (const SetexPair& p : pairs) names.push_back(p.field);
    record_field_effect("HDEL", key, false, 0, names);
    return;
  }
  // FNX and FXX are left out on purpose of the recorded words: the command gets here only after
  // its condition passed, so the effect is an unconditional write.
  std::vector<std::string> words{"HSETEX", std::string(key)};
  // SetWhereNone needs two effects: a write that keeps existing deadlines, then HPEXPIREAT for
  // just the fields that had none. HSETEX k 10 KEEPTTL FIELDS 1 f v is recorded as HSETEX k
  // KEEPTTL FIELDS 1 f v, followed by the deadline of f if it received one.
  if (action == Action::KeepTtl || action == Action::SetWhereNone) words.emplace_back("KEEPTTL");
  if (action == Action::Set) {
    words.emplace_back("PXAT");
    words.push_back(std::to_string(deadline));
  }
  words.emplace_back("FIELDS");
  words.push_back(std::to_string(pairs.size()));
  for (const SetexPair& p : pairs) {
    words.emplace_back(p.field_arg);
    words.emplace_back(p.value);
  }
  // The views point into the strings of words, so words must not be changed from here on.
  std::vector<std::string_view> views(words.begin(), words.end());
  replication::script_feed::CHANGED = true;
  replication::script_feed::effect_of_metadata(views);
  if (action == Action::SetWhereNone) record_field_effect("HPEXPIREAT", key, true, deadline, got_deadline);
}

}  // namespace

// Works on arguments already in order, options before the clause, and indexes argv up to 3 without
// a size check. Reading and persisting go through a shard read lock; setting and deleting take the
// write lock, because the hash may have to change its kind.
Reply run_hgetex(CommandContext& ctx, Argv argv) {
  const std::string_view key = argv[1];
  Action action = Action::Read;
  uint64_t time = 0;
  std::size_t clause = 2;
  const std::string_view opt = argv[2];
  if (is_word(opt, "PERSIST")) {
    action = Action::Persist;
    clause = 3;
  } else if (!is_word(opt, "FIELDS")) {
    auto t = time_option(ctx, opt, argv[3], "hgetex");
    if (Reply* e = std::get_if<Reply>(&t)) return std::move(*e);
    std::tie(action, time) = std::get<std::pair<Action, uint64_t>>(t);
    // A time option takes two arguments, so the clause starts at 4; after PERSIST it starts at 3,
    // and with no option at 2.
    clause = 4;
  }
  auto parsed = parse_hfe_read_tail(argv, clause);
  if (Reply* e = std::get_if<Reply>(&parsed)) return std::move(*e);
  const std::vector<std::string>& fields = std::get<std::vector<std::string>>(parsed);
  // The time is kept as it is, so the field ends up with a deadline already reached instead of
  // being removed.
  if (action == Action::Delete && fields_held()) action = Action::Set;

  replication::script_feed::effects_begin_if_read(ctx);
  // This clock value is handed on to hgetex_apply, so the expiry step and the hiding of due fields
  // use the same moment.
  const uint64_t clock = expire_before(ctx, key);

  types::VelmorValue value;
  if (action == Action::Read || action == Action::Persist) {
    {
      const store::ShardRead r = shard(ctx, key).read();
      const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
      if (!v) return nulls(ctx, fields.size());
      // A plain hash has no deadline to clear, so Persist does here just what Read does, with no
      // effect and no event.
      if (v->kind() == types::Kind::Hash) {
        Reply out;
        write_header(out, '*', fields.size());
        {
          auto& o = v->value().object<FieldMap>();
          types::ReadGuard g(o.lock);
          for (const std::string& f : fields) {
            const ElemBytes* e = o.value.find(f);
            if (e != nullptr) {
              resp::write::write_bulk(out, e->view());
            } else {
              out.append(null_for(ctx));
            }
          }
        }
        stats::record_hit();
        return out;
      }
      if (v->kind() != types::Kind::ExpiringHash) {
        stats::record_miss();
        return err(WRONGTYPE);
      }
      // The value is taken out so that hgetex_apply can work under the hash's own lock once the
      // shard lock is gone.
      value = v->to_value();
    }
    stats::record_hit();
    return hgetex_apply(ctx, key, value, fields, action, time, clock);
  }
  bool plain = false;
  {
    std::optional<store::shard_map::Taken> replaced;  // released after the unlock
    store::ShardWrite w = shard(ctx, key).write();
    const std::optional<store::shard_map::ValueRef> v = w.map().get(key);
    if (!v) return nulls(ctx, fields.size());
    if (v->kind() == types::Kind::Hash) {
      bool any = false;
      {
        auto& o = v->value().object<FieldMap>();
        types::ReadGuard g(o.lock);
        for (const std::string& f : fields) any = any || o.value.contains(f);
      }
      // Without a present field the action has no target, so the hash is not converted for
      // nothing.
      if (!any) return nulls(ctx, fields.size());
      // Deleting fields sets no deadline: the hash keeps its kind.
      plain = action == Action::Delete;
      // The conversion replaces the entry in the map and therefore has to happen while the shard's
      // write lock is held.
      value = plain ? v->to_value() : convert_to_expiring(w, key, *v, replaced);
    } else if (v->kind() == types::Kind::ExpiringHash) {
      value = v->to_value();
    } else {
      return err(WRONGTYPE);
    }
    w.release();
  }
  // The value still holds a FieldMap here, whereas hgetex_apply would access it as a HashInner.
  if (plain) return hgetex_delete_plain(ctx, key, value, fields);
  return hgetex_apply(ctx, key, value, fields, action, time, clock);
}

Reply run_hsetex(CommandContext& ctx) {
  Argv argv = ctx.argv;
  // An integer in third place selects the older form, HSETEX key seconds ... FIELDS. It skips the
  // normalisation, so its options have to come before the clause.
  const bool legacy = argv.size() >= 3 && helpers::parse_i64(argv[2]).has_value();
  std::vector<std::string> kept;  // the normalised arguments, when rewritten
  std::vector<std::string_view> rewritten;
  if (!legacy) {
    CanonicalArgs c = canonical_field_args(argv, FieldArgsMode::Hsetex);
    if (Reply* e = std::get_if<Reply>(&c)) return std::move(*e);
    if (auto* v = std::get_if<std::vector<std::string>>(&c)) {
      kept = std::move(*v);
      rewritten.assign(kept.begin(), kept.end());
      // From here argv views rewritten, whose elements view kept. Both stay alive to the end of
      // the function because the pairs borrow from them.
      argv = rewritten;
    }
  }
  if (argv.size() < 6) return err(resp::errors::wrong_arity("hsetex"));
  const std::string_view key = argv[1];
  constexpr char ONLY_ONE[] = "ERR Only one of EX, PX, EXAT, PXAT or KEEPTTL arguments can be specified";

  Action action = Action::NoTime;
  bool has_deadline = false, keepttl = false, time_word = false;
  bool fnx = false, fxx = false;
  uint64_t deadline = 0;
  std::size_t i = 2;
  if (legacy) {
    const int64_t s = *helpers::parse_i64(argv[2]);
    // Unlike EX 0, which asks for deletion, zero seconds in the older form is an error.
    if (s <= 0) return err("ERR invalid expire time, must be > 0");
    const std::optional<uint64_t> d = helpers::field_deadline_after(s, true);
    if (!d) return invalid_time("hsetex");
    deadline = *d;
    action = Action::Set;
    has_deadline = true;
    i = 3;
  }
  std::vector<SetexPair> pairs;
  bool saw_fields = false;
  // FIELDS ends the loop because its clause must reach exactly to the last argument; nothing can
  // follow it.
  while (i < argv.size() && !saw_fields) {
    const std::string_view w = argv[i];
    if (is_word(w, "FNX") || is_word(w, "FXX")) {
      if (fnx || fxx) return err("ERR Only one of FXX or FNX arguments can be specified");
      (is_word(w, "FNX") ? fnx : fxx) = true;
      ++i;
    } else if (is_word(w, "EX") || is_word(w, "PX") || is_word(w, "EXAT") || is_word(w, "PXAT")) {
      // In the older form has_deadline is already true, so a second time is refused here. KEEPTTL
      // below does not test has_deadline, which is what lets the older form combine its seconds
      // with KEEPTTL.
      if (has_deadline || keepttl || time_word) return err(ONLY_ONE);
      if (i + 1 >= argv.size()) return err(SYNTAX);
      auto t = time_option(ctx, w, argv[i + 1], "hsetex");
      if (Reply* e = std::get_if<Reply>(&t)) return std::move(*e);
      std::tie(action, deadline) = std::get<std::pair<Action, uint64_t>>(t);
      has_deadline = true;
      time_word = true;
      i += 2;
    } else if (is_word(w, "KEEPTTL")) {
      if (keepttl || time_word) return err(ONLY_ONE);
      keepttl = true;
      ++i;
    } else if (is_word(w, "FIELDS")) {
      // KEEPTTL alone keeps what each field has. With the seconds of the older form, existing
      // deadlines are kept and the new one goes only to fields without any.
      if (keepttl) action = legacy ? Action::SetWhereNone : Action::KeepTtl;
      if (action == Action::Delete && fields_held()) action = Action::Set;
      if (i + 1 >= argv.size()) return err(SYNTAX);
      const std::optional<uint64_t> n = helpers::parse_u64(argv[i + 1]);
      if (!n || *n == 0) return err("ERR Parameter `numFields` should be greater than 0");
      const std::size_t rest = argv.size() - (i + 2);
      // The bound comes first because 2 * n would wrap: n = 2^63 doubles to 0 and would pass as a
      // match for an empty rest.
      if (*n >= (uint64_t{1} << 63) || 2 * *n != rest) return err(resp::errors::wrong_arity("hsetex"));
      pairs.reserve(static_cast<std::size_t>(*n));
      for (std::size_t k = i + 2; k + 1 < argv.size(); k += 2) pairs.push_back(SetexPair{field_text(argv[k]), argv[k], argv[k + 1]});
      saw_fields = true;
    } else {
      return err(SYNTAX);
    }
  }
  if (!saw_fields) return err(SYNTAX);

  const bool recording = replication::script_feed::effects_begin_if_read(ctx);
  std::vector<std::string> got_deadline;
  bool passed = false;
  // Runs at most twice. If due fields are found and the policy is 0, the first turn writes
  // nothing, lets expire_fields remove them and looks the key up again, since it may have changed
  // meanwhile. The flag passed prevents a further retry.
  for (;;) {
    types::VelmorValue value;
    bool existed = false;
    {
      std::optional<store::shard_map::Taken> replaced;  // released after the unlock
      store::ShardWrite w = shard(ctx, key).write();
      const std::optional<store::shard_map::ValueRef> v = w.map().get(key);
      if (!v) {
        // FXX cannot hold for a missing key, and answering here avoids creating an empty hash.
        if (fxx) return resp::write::resp_integer(0);
        value = types::VelmorValue::new_expiring_hash();
        replaced = w.map().insert(key, value);
      } else if (v->kind() == types::Kind::Hash) {
        // A condition that fails changes nothing, the hash's kind included
        // (a plain hash has no due field, so presence is final here).
        if (fnx || fxx) {
          auto& o = v->value().object<FieldMap>();
          types::ReadGuard g(o.lock);
          // Exactly one flag is set here, so one comparison serves both: with FXX a field that is
          // absent fails, with FNX a field that is present does.
          for (const SetexPair& p : pairs)
            if (o.value.contains(p.field) != fxx) return resp::write::resp_integer(0);
        }
        value = convert_to_expiring(w, key, *v, replaced);
      } else if (v->kind() == types::Kind::ExpiringHash) {
        value = v->to_value();
        // Only a hash that already held deadlines can have due fields; a new or freshly converted
        // one skips that check.
        existed = true;
      } else {
        return err(WRONGTYPE);
      }
      w.release();
    }
    bool retry = false;
    uint64_t now = 0;
    {
      auto& o = value.object<HashInner>();
      types::WriteGuard g(o.lock);
      HashInner& h = o.value;
      if (existed && !passed) {
        now = now_ms();
        if (h.expiries.any_due(now)) {
          passed = true;
          // Under any other policy the due fields stay where they are and the write goes ahead
          // over them.
          retry = policy(ctx) == 0;
        }
      }
      if (!retry) {
        // The conditions are checked for all pairs before the first write, so the command writes
        // every field or none.
        for (const SetexPair& p : pairs) {
          const bool present = h.fields.contains(p.field);
          if (fnx && present) return resp::write::resp_integer(0);
          if (fxx && !present) return resp::write::resp_integer(0);
        }
        for (const SetexPair& p : pairs) {
          // The value goes in first and its deadline is settled after it. If a field is named
          // twice, the later value wins.
          h.fields.insert(p.field, ElemBytes(p.value));
          switch (action) {
            // A write without a time option clears the deadline the field had, so the new value
            // does not expire on the old schedule.
            case Action::NoTime: h.expiries.remove(p.field); break;
            case Action::Set:
              h.expiries.insert(p.field, deadline);
              got_deadline.push_back(p.field);
              break;
            case Action::Delete: h.evict_field(p.field); break;
            case Action::SetWhereNone:
              // Only fields that really received the deadline are collected; the HPEXPIREAT effect
              // and the hexpire event are built from this list.
              if (!h.expiries.deadline_of(p.field)) {
                h.expiries.insert(p.field, deadline);
                got_deadline.push_back(p.field);
              }
              break;
            // KeepTtl lands here: the value has been replaced and the deadline, if there is one,
            // stays as it was.
            default: break;
          }
        }
      }
    }
    if (!retry) break;
    // Both the shard lock and the hash lock have been released by now, as their scopes ended
    // above.
    expire_fields(ctx, key, now);
  }

  if (recording) record_hsetex_effect(key, pairs, action, deadline, got_deadline);
  std::vector<std::string> names;
  names.reserve(pairs.size());
  for (const SetexPair& p : pairs) names.push_back(p.field);
  // The fields were set and then removed, so both events are raised in that order. The index is
  // not given the values, as the fields no longer exist.
  if (action == Action::Delete) {
    notify_both(ctx, "hset", key, names);
    notify_both(ctx, "hdel", key, names);
  } else {
    std::vector<std::pair<std::string_view, std::string_view>> indexed;
    indexed.reserve(pairs.size());
    // The names and values are views into pairs, which must stay unchanged until the indexing call
    // returns.
    for (const SetexPair& p : pairs) indexed.emplace_back(p.field, p.value);
    ::velmor::search::maybe_index(*ctx.services.search, ctx.db, key, indexed, ::velmor::search::IndexMode::Changed);
    notify_both(ctx, "hset", key, names);
    // The list is empty for NoTime and KeepTtl, as neither gives a field a new deadline.
    notify_both(ctx, "hexpire", key, got_deadline);
  }
  return resp::write::resp_integer(1);
}

}  // namespace velmor::commands::hash::detail
