// The range engine (ranks, score ranges, lexicographic ranges), the member and
// score reply writers every sorted-set reply is built with, the destination
// writer of the store forms, and the range commands themselves.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "commands/zset/access.h"
#include "commands/zset/zset_internal.h"
#include "resp/write.h"
#include "store/store.h"

namespace velmor::commands::zset {

using resp::write::resp_error;
using types::SortedSetInner;
using types::ZKey;

namespace {

// A rank index that passed range_error (anything else reads as 0).
int64_t rank_index(std::string_view a) noexcept { return helpers::parse_i64(a).value_or(0); }

}  // namespace

namespace detail {

// Turns lexicographic bounds into a run of ranks, low end included and high end left out, when all
// scores are equal. An empty optional means the scores differ and the caller has to scan.
std::optional<std::pair<std::size_t, std::size_t>> lex_ranks(const SortedSetInner::Order& order, const LexBound& lower,
                                                             const LexBound& upper) {
  if (order.empty()) return std::pair<std::size_t, std::size_t>{0, 0};
  const double score = order.begin()->score;
  // Entries are sorted by score, so equal first and last scores prove that all those between are
  // equal too.
  if (types::score_key(score) != types::score_key(std::prev(order.end())->score)) return std::nullopt;
  // One score throughout: rank order is byte order, so each bound is a seek.
  using K = LexBound::Kind;
  auto rank_of = [&](const LexBound& b, bool is_upper) -> std::size_t {
    switch (b.kind) {
      case K::Min: return 0;
      case K::Max: return order.size();
      case K::Inclusive:
        // An inclusive lower end skips the members below it, while an inclusive upper end counts
        // the member itself. For a, b, c, d and the bounds "[b" and "(d", the ranks are 1 and 3,
        // which covers b and c.
        return is_upper ? order.rank_not_above(ZKey{score, b.member}) : order.rank_below(ZKey{score, b.member});
      case K::Exclusive:
        return is_upper ? order.rank_below(ZKey{score, b.member}) : order.rank_not_above(ZKey{score, b.member});
    }
    return 0;
  };
  const std::size_t lo = rank_of(lower, false), hi = rank_of(upper, true);
  // Crossed bounds collapse to an empty run, because the caller subtracts the ends as unsigned
  // numbers.
  return std::pair{lo, hi < lo ? lo : hi};
}

}  // namespace detail

namespace {

// An end of a run of ranks, with the entry at that rank when a seek found it.
struct RankEnd {
  std::size_t rank;
  // Left empty when only the rank is known; the entry is then looked up by rank.
  std::optional<SortedSetInner::Order::iterator> it;
};

// The entries of ranks [lo, hi) that a query's LIMIT keeps, in reply order
// (from hi - 1 down with rev): the first one is reached by rank, not walked to.
void take_ranks(const SortedSetInner::Order& order, const RankEnd& lo, const RankEnd& hi, const ZRangeQuery& q,
                std::vector<Pair>& out) {
  const uint64_t matches = hi.rank - lo.rank;
  // This test also covers an offset of NO_LIMIT, and it ensures that at least one entry is left,
  // which the reverse walk below relies on.
  if (q.offset >= matches || q.count == 0) return;
  const uint64_t n = std::min<uint64_t>(matches - q.offset, q.count);
  // The reservation is capped at 65536 pairs; a longer result grows as it is filled.
  out.reserve(static_cast<std::size_t>(std::min<uint64_t>(n, 1 << 16)));
  if (!q.rev) {
    // A seek's iterator can be reused only without an offset, as it stands at the run's first
    // entry.
    auto it = q.offset == 0 && lo.it ? *lo.it : order.at(lo.rank + q.offset);
    for (uint64_t i = 0; i < n; ++i, ++it) out.emplace_back(it->member, it->score);
    return;
  }
  // hi lies one past the run, so the reverse walk starts one entry before it.
  auto it = q.offset == 0 && hi.it ? std::prev(*hi.it) : order.at(hi.rank - 1 - q.offset);
  for (uint64_t i = 0;; --it) {
    out.emplace_back(it->member, it->score);
    // The loop ends before stepping back again, since the last entry wanted may be the first of
    // the whole order.
    if (++i == n) break;
  }
}

}  // namespace

// Answers a query by rank, score or bytes with copies of the matching pairs in reply order. The
// caller must hold the set's lock. Bounds should have passed range_error first; a score or
// lexicographic bound that doesn't parse gives an empty result here, not an error.
std::vector<Pair> zrange_pairs(const SortedSetInner& z, const ZRangeQuery& q) {
  std::vector<Pair> out;
  out.reserve(4);
  const auto& order = z.order();
  if (!q.by_score && !q.by_lex) {
    const int64_t n = static_cast<int64_t>(z.size());
    if (n == 0) return out;
    int64_t start = rank_index(q.first), stop = rank_index(q.second);
    // Negative indexes count from the end. With 5 members, -2 becomes 3, and a start of -9 is
    // raised to 0; a stop that is still negative falls below start and gives nothing.
    if (start < 0) start = std::max<int64_t>(start + n, 0);
    if (stop < 0) stop += n;
    if (stop >= n) stop = n - 1;
    if (stop < start) return out;
    // Ranks counted from the top with rev: the same entries as ranks
    // n-1-stop .. n-1-start counted from the bottom, taken highest first.
    ZRangeQuery all = q;
    all.offset = 0;
    all.count = NO_LIMIT;
    // With 5 members, a reversed 0 to 1 gives lo = 3 and hi = 5, so rank 4 is taken first and then
    // rank 3.
    const std::size_t lo = static_cast<std::size_t>(q.rev ? n - 1 - stop : start);
    const std::size_t hi = static_cast<std::size_t>(q.rev ? n - start : stop + 1);
    take_ranks(order, {lo, std::nullopt}, {hi, std::nullopt}, all, out);
    return out;
  }
  if (q.count == 0) return out;
  uint64_t skip = q.offset, left = q.count;
  // Applies LIMIT to one match at a time and returns false when the walk may stop. Only matches
  // reach it, so entries outside the bounds use up neither the offset nor the count.
  auto take = [&](const types::ZEntry& e) {
    if (skip == NO_LIMIT) return false;
    if (skip > 0) {
      --skip;
      return true;
    }
    out.emplace_back(e.member, e.score);
    return left == NO_LIMIT || --left > 0;
  };
  if (q.by_lex) {
    // A reversed query names its upper bound first, so the two are swapped back to low and high
    // before use.
    auto lo = parse_lex_bound(q.rev ? q.second : q.first);
    auto hi = parse_lex_bound(q.rev ? q.first : q.second);
    if (!lo.ok() || !hi.ok()) return out;
    if (auto ranks = detail::lex_ranks(order, lo.value(), hi.value())) {
      take_ranks(order, {ranks->first, std::nullopt}, {ranks->second, std::nullopt}, q, out);
      return out;
    }
    // Mixed scores: members pass by their bytes but come in score order, so
    // every entry is looked at.
    if (!q.rev) {
      for (const auto& e : order)
        if (lex_in_range(e.member.view(), lo.value(), hi.value()) && !take(e)) break;
    } else {
      for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (lex_in_range(it->member.view(), lo.value(), hi.value()) && !take(*it)) break;
    }
    return out;
  }
  auto lo = parse_score_bound(q.rev ? q.second : q.first);
  auto hi = parse_score_bound(q.rev ? q.first : q.second);
  if (!lo.ok() || !hi.ok()) return out;
  const std::optional<ScoreSpan> span = score_span(lo.value(), hi.value());
  if (!span) return out;
  // Each end is one seek; without an offset the walk starts from it.
  auto end_at = [&](bool open, bool top, double score) -> RankEnd {
    if (open) return top ? RankEnd{order.size(), order.end()} : RankEnd{0, order.begin()};
    // The empty member sorts first at its score, so this seek finds the first entry whose score is
    // not below the one given.
    const auto r = order.lower_bound_ranked(ZKey{score, {}});
    return {r.rank, r.it};
  };
  const RankEnd first = end_at(span->open_bottom, false, span->lo);
  const RankEnd last = end_at(span->open_top, true, span->hi);
  // Spans that match nothing reach here with equal ranks, and the test also guards the unsigned
  // subtraction in take_ranks.
  if (last.rank > first.rank) take_ranks(order, first, last, q, out);
  return out;
}

// ---- Replies ------------------------------------------------------------------------

void array_header(std::string& out, std::size_t n) {
  out.push_back('*');
  resp::write::push_decimal(out, n);
  out.append("\r\n");
}

// RESP3 has a type of its own for doubles; for the older protocol the score goes out as a bulk
// string.
void score_reply(std::string& out, uint8_t protocol, double score) {
  if (protocol >= 3) {
    out += resp::write::resp_double_resp3(score);
  } else {
    resp::write::write_bulk(out, helpers::format_score(score));
  }
}

// Returns how many items it added to the enclosing array, 1 for a nested pair or 2 for a flat one,
// so that the caller can write the right header.
std::size_t push_member_score(std::string& out, uint8_t protocol, std::string_view member, double score) {
  if (protocol >= 3) {
    out.append("*2\r\n");
    resp::write::write_bulk(out, member);
    score_reply(out, protocol, score);
    return 1;
  }
  resp::write::write_bulk(out, member);
  score_reply(out, protocol, score);
  return 2;
}

Reply range_reply(const std::vector<Pair>& pairs, uint8_t protocol, bool withscores) {
  // The body is built first because its item count has to stand in the header before it.
  std::string body;
  std::size_t items = 0;
  for (const auto& [m, s] : pairs) {
    if (withscores) {
      items += push_member_score(body, protocol, m.view(), s);
    } else {
      resp::write::write_bulk(body, m.view());
      ++items;
    }
  }
  std::string out;
  out.reserve(body.size() + 16);
  array_header(out, items);
  out += body;
  return out;
}

// An empty result never stores an empty set but takes the key instead. Otherwise the new set is
// built in full before it is handed over, so readers of the key can't see it half filled.
void store_zset(const store::Store& s, uint64_t db, std::string_view key, const ScoreMap& members) {
  if (members.empty()) {
    (void)helpers::take_key(s, db, key);
    return;
  }
  SortedSetInner z;
  for (const auto& [m, score] : members) z.insert(m, score);
  helpers::store_value(s, db, key, types::VelmorValue::from_sorted_set(std::move(z)));
}

// Finds the first element of an array reply if it is a bulk string, such as the key in a pop's
// reply. For "*1\r\n$1\r\na\r\n" it returns "a". The result is a view into reply and lives only as
// long as that buffer.
std::optional<std::string_view> first_bulk(std::string_view reply) noexcept {
  if (reply.empty() || reply[0] != '*') return std::nullopt;
  const std::size_t a = reply.find("\r\n", 1);
  if (a == std::string_view::npos || a + 2 >= reply.size() || reply[a + 2] != '$') return std::nullopt;
  const std::size_t lstart = a + 3;
  const std::size_t b = reply.find("\r\n", lstart);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view digits = reply.substr(lstart, b - lstart);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t len = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leaves room for one more digit, so the multiplication and addition below can't overflow. A
    // null's length of -1 has already failed the digit test.
    if (len > (UINT64_MAX - 9) / 10) return std::nullopt;
    len = len * 10 + static_cast<uint64_t>(c - '0');
  }
  const std::size_t start = b + 2;
  // The length is compared with the bytes that remain rather than added to start, where a huge
  // value could wrap.
  if (start > reply.size() || len > reply.size() - start) return std::nullopt;
  return reply.substr(start, static_cast<std::size_t>(len));
}

// ---- Range commands --------------------------------------------------------------------

namespace detail {

// Shared path of the replying range commands. Bounds are checked before the key is visited, and
// the reply is built inside the visit, while the set is locked for reading.
Reply execute_range(const CommandContext& ctx, std::string_view key, const ZRangeQuery& q, bool withscores) {
  if (auto e = range_error(q)) return std::move(*e);
  return on_zset<false>(ctx, key, resp::write::resp_array({}), [&](const SortedSetInner& z) {
    return range_reply(zrange_pairs(z, q), ctx.protocol, withscores);
  });
}

Reply zrange(CommandContext& ctx) {
  auto o = range_options(ctx.argv, 4, false);
  if (!o.ok()) return o.take_error();
  const ZRangeOptions& opt = o.value();
  ZRangeQuery q{ctx.argv[2], ctx.argv[3], opt.offset, opt.count, opt.by_score, opt.by_lex, opt.rev};
  return execute_range(ctx, ctx.argv[1], q, opt.withscores);
}

// Ranks only, counted from the highest score. It takes no LIMIT, so the query carries offset 0 and
// NO_LIMIT.
Reply zrevrange(CommandContext& ctx) {
  bool withscores = false;
  if (ctx.argv.size() > 5) return err(resp::errors::SYNTAX);
  if (ctx.argv.size() == 5) {
    if (!is_word(ctx.argv[4], "WITHSCORES")) return err(resp::errors::SYNTAX);
    withscores = true;
  }
  ZRangeQuery q{ctx.argv[2], ctx.argv[3], 0, NO_LIMIT, false, false, true};
  return execute_range(ctx, ctx.argv[1], q, withscores);
}

// Serves the score and lexicographic commands in both directions. With rev the words stay in the
// order the client gave them, and zrange_pairs does the swap.
Reply range_by(CommandContext& ctx, bool by_lex, bool rev) {
  ZRangeQuery q{ctx.argv[2], ctx.argv[3], 0, NO_LIMIT, !by_lex, by_lex, rev};
  bool withscores = false;
  for (std::size_t i = 4; i < ctx.argv.size(); ++i) {
    const std::string_view w = ctx.argv[i];
    if (is_word(w, "LIMIT")) {
      if (i + 2 >= ctx.argv.size()) return err(resp::errors::SYNTAX);
      auto off = parse_limit(ctx.argv[i + 1]);
      if (!off.ok()) return off.take_error();
      auto cnt = parse_limit(ctx.argv[i + 2]);
      if (!cnt.ok()) return cnt.take_error();
      q.offset = off.value() < 0 ? NO_LIMIT : static_cast<uint64_t>(off.value());
      q.count = cnt.value() < 0 ? NO_LIMIT : static_cast<uint64_t>(cnt.value());
      i += 2;
    } else if (!by_lex && is_word(w, "WITHSCORES")) {
      withscores = true;
    } else {
      return err(resp::errors::SYNTAX);
    }
  }
  return execute_range(ctx, ctx.argv[1], q, withscores);
}

// The source is argv[2] and the destination argv[1]. Options and bounds are checked before either
// is touched, and WITHSCORES is refused since there are no scores to reply with.
Reply zrangestore(CommandContext& ctx) {
  auto o = range_options(ctx.argv, 5, true);
  if (!o.ok()) return o.take_error();
  const ZRangeOptions& opt = o.value();
  ZRangeQuery q{ctx.argv[3], ctx.argv[4], opt.offset, opt.count, opt.by_score, opt.by_lex, opt.rev};
  if (auto e = range_error(q)) return std::move(*e);
  std::vector<Pair> pairs;
  // The pairs are copies, so the write below doesn't depend on the source and the two keys may be
  // the same.
  const Found f = visit_zset<false>(ctx, ctx.argv[2], [&](const SortedSetInner& z) { pairs = zrange_pairs(z, q); });
  if (f == Found::WrongType) return err(resp::errors::WRONGTYPE);
  ScoreMap members;
  members.reserve(pairs.size());
  for (auto& [m, s] : pairs) members.insert_or_assign(std::move(m), s);
  // Runs for an empty range or an absent source too, so the destination doesn't keep an old
  // result; the reply is then 0.
  store_zset(ctx.services.store, ctx.db, ctx.argv[1], members);
  return resp::write::resp_integer(static_cast<int64_t>(members.size()));
}

}  // namespace detail

}  // namespace velmor::commands::zset
