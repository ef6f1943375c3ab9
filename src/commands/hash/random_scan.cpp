// HRANDFIELD (random fields, with or without values) and HSCAN (cursor pages).
#include <random>

#include "base/glob.h"
#include "commands/generics/generics.h"
#include "commands/hash/hash_internal.h"
#include "resp/errors.h"
#include "stats/stats.h"

namespace velmor::commands::hash::detail {

namespace {

// A negative count repeats picks, so its reply grows with |count| alone and
// not with the hash: beyond this many picks it is refused instead of building
// a reply of gigabytes.
constexpr int64_t MAX_REPEATED_PICKS = 10'000'000;
// Keeps the doubled element count of a flat WITHVALUES reply within a signed 64-bit integer: 2 *
// (2^62 - 1) is 2^63 - 2.
constexpr int64_t WITHVALUES_LIMIT = (int64_t{1} << 62) - 1;

// One generator per thread, seeded on that thread's first use, so that concurrent commands need no
// lock around the random state.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// Calls body(fields) with the fields the command sees (due ones deleted first
// by expire_before, or hidden), under the shard and value read locks.
template <class Body>
auto with_fields_seen(const CommandContext& ctx, const store::shard_map::ValueRef& v, uint64_t now, Body&& body) {
  if (v.kind() == types::Kind::Hash) {
    auto& o = v.value().object<FieldMap>();
    types::ReadGuard g(o.lock);
    return body(std::as_const(o.value));
  }
  // Any kind other than Hash is taken to be an ExpiringHash here, so callers must have checked
  // is_hash first.
  auto& o = v.value().object<HashInner>();
  types::ReadGuard g(o.lock);
  // This has to stay in scope until body returns, because body works on the fields it exposes
  // while the read guard is held.
  const Visible seen = visible(ctx, o.value, now);
  return body(seen.fields());
}

bool is_hash(types::Kind k) noexcept { return k == types::Kind::Hash || k == types::Kind::ExpiringHash; }

}  // namespace

Reply cmd_hrandfield(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return err(resp::errors::wrong_arity("hrandfield"));
  std::optional<int64_t> count;
  bool with_values = false;
  if (argv.size() >= 3) {
    count = helpers::parse_i64(argv[2]);
    if (!count) return err(NOT_INTEGER);
    // This value has no positive counterpart in 64 bits, so negating it further down would
    // overflow.
    if (*count == INT64_MIN) return err("ERR value is out of range");
    // The count may be followed by WITHVALUES and nothing else: four arguments need that exact
    // word, and five or more are a syntax error.
    if (argv.size() >= 5 || (argv.size() == 4 && !is_word(argv[3], "WITHVALUES"))) return err(SYNTAX);
    with_values = argv.size() == 4;
    if (with_values && (*count > WITHVALUES_LIMIT || *count < -WITHVALUES_LIMIT)) return err("ERR value is out of range");
    if (*count < -MAX_REPEATED_PICKS)
      return err("ERR value is out of range, a negative count must not exceed 10000000 in absolute value");
  }
  const std::string_view key = argv[1];
  // The form of the empty answer depends on the request: a call without a count expects a single
  // value and gets a null, while a call with a count expects a list and gets an empty array.
  const Reply no_hash = count ? Reply("*0\r\n") : resp::write::resp_null_bulk();
  const uint64_t now = expire_before(ctx, key);
  const bool pairs3 = with_values && ctx.protocol >= 3;

  const store::ShardRead r = shard(ctx, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v || !is_hash(v->kind())) {
    stats::record_miss();
    return v ? err(WRONGTYPE) : no_hash;
  }
  return with_fields_seen(ctx, *v, now, [&](const FieldMap& fields) -> Reply {
    const std::size_t n = fields.size();
    // The hash can be stored and yet show no fields, for example when those left are due and
    // hidden. Without this check the remainder by n below would divide by zero.
    if (n == 0) return no_hash;
    Reply out;
    if (!count) {
      write_field(out, fields.at(rng()() % n).name.view());
      return out;
    }
    auto pick = [&](std::size_t i) {
      const auto& f = fields.at(i);
      if (pairs3) out.append("*2\r\n");
      write_field(out, f.name.view());
      if (with_values) resp::write::write_bulk(out, f.value.view());
    };
    // A positive count is capped at the number of fields, since its picks are distinct; a negative
    // one is used at full size, because its picks may repeat. With 3 fields, 5 gives k = 3 and -5
    // gives k = 5.
    const std::size_t k = *count >= 0 ? std::min<std::size_t>(static_cast<uint64_t>(*count), n)
                                      : static_cast<std::size_t>(-*count);
    // With k = 3 and values, protocol 2 gets a flat array of 6 elements, while protocol 3 gets 3
    // elements, each a two-element array opened by pick.
    write_header(out, '*', with_values && !pairs3 ? 2 * k : k);
    if (*count >= 0) {
      std::vector<std::size_t> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = i;
      for (std::size_t i = 0; i < k; ++i) {
        // A shuffle stopped after k steps: each step draws from the positions not used yet, so no
        // field comes twice. With n = 3 and k = 2, drawing j = 2 turns 0,1,2 into 2,1,0 and picks
        // 2; then j = 1 picks 1.
        const std::size_t j = i + rng()() % (n - i);
        std::swap(order[i], order[j]);
        pick(order[i]);
      }
    } else {
      for (std::size_t i = 0; i < k; ++i) pick(rng()() % n);
    }
    stats::record_hit();
    return out;
  });
}

Reply cmd_hscan(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return err(resp::errors::wrong_arity("hscan"));
  helpers::Or<helpers::ScanOptions> parsed = helpers::scan_arguments(argv, 2, "NOVALUES");
  if (!parsed.ok()) return parsed.take_error();
  helpers::ScanOptions& o = parsed.value();
  const std::string_view key = argv[1];
  const uint64_t now = expire_before(ctx, key);

  const store::ShardRead r = shard(ctx, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v || !is_hash(v->kind())) {
    stats::record_miss();
    return v ? err(WRONGTYPE) : Reply("*2\r\n$1\r\n0\r\n*0\r\n");
  }
  // A compact hash comes whole in one reply, whatever the cursor.
  if (generics::scans_whole(*v)) {
    o.cursor = 0;
    o.count = INT64_MAX;
  }
  const bool all = !o.pattern || *o.pattern == "*";
  return with_fields_seen(ctx, *v, now, [&](const FieldMap& fields) -> Reply {
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(f.name.view());
    const helpers::ScanPage page = helpers::scan_page(names, o.cursor, o.count, fields.size());
    Reply items;
    std::size_t kept = 0;
    for (std::size_t i : page.indices) {
      const auto& f = fields.at(i);
      // Names are stored as text, so they are turned back into the client's bytes before both the
      // pattern match and the reply.
      const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(f.name.view());
      // The filter runs after the page was cut, so a page can hold fewer items than asked, or
      // none, while its cursor is still not 0.
      if (!all && !base::glob::matches(*o.pattern, bytes.view())) continue;
      ++kept;
      resp::write::write_bulk(items, bytes.view());
      if (!o.novalues) resp::write::write_bulk(items, f.value.view());
    }
    Reply out("*2\r\n");
    const std::string cursor = std::to_string(page.next);
    resp::write::write_bulk(out, cursor);
    // The header needs the number of items that passed the filter, which is why they were
    // collected in a separate buffer first. Three kept fields give *6, or *3 with NOVALUES.
    write_header(out, '*', o.novalues ? kept : 2 * kept);
    out.append(items);
    stats::record_hit();
    return out;
  });
}

}  // namespace velmor::commands::hash::detail
