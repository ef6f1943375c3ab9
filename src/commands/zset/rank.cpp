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
  const Reply null = withscore ? resp::write::resp_null_array() : resp::write::resp_null_bulk();
  std::optional<std::pair<int64_t, double>> found;
  const Found f = visit_zset<false>(ctx, ctx.argv[1], [&](const SortedSetInner& z) {
    const std::optional<double> score = z.score_of(ctx.argv[2]);
    if (!score) return;
    // The rank is the number of entries below the member's own: a walk from
    // the lowest entry, so its cost grows with the rank.
    const auto& order = z.order();
    const auto self = order.find(ZKey{*score, ctx.argv[2]});
    int64_t rank = 0;
    for (auto it = order.begin(); it != self; ++it) ++rank;
    if (rev) rank = static_cast<int64_t>(z.size()) - 1 - rank;
    found.emplace(rank, *score);
  });
  if (f == Found::WrongType) return err(resp::errors::WRONGTYPE);
  if (!found) {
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
  auto b = score_bounds(ctx.argv);
  if (!b.ok()) return b.take_error();
  const std::optional<ScoreSpan> span = score_span(b.value().first, b.value().second);
  return on_zset<false>(ctx, ctx.argv[1], resp_integer(0), [&](const SortedSetInner& z) {
    if (!span) return resp_integer(0);
    if (span->open_bottom && span->open_top) return resp_integer(static_cast<int64_t>(z.size()));
    const auto& order = z.order();
    auto it = span->open_bottom ? order.begin() : order.lower_bound(ZKey{span->lo, {}});
    const auto end = span->open_top ? order.end() : order.lower_bound(ZKey{span->hi, {}});
    int64_t n = 0;
    for (; it != end; ++it) ++n;
    return resp_integer(n);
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
    return resp_integer(static_cast<int64_t>(doomed.size()));
  });
}

}  // namespace velmor::commands::zset::detail
