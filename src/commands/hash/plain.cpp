// The plain field commands: HSET, HMSET, HSETNX, HGET, HMGET, HDEL, HLEN,
// HEXISTS, HKEYS, HVALS, HGETALL, HGETDEL, HINCRBY, HINCRBYFLOAT.
#include <cmath>

#include "commands/hash/hash_internal.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "stats/stats.h"
#include "search/catalogue/hooks.h"

namespace velmor::commands::hash::detail {

namespace {

using resp::write::resp_bulk;
using resp::write::resp_integer;

// Owns both halves of one field/value argument pair, so the views that index_pairs builds over a
// vector of these stay valid as long as that vector is alive and unchanged.
struct Pair {
  std::string field;  // text
  ElemBytes value;
};

// The pairs of argv[2..] (field text, a new copy of the value).
std::vector<Pair> pairs_of(Argv argv) {
  // Needs an argv of at least two entries, because the unsigned subtraction in the reserve would
  // wrap below that; cmd_hset has already insisted on four. For HSET k a 1 b 2 the size is 6, so
  // (6 - 2) / 2 reserves two pairs and the loop yields (a, 1) and (b, 2).
  std::vector<Pair> out;
  out.reserve((argv.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < argv.size(); i += 2) out.push_back(Pair{field_text(argv[i]), ElemBytes(argv[i + 1])});
  return out;
}

// Hands the search hook just the fields this command wrote, not the whole hash, which is why the
// mode is Changed. The views borrow from pairs, so this has to run before cmd_hset moves the field
// names out.
void index_pairs(const CommandContext& ctx, std::string_view key, const std::vector<Pair>& pairs) {
  std::vector<std::pair<std::string_view, std::string_view>> views;
  views.reserve(pairs.size());
  for (const Pair& p : pairs) views.emplace_back(p.field, p.value.view());
  ::velmor::search::maybe_index(*ctx.services.search, ctx.db, key, views, ::velmor::search::IndexMode::Changed);
}

}  // namespace

Reply cmd_hset(CommandContext& ctx, bool hmset) {
  const Argv argv = ctx.argv;
  // A valid call has the command, the key and then whole pairs, so its size is even and at least
  // 4: HSET k a 1 has 4 entries, while HSET k a 1 b has 5 and is refused before anything is
  // written.
  if (argv.size() < 4 || argv.size() % 2 != 0)
    return err(hmset ? resp::errors::wrong_arity("hmset")
                     : resp::errors::wrong_arity("hset"));
  const std::string_view key = argv[1];
  std::vector<Pair> pairs = pairs_of(argv);
  auto res = write_hash(ctx, key, [&](FieldMap& fields, Expiries* table) {
    int64_t added = 0;
    // Pairs are applied in argument order. They are read here and not moved from, since
    // index_pairs and the field notification still need them after the write.
    for (const Pair& p : pairs) {
      // Writing a field this way drops its deadline, so the new value doesn't inherit the old
      // one's expiry. The table is null when the hash keeps no deadlines.
      if (table != nullptr) table->remove(p.field);
      // Counts just the inserts that report a new field. Overwriting a stored field leaves the
      // count alone, so HSET can answer 0 although it changed a value.
      if (fields.insert(p.field, p.value)) ++added;
    }
    return added;
  });
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  index_pairs(ctx, key, pairs);
  notify(ctx, "hset", key);
  std::vector<std::string> names;
  names.reserve(pairs.size());
  // The names are moved, not copied, which empties the pairs; nothing after this loop may read a
  // field from them.
  for (Pair& p : pairs) names.push_back(std::move(p.field));
  notify_fields(ctx, "hset", key, names);
  return hmset ? resp::write::resp_simple("OK") : resp_integer(std::get<int64_t>(res));
}

Reply cmd_hsetnx(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 4) return err(resp::errors::wrong_arity("hsetnx"));
  const std::string_view key = argv[1];
  std::string field = field_text(argv[2]);
  ElemBytes value(argv[3]);
  // The presence test and the insert run inside one write_hash callback, so the answer and the
  // write rest on the same view of the hash. A false result means nothing was inserted, and the
  // caller then sends 0 without any notification.
  auto res = write_hash(ctx, key, [&](FieldMap& fields, Expiries*) {
    // A due field still stored counts as present for writes.
    if (fields.contains(field)) return false;
    fields.insert(field, value);
    return true;
  });
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  if (!std::get<bool>(res)) return resp_integer(0);
  notify(ctx, "hset", key);
  notify_fields(ctx, "hset", key, std::span<const std::string>(&field, 1));
  return resp_integer(1);
}

Reply cmd_hget(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("hget"));
  const std::string field = field_text(ctx.argv[2]);
  // The reply is built inside the callback because v points into the hash and must not be used
  // once the callback has returned. An empty optional means that the hash exists but shows no such
  // field.
  auto res = with_hash_fields(ctx, ctx.argv[1], [&](const FieldsShown& view) -> std::optional<Reply> {
    const ElemBytes* v = view.get(field);
    if (v == nullptr) return std::nullopt;
    return resp_bulk(v->view());
  });
  // A hit needs both a hash and the field. A missing field, a missing key and a key of another
  // type all fall through to the miss below, and only the last of them becomes an error.
  if (auto* r = std::get_if<std::optional<Reply>>(&res); r && *r) {
    stats::record_hit();
    return std::move(**r);
  }
  stats::record_miss();
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  return resp::write::resp_null_bulk();
}

Reply cmd_hmget(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return err(resp::errors::wrong_arity("hmget"));
  const std::size_t n = argv.size() - 2;
  auto res = with_hash_fields(ctx, argv[1], [&](const FieldsShown& view) {
    Reply out;
    // The header promises n elements before any lookup, so the loop has to append exactly one
    // element per requested field, a value or a null. A repeated field is simply looked up and
    // answered again.
    write_header(out, '*', n);
    for (std::size_t i = 2; i < argv.size(); ++i) {
      const ElemBytes* v = view.get(field_text(argv[i]));
      if (v != nullptr) {
        stats::record_hit();
        resp::write::write_bulk(out, v->view());
      } else {
        stats::record_miss();
        out.append(null_for(ctx));
      }
    }
    return out;
  });
  if (auto* r = std::get_if<Reply>(&res)) {
    stats::record_hit();
    return std::move(*r);
  }
  stats::record_miss();
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  // With no key there is still one null per requested field: HMGET k a b on an absent key gets a
  // two-element array, so clients can match replies to fields by position.
  Reply out;
  write_header(out, '*', n);
  for (std::size_t i = 0; i < n; ++i) out.append(null_for(ctx));
  return out;
}

Reply cmd_hdel(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return err(resp::errors::wrong_arity("hdel"));
  const std::string_view key = argv[1];
  auto res = with_hash_write(ctx, key, [&](FieldMap& fields, Expiries* table) {
    std::vector<std::string> removed;
    for (std::size_t i = 2; i < argv.size(); ++i) {
      std::string f = field_text(argv[i]);
      // A field that isn't there is skipped, so it is neither counted nor notified. In HDEL k a a
      // the second a is already gone, and the reply is 1.
      if (!types::hash_remove(fields, f)) continue;
      // The deadline goes together with its field, so that it can't later apply to a new field of
      // the same name. This comes before f is moved into the removed list.
      if (table != nullptr) table->remove(f);
      removed.push_back(std::move(f));
    }
    return removed;
  });
  if (auto* removed = std::get_if<std::vector<std::string>>(&res)) {
    stats::record_hit();
    notify_both(ctx, "hdel", key, *removed);
    return resp_integer(static_cast<int64_t>(removed->size()));
  }
  stats::record_miss();
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  return resp_integer(0);
}

Reply cmd_hlen(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return err(resp::errors::wrong_arity("hlen"));
  auto res = with_hash_read(ctx, ctx.argv[1], [](const FieldMap& fields) { return fields.size(); });
  if (auto* n = std::get_if<std::size_t>(&res)) {
    stats::record_hit();
    return resp_integer(static_cast<int64_t>(*n));
  }
  stats::record_miss();
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  return resp_integer(0);
}

Reply cmd_hexists(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("hexists"));
  const std::string field = field_text(ctx.argv[2]);
  auto res = with_hash_fields(ctx, ctx.argv[1], [&](const FieldsShown& view) { return view.get(field) != nullptr; });
  if (auto* found = std::get_if<bool>(&res)) {
    stats::record_hit();
    // An existing hash without the field answers 0 but still counts as a hit, unlike in cmd_hget,
    // where a missing field is a miss.
    return resp_integer(*found ? 1 : 0);
  }
  stats::record_miss();
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  return resp_integer(0);
}

Reply cmd_hkeys_hvals(CommandContext& ctx, bool values) {
  if (ctx.argv.size() != 2)
    return err(values ? resp::errors::wrong_arity("hvals")
                      : resp::errors::wrong_arity("hkeys"));
  auto res = with_hash_read(ctx, ctx.argv[1], [&](const FieldMap& fields) {
    Reply out;
    std::size_t bytes = 16;
    // Estimates the reply size to avoid regrowth: each element gets its data plus 16 bytes for the
    // length prefix and line ends. Two values of 3 and 5 bytes give 16 + 19 + 21 = 56. This is a
    // reservation only, so a wrong estimate would cost time and not correctness.
    for (const auto& f : fields) bytes += (values ? f.value.size() : f.name.size()) + 16;
    out.reserve(bytes);
    write_header(out, '*', fields.size());
    for (const auto& f : fields) {
      if (values) {
        resp::write::write_bulk(out, f.value.view());
      } else {
        write_field(out, f.name.view());
      }
    }
    return out;
  });
  if (auto* r = std::get_if<Reply>(&res)) {
    stats::record_hit();
    return std::move(*r);
  }
  stats::record_miss();
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  return Reply("*0\r\n");
}

Reply cmd_hgetall(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return err(resp::errors::wrong_arity("hgetall"));
  // From protocol 3 on the reply is a map, whose header counts pairs; before that it is a flat
  // array, whose header counts elements. Three fields give %3 or *6, and the body that follows is
  // written the same way for both.
  const bool map = ctx.protocol >= 3;
  auto res = with_hash_read(ctx, ctx.argv[1], [&](const FieldMap& fields) {
    Reply out;
    std::size_t bytes = 16;
    for (const auto& f : fields) bytes += f.name.size() + f.value.size() + 32;
    out.reserve(bytes);
    if (map) {
      write_header(out, '%', fields.size());
    } else {
      write_header(out, '*', 2 * fields.size());
    }
    for (const auto& f : fields) {
      write_field(out, f.name.view());
      resp::write::write_bulk(out, f.value.view());
    }
    return out;
  });
  if (auto* r = std::get_if<Reply>(&res)) {
    stats::record_hit();
    return std::move(*r);
  }
  stats::record_miss();
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  return Reply(map ? "%0\r\n" : "*0\r\n");
}

Reply cmd_hgetdel(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 5) return err(resp::errors::wrong_arity("hgetdel"));
  auto parsed = parse_hfe_read_tail(argv, 2);
  if (Reply* e = std::get_if<Reply>(&parsed)) return std::move(*e);
  // A reference into parsed, which therefore has to stay alive and unmoved to the end of the
  // function.
  const std::vector<std::string>& fields = std::get<std::vector<std::string>>(parsed);
  const std::string_view key = argv[1];
  expire_before(ctx, key);

  Reply out;
  std::vector<std::string> removed;
  {
    // The block keeps the shard lock, and the value lock inside it, just for the lookup and the
    // removal; both are released before the notification goes out.
    const store::ShardRead r = shard(ctx, key).read();
    const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
    if (!v) {
      write_header(out, '*', fields.size());
      for (std::size_t i = 0; i < fields.size(); ++i) out.append(null_for(ctx));
      return out;
    }
    // Answers one element per requested field, in request order, while deleting. A field named
    // twice gives its value the first time and a null the second, because the first pass has
    // already removed it.
    auto take = [&](FieldMap& map, Expiries* table) {
      write_header(out, '*', fields.size());
      for (const std::string& f : fields) {
        if (table != nullptr) table->remove(f);
        // hash_remove hands back the old value, so reading and deleting are one step under the
        // write lock and no other writer can change the value in between.
        if (std::optional<ElemBytes> old = types::hash_remove(map, f)) {
          resp::write::write_bulk(out, old->view());
          removed.push_back(f);
        } else {
          out.append(null_for(ctx));
        }
      }
    };
    if (v->kind() == types::Kind::Hash) {
      auto& o = v->value().object<FieldMap>();
      // The shard is only read-locked, as the map entry itself stays in place; the change to the
      // fields is covered by this write lock on the object.
      types::WriteGuard g(o.lock);
      take(o.value, nullptr);
    } else if (v->kind() == types::Kind::ExpiringHash) {
      auto& o = v->value().object<HashInner>();
      types::WriteGuard g(o.lock);
      take(o.value.fields, &o.value.expiries);
    } else {
      stats::record_miss();
      return err(WRONGTYPE);
    }
  }
  stats::record_hit();
  notify_both(ctx, "hdel", key, removed);
  return out;
}

Reply cmd_hincrby(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 4) return err(resp::errors::wrong_arity("hincrby"));
  const std::optional<int64_t> by = numbers::parse_integer_text(argv[3]);
  if (!by) return err(NOT_INTEGER);
  const std::string_view key = argv[1];
  const std::string field = field_text(argv[2]);
  commands::helpers::lazy_expire_key(ctx.services.store, ctx.db, key);
  auto res = write_hash(ctx, key, [&](FieldMap& fields, Expiries*) -> Reply {
    // Position of the field, or empty if it is absent, in which case counting starts from 0. The
    // index is used again for the write below, so nothing may add or remove fields in between.
    const std::optional<std::size_t> at = fields.index_of(field);
    int64_t current = 0;
    if (at) {
      const std::optional<int64_t> c = numbers::parse_integer_text(fields.at(*at).value.view());
      if (!c) return err("ERR hash value is not an integer");
      current = *c;
    }
    int64_t sum = 0;
    // Checked before anything is stored, so a failed increment leaves the field as it was. With
    // 9223372036854775807 stored, an increment of 1 ends here.
    if (__builtin_add_overflow(current, *by, &sum)) return err("ERR increment or decrement would overflow");
    // Twenty characters hold the longest 64-bit result, -9223372036854775808, which is 19 digits
    // and a sign, with no terminator.
    char buf[20];
    ElemBytes text(numbers::decimal(sum, buf));
    // In place: the field keeps its position and its deadline.
    if (at) {
      fields.set_value(*at, std::move(text));
    } else {
      fields.insert(field, std::move(text));
    }
    return resp_integer(sum);
  });
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  Reply& reply = std::get<Reply>(res);
  // The callback returns errors and results alike as a Reply, so the first byte tells them apart:
  // errors start with '-'. A negative sum is no problem, since -5 is sent as :-5 and starts with a
  // colon.
  if (reply[0] != '-') {
    notify(ctx, "hincrby", key);
    notify_fields(ctx, "hincrby", key, std::span<const std::string>(&field, 1));
  }
  return std::move(reply);
}

Reply cmd_hincrbyfloat(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 4) return err(resp::errors::wrong_arity("hincrbyfloat"));
  const std::optional<double> by = numbers::parse_float_text(argv[3]);
  if (!by) return err(resp::errors::NOT_FLOAT);
  // The parser may yield an infinity or NaN, which could not be added to meaningfully, so the
  // increment is refused before the key is touched.
  if (!std::isfinite(*by)) return err("ERR value is NaN or Infinity");
  const std::string_view key = argv[1];
  const std::string field = field_text(argv[2]);
  commands::helpers::lazy_expire_key(ctx.services.store, ctx.db, key);
  auto res = write_hash(ctx, key, [&](FieldMap& fields, Expiries*) -> Reply {
    const std::optional<std::size_t> at = fields.index_of(field);
    double current = 0;
    if (at) {
      const std::optional<double> c = numbers::parse_float_text(fields.at(*at).value.view());
      if (!c) return err("ERR hash value is not a float");
      current = *c;
    }
    const double sum = current + *by;
    // Two finite numbers can still overflow: 1e308 + 1e308 exceeds the largest double and becomes
    // infinity. Returning here keeps the stored value.
    if (!std::isfinite(sum)) return err("ERR increment would produce NaN or Infinity");
    // The same text is stored and sent, so the client sees exactly what a later HGET would read.
    const std::string text = numbers::format_float_text(sum);
    if (at) {
      fields.set_value(*at, ElemBytes(text));
    } else {
      fields.insert(field, ElemBytes(text));
    }
    return resp_bulk(text);
  });
  if (std::holds_alternative<WrongType>(res)) return err(WRONGTYPE);
  Reply& reply = std::get<Reply>(res);
  if (reply[0] != '-') {
    notify(ctx, "hincrbyfloat", key);
    notify_fields(ctx, "hincrbyfloat", key, std::span<const std::string>(&field, 1));
  }
  return std::move(reply);
}

}  // namespace velmor::commands::hash::detail
