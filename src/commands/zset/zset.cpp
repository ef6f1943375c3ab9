// Sorted-set dispatch: the name table with the family's own argument-count
// checks, the class-z keyspace events judged from each reply, and the
// single-key commands carried out in place (ZREM, ZCARD, ZSCORE, ZMSCORE,
// ZLEXCOUNT, ZREMRANGEBYLEX, ZREMRANGEBYRANK).
#include "commands/zset/zset.h"

#include <array>
#include <vector>

#include "base/text.h"
#include "commands/zset/access.h"
#include "commands/zset/zset_internal.h"
#include "events/keyspace_events.h"
#include "keyspace/expiry.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "stats/stats.h"

namespace velmor::commands::zset {

using resp::write::resp_integer;
using resp::write::resp_null_bulk;
using types::SortedSetInner;

namespace detail {

void notify(const CommandContext& ctx, std::string_view event, std::string_view key) {
  events::notify(ctx.services.events.get(), ctx.db, CLASS_ZSET, event, key);
}

Reply zrem(CommandContext& ctx) {
  return on_zset<true>(ctx, ctx.argv[1], resp_integer(0), [&](SortedSetInner& z) {
    int64_t removed = 0;
    // A member named twice counts once, because the second remove no longer finds it.
    for (std::size_t i = 2; i < ctx.argv.size(); ++i) removed += z.remove(ctx.argv[i]) ? 1 : 0;
    return resp_integer(removed);
  });
}

Reply zcard(CommandContext& ctx) {
  // A due key goes (announced) before it is counted; during a pause it stays
  // but still reads as gone.
  if (helpers::lazy_expire_on_read(ctx.services.store, ctx.db, ctx.argv[1])) return resp_integer(0);
  return on_zset<false>(ctx, ctx.argv[1], resp_integer(0), [](const SortedSetInner& z) {
    return resp_integer(static_cast<int64_t>(z.size()));
  });
}

Reply zscore(CommandContext& ctx) {
  std::optional<double> score;
  const Found f = visit_zset<false>(ctx, ctx.argv[1], [&](const SortedSetInner& z) { score = z.score_of(ctx.argv[2]); });
  if (f == Found::WrongType) return err(resp::errors::WRONGTYPE);
  // A missing key and a missing member both end here and count as a miss, while a key of the wrong
  // type has already returned without touching the counters.
  if (!score) {
    stats::record_miss();
    return resp_null_bulk();
  }
  stats::record_hit();
  std::string out;
  score_reply(out, ctx.protocol, *score);
  return out;
}

Reply zmscore(CommandContext& ctx) {
  // The count check in run guarantees at least three arguments, so this cannot wrap below zero and
  // n is at least 1.
  const std::size_t n = ctx.argv.size() - 2;
  const std::string_view null_item = ctx.protocol >= 3 ? "_\r\n" : "$-1\r\n";
  std::string out;
  // The header can be written before the lookup because the reply has one item per requested
  // member, found or not.
  array_header(out, n);
  const Found f = visit_zset<false>(ctx, ctx.argv[1], [&](const SortedSetInner& z) {
    for (std::size_t i = 2; i < ctx.argv.size(); ++i) {
      if (auto s = z.score_of(ctx.argv[i])) score_reply(out, ctx.protocol, *s);
      else out += null_item;
    }
  });
  // Drops the header already placed in out, so the error is the whole reply.
  if (f == Found::WrongType) return err(resp::errors::WRONGTYPE);
  // With no set to visit, the callback added nothing, so the promised items are filled in here.
  // ZMSCORE k a b on a missing key gives a header of 2 followed by two nulls.
  if (f == Found::Missing)
    for (std::size_t i = 0; i < n; ++i) out += null_item;
  return out;
}

namespace {

// Both lexicographic bounds, min first; the first error is the reply.
helpers::Or<std::pair<LexBound, LexBound>> lex_bounds(Argv argv) {
  using R = helpers::Or<std::pair<LexBound, LexBound>>;
  auto lo = parse_lex_bound(argv[2]);
  if (!lo.ok()) return R::error(lo.take_error());
  auto hi = parse_lex_bound(argv[3]);
  if (!hi.ok()) return R::error(hi.take_error());
  return std::pair{std::move(lo.value()), std::move(hi.value())};
}

}  // namespace

Reply zlexcount(CommandContext& ctx) {
  auto b = lex_bounds(ctx.argv);
  if (!b.ok()) return b.take_error();
  // These names refer into b, so b has to stay alive until the callback below has run.
  const auto& [lo, hi] = b.value();
  return on_zset<false>(ctx, ctx.argv[1], resp_integer(0), [&](const SortedSetInner& z) {
    // When lex_ranks can answer, the count is a subtraction of half-open ranks: 2 and 5 select
    // ranks 2, 3 and 4, so 3 members. Otherwise every entry is tested against both bounds.
    if (auto ranks = lex_ranks(z.order(), lo, hi))
      return resp_integer(static_cast<int64_t>(ranks->second - ranks->first));
    int64_t n = 0;
    for (const auto& e : z.order()) n += lex_in_range(e.member.view(), lo, hi) ? 1 : 0;
    return resp_integer(n);
  });
}

namespace {

// Removes the collected entries; the tree is never changed while walked.
int64_t remove_all(SortedSetInner& z, const std::vector<types::ElemBytes>& members) {
  // Every member must come from z and appear once, since the return value is the length of the
  // list and not a tally of successful removals.
  for (const auto& m : members) z.remove(m.view());
  return static_cast<int64_t>(members.size());
}

}  // namespace

Reply zremrangebylex(CommandContext& ctx) {
  auto b = lex_bounds(ctx.argv);
  if (!b.ok()) return b.take_error();
  const auto& [lo, hi] = b.value();
  return on_zset<true>(ctx, ctx.argv[1], resp_integer(0), [&](SortedSetInner& z) {
    std::vector<types::ElemBytes> doomed;
    const auto& order = z.order();
    if (auto ranks = lex_ranks(order, lo, hi)) {
      auto it = order.at(ranks->first);
      // The rank counter alone ends the loop, with the iterator moving in step, so an empty rank
      // interval collects nothing and never reads through the iterator.
      for (std::size_t r = ranks->first; r < ranks->second; ++r, ++it) doomed.push_back(it->member);
    } else {
      for (const auto& e : order)
        if (lex_in_range(e.member.view(), lo, hi)) doomed.push_back(e.member);
    }
    return resp_integer(remove_all(z, doomed));
  });
}

Reply zremrangebyrank(CommandContext& ctx) {
  return on_zset<true>(ctx, ctx.argv[1], resp_integer(0), [&](SortedSetInner& z) {
    // Once the key is known to hold a sorted set, malformed indexes are
    // refused, as every other rank range does, rather than read as 0 (which
    // would delete the lowest member).
    auto start_arg = parse_limit(ctx.argv[2]);
    // The parsed numbers are not used further; the check establishes what zrange_pairs requires,
    // as that function receives the arguments again in their text form.
    if (!start_arg.ok()) return start_arg.take_error();
    auto stop_arg = parse_limit(ctx.argv[3]);
    if (!stop_arg.ok()) return stop_arg.take_error();
    const int64_t n = static_cast<int64_t>(z.size());
    if (n == 0) return resp_integer(0);
    // The by_score, by_lex and rev flags keep their false defaults, so the two arguments are taken
    // as ranks from the lowest entry, with no limit.
    ZRangeQuery q{ctx.argv[2], ctx.argv[3]};
    std::vector<types::ElemBytes> doomed;
    // The pairs are the query's own result, so moving the members out of them leaves the set's
    // entries intact for remove_all to look up.
    for (auto& [m, s] : zrange_pairs(z, q)) doomed.push_back(std::move(m));
    return resp_integer(remove_all(z, doomed));
  });
}

}  // namespace detail

namespace {

using namespace detail;

// The family's own argument-count check of each command.
struct Count {
  // Both limits count the command name itself: ZCARD has 2 and 2, its name and one key.
  std::size_t min;
  std::size_t max;  // 0: no upper bound
  bool generic;     // the unnamed "wrong number of arguments" message
};

std::optional<Reply> count_error(const CommandContext& ctx, std::string_view name, Count c) {
  const std::size_t n = ctx.argv.size();
  if (n >= c.min && (c.max == 0 || n <= c.max)) return std::nullopt;
  if (c.generic) return err("ERR wrong number of arguments");
  return err(resp::errors::wrong_arity(base::ascii_lower(name)));
}

MaybeReply run(CommandContext& ctx, std::string_view name) {
  // The body runs only once the count has passed. The commands index argv without checking its
  // size, so each minimum here is what keeps those reads in range.
  auto checked = [&](Count c, auto&& body) -> MaybeReply {
    if (auto e = count_error(ctx, name, c)) return std::move(*e);
    return body();
  };
  // Switching on the length leaves only a few names to compare. A new command must go under the
  // case of its exact length, or it is never matched.
  switch (name.size()) {
    case 4:
      if (name_is(name, "ZADD")) return checked({4, 0, false}, [&] { return zadd(ctx); });
      if (name_is(name, "ZREM")) return checked({3, 0, false}, [&] { return zrem(ctx); });
      break;
    case 5:
      if (name_is(name, "ZCARD")) return checked({2, 2, false}, [&] { return zcard(ctx); });
      if (name_is(name, "ZRANK")) return checked({3, 4, false}, [&] { return zrank(ctx, false); });
      if (name_is(name, "ZSCAN")) return checked({3, 0, false}, [&] { return zscan(ctx); });
      // The same combine serves the plain and the STORE forms; its third argument is true only for
      // the STORE names.
      if (name_is(name, "ZDIFF")) return checked({3, 0, false}, [&] { return combine(ctx, Algebra::Diff, false, "zdiff"); });
      if (name_is(name, "ZMPOP")) return checked({4, 0, false}, [&] { return zmpop(ctx); });
      break;
    case 6:
      if (name_is(name, "BZMPOP")) return checked({5, 0, false}, [&] { return bzmpop(ctx); });
      if (name_is(name, "ZSCORE")) return checked({3, 3, false}, [&] { return zscore(ctx); });
      if (name_is(name, "ZCOUNT")) return checked({4, 4, false}, [&] { return zcount(ctx); });
      if (name_is(name, "ZRANGE")) return checked({4, 0, false}, [&] { return zrange(ctx); });
      if (name_is(name, "ZINTER"))
        return checked({3, 0, false}, [&] { return combine(ctx, Algebra::Inter, false, "zinter"); });
      if (name_is(name, "ZUNION"))
        return checked({3, 0, false}, [&] { return combine(ctx, Algebra::Union, false, "zunion"); });
      break;
    case 7:
      if (name_is(name, "ZMSCORE")) return checked({3, 0, false}, [&] { return zmscore(ctx); });
      if (name_is(name, "ZINCRBY")) return checked({4, 4, false}, [&] { return zincrby(ctx); });
      // The two non-blocking pops are the only entries that ask for the unnamed argument-count
      // message.
      if (name_is(name, "ZPOPMIN")) return checked({2, 3, true}, [&] { return zset_pop(ctx, false); });
      if (name_is(name, "ZPOPMAX")) return checked({2, 3, true}, [&] { return zset_pop(ctx, true); });
      break;
    case 8:
      if (name_is(name, "ZREVRANK")) return checked({3, 4, false}, [&] { return zrank(ctx, true); });
      if (name_is(name, "BZPOPMIN")) return checked({3, 0, false}, [&] { return bzpop(ctx, false); });
      if (name_is(name, "BZPOPMAX")) return checked({3, 0, false}, [&] { return bzpop(ctx, true); });
      break;
    case 9:
      if (name_is(name, "ZLEXCOUNT")) return checked({4, 4, false}, [&] { return zlexcount(ctx); });
      if (name_is(name, "ZREVRANGE")) return checked({4, 0, false}, [&] { return zrevrange(ctx); });
      break;
    case 10:
      if (name_is(name, "ZDIFFSTORE"))
        return checked({4, 0, false}, [&] { return combine(ctx, Algebra::Diff, true, "zdiffstore"); });
      if (name_is(name, "ZINTERCARD")) return checked({3, 0, false}, [&] { return zintercard(ctx); });
      break;
    case 11:
      // The first flag selects lexicographic over score bounds, the second the reversed order; the
      // four range_by entries cover each combination.
      if (name_is(name, "ZRANGEBYLEX")) return checked({4, 0, false}, [&] { return range_by(ctx, true, false); });
      if (name_is(name, "ZRANGESTORE")) return checked({5, 0, false}, [&] { return zrangestore(ctx); });
      if (name_is(name, "ZRANDMEMBER")) return checked({2, 0, false}, [&] { return zrandmember(ctx); });
      if (name_is(name, "ZINTERSTORE"))
        return checked({4, 0, false}, [&] { return combine(ctx, Algebra::Inter, true, "zinterstore"); });
      if (name_is(name, "ZUNIONSTORE"))
        return checked({4, 0, false}, [&] { return combine(ctx, Algebra::Union, true, "zunionstore"); });
      break;
    case 13:
      if (name_is(name, "ZRANGEBYSCORE")) return checked({4, 0, false}, [&] { return range_by(ctx, false, false); });
      break;
    case 14:
      if (name_is(name, "ZREVRANGEBYLEX")) return checked({4, 0, false}, [&] { return range_by(ctx, true, true); });
      if (name_is(name, "ZREMRANGEBYLEX")) return checked({4, 4, false}, [&] { return zremrangebylex(ctx); });
      break;
    case 15:
      if (name_is(name, "ZREMRANGEBYRANK")) return checked({4, 4, false}, [&] { return zremrangebyrank(ctx); });
      break;
    case 16:
      if (name_is(name, "ZREVRANGEBYSCORE")) return checked({4, 0, false}, [&] { return range_by(ctx, false, true); });
      if (name_is(name, "ZREMRANGEBYSCORE")) return checked({4, 4, false}, [&] { return zremrangebyscore(ctx); });
      break;
  }
  // No value means that the name does not belong to this family, which differs from a command that
  // answered with a null reply.
  return std::nullopt;
}

// Any integer reply but zero.
bool integer_test(std::string_view r) noexcept {
  // The line ending is part of the comparison, so only a whole zero is rejected: ":0\r\n" fails
  // and ":12\r\n" passes. An error reply fails on its first byte.
  return !r.empty() && r[0] == ':' && (r.size() < 4 || r.substr(0, 4) != ":0\r\n");
}
// Any array reply but the empty and the null array.
bool array_test(std::string_view r) noexcept {
  // A RESP3 null begins with an underscore and not an asterisk, so it is turned away here along
  // with errors.
  if (r.empty() || r[0] != '*') return false;
  if (r.size() >= 4 && r.substr(0, 4) == "*0\r\n") return false;
  if (r.size() >= 3 && r.substr(0, 3) == "*-1") return false;
  return true;
}

// Ties a command to the reply test that shows it did something and to the event it then raises.
// With key_from_reply set, the key is read from the reply because the command may name several.
struct EventRule {
  std::string_view name;
  enum class Test : uint8_t { Integer, NotError, Array } test;
  std::string_view event;  // empty: "zpopmin"/"zpopmax" by the side word
  bool key_from_reply;
};

// The array size must match the number of rows: too many will not compile, and too few would leave
// blank rules at the end. Names are compared exactly, so they must be spelled in the same upper
// case as the name passed in.
constexpr std::array<EventRule, 12> EVENT_RULES = {{
    {"ZDIFFSTORE", EventRule::Test::Integer, "zdiffstore", false},
    {"ZINCRBY", EventRule::Test::NotError, "zincr", false},
    {"ZINTERSTORE", EventRule::Test::Integer, "zinterstore", false},
    {"ZMPOP", EventRule::Test::Array, "", true},
    {"ZPOPMAX", EventRule::Test::Array, "zpopmax", false},
    {"ZPOPMIN", EventRule::Test::Array, "zpopmin", false},
    {"ZRANGESTORE", EventRule::Test::Integer, "zrangestore", false},
    {"ZREM", EventRule::Test::Integer, "zrem", false},
    {"ZUNIONSTORE", EventRule::Test::Integer, "zunionstore", false},
    {"ZREMRANGEBYLEX", EventRule::Test::Integer, "zremrangebylex", false},
    {"ZREMRANGEBYRANK", EventRule::Test::Integer, "zremrangebyrank", false},
    {"ZREMRANGEBYSCORE", EventRule::Test::Integer, "zremrangebyscore", false},
}};

void announce(const CommandContext& ctx, std::string_view name, std::string_view reply) {
  const EventRule* rule = nullptr;
  for (const EventRule& r : EVENT_RULES)
    if (r.name == name) rule = &r;
  if (!rule) return;
  bool pass = false;
  switch (rule->test) {
    case EventRule::Test::Integer: pass = integer_test(reply); break;
    // A score reply cannot show whether the value moved, so ZINCRBY with an increment of 0 raises
    // its event as well.
    case EventRule::Test::NotError: pass = reply.empty() || reply[0] != '-'; break;
    case EventRule::Test::Array: pass = array_test(reply); break;
  }
  if (!pass) return;
  if (!rule->key_from_reply) {
    // For the STORE commands the first argument is the destination, which is the key that changed;
    // for the others it is the set itself.
    notify(ctx, rule->event, ctx.argv[1]);
    return;
  }
  const std::optional<std::string_view> key = first_bulk(reply);
  if (!key) return;
  // ZMPOP numkeys key... side: the side word follows the keys.
  const std::optional<int64_t> nk = helpers::parse_i64(ctx.argv[1]);
  // The sign is checked before the cast, so a negative count cannot turn into a huge index. For
  // ZMPOP 2 a b MIN there are 5 arguments and the side word is at 2 + 2 = 4, just inside the
  // range.
  if (!nk || *nk < 1 || static_cast<uint64_t>(*nk) + 2 >= ctx.argv.size()) return;
  const bool max = is_word(ctx.argv[static_cast<std::size_t>(*nk) + 2], "MAX");
  notify(ctx, max ? "zpopmax" : "zpopmin", *key);
}

}  // namespace

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  MaybeReply reply = run(ctx, name);
  // Relaxed order is enough because the flags only decide whether to judge the reply; with none
  // set, the rule search is skipped. The command has finished by now, so its event follows the
  // change it reports.
  if (reply && events::KS_FLAGS.load(std::memory_order_relaxed) != 0) announce(ctx, name, *reply);
  return reply;
}

}  // namespace velmor::commands::zset
