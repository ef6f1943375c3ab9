// ZRANK and ZREVRANK (a member's place, optionally with its score), ZCOUNT and
// ZREMRANGEBYSCORE (the members of a score interval).
#include "commands/zset/access.h"
#include "commands/zset/zset_internal.h"
#include "resp/errors.h"
#include "stats/stats.h"

namespace velmor::commands::zset::detail {

using resp::write::resp_integer;
using types::SortedSetInner;
using types::ZKey;

Reply zrank(CommandContext& ctx, bool rev) {
  const bool withscore = ctx.argv.size() == 4;
  if (withscore && !is_word(ctx.argv[3], "WITHSCORE")) return err(resp::errors::SYNTAX);
  // Its shape depends on WITHSCORE, and one value serves both a missing key and a missing member,
  // since either leaves found empty.
  const Reply null = withscore ? resp::write::resp_null_array() : resp::write::resp_null_bulk();
  std::optional<std::pair<int64_t, double>> found;
  const Found f = visit_zset<false>(ctx, ctx.argv[1], [&](const SortedSetInner& z) {
    const auto ranked = z.rank_of(ctx.argv[2]);
    if (!ranked) return;
    int64_t rank = static_cast<int64_t>(ranked->first);
    // Ranks count from the lowest entry, so the reverse rank mirrors them: with 5 members, rank 1
    // becomes 5 - 1 - 1 = 3.
    if (rev) rank = static_cast<int64_t>(z.size()) - 1 - rank;
    found.emplace(rank, ranked->second);
  });
  if (f == Found::WrongType) return err(resp::errors::WRONGTYPE);
  if (!found) {
    // ZREVRANK shares this code but leaves the hit and miss counters untouched; only the forward
    // form records them.
    if (!rev) stats::record_miss();
    return null;
  }
  if (!rev) stats::record_hit();
  if (!withscore) return resp_integer(found->first);
  std::string out = "*2\r\n";
  resp::write::write_integer(out, found->first);
  score_reply(out, ctx.protocol, found->second);
  return out;
}

namespace {

helpers::Or<std::pair<ScoreBound, ScoreBound>> score_bounds(Argv argv) {
  using R = helpers::Or<std::pair<ScoreBound, ScoreBound>>;
  auto lo = parse_score_bound(argv[2]);
  if (!lo.ok()) return R::error(lo.take_error());
  auto hi = parse_score_bound(argv[3]);
  if (!hi.ok()) return R::error(hi.take_error());
  return std::pair{lo.value(), hi.value()};
}

}  // namespace

Reply zcount(CommandContext& ctx) {
  // Both bounds are parsed before the key is looked up, so a malformed bound is an error even when
  // the key does not exist.
  auto b = score_bounds(ctx.argv);
  if (!b.ok()) return b.take_error();
  const std::optional<ScoreSpan> span = score_span(b.value().first, b.value().second);
  return on_zset<false>(ctx, ctx.argv[1], resp_integer(0), [&](const SortedSetInner& z) {
    if (!span) return resp_integer(0);
    if (span->open_bottom && span->open_top) return resp_integer(static_cast<int64_t>(z.size()));
    // The difference of two ranks: no walk over the interval.
    const auto& order = z.order();
    // An empty member sorts before every other member of the same score, so rank_below counts the
    // entries whose score is strictly lower. With scores 1, 2, 2, 5 and the span [2, 5), lo is 1
    // and hi is 3, giving 2.
    const std::size_t lo = span->open_bottom ? 0 : order.rank_below(ZKey{span->lo, {}});
    const std::size_t hi = span->open_top ? order.size() : order.rank_below(ZKey{span->hi, {}});
    // The ranks are unsigned, so the difference is taken only when hi is larger; otherwise it
    // would wrap to a huge count.
    return resp_integer(hi > lo ? static_cast<int64_t>(hi - lo) : 0);
  });
}

Reply zremrangebyscore(CommandContext& ctx) {
  auto b = score_bounds(ctx.argv);
  if (!b.ok()) return b.take_error();
  const std::optional<ScoreSpan> span = score_span(b.value().first, b.value().second);
  return on_zset<true>(ctx, ctx.argv[1], resp_integer(0), [&](SortedSetInner& z) {
    if (!span) return resp_integer(0);
    const auto& order = z.order();
    auto it = span->open_bottom ? order.begin() : order.lower_bound(ZKey{span->lo, {}});
    const auto end = span->open_top ? order.end() : order.lower_bound(ZKey{span->hi, {}});
    // Collected first: the tree is never changed while walked.
    std::vector<types::ElemBytes> doomed;
    for (; it != end; ++it) doomed.push_back(it->member);
    for (const auto& m : doomed) z.remove(m.view());
    // The collected members are distinct and all come from this set under the same exclusive
    // access, so their number is the number removed.
    return resp_integer(static_cast<int64_t>(doomed.size()));
  });
}

}  // namespace velmor::commands::zset::detail
