// Sorted-set algebra: ZUNION, ZINTER, ZDIFF, their STORE forms and ZINTERCARD.
//
// Every syntax and option error is found before any key is read. Each input is
// copied into a private snapshot under its shard and value locks, released
// before the next input is read, so no lock is held while the result is
// computed or replied; a store form writes its destination last, under that
// shard's lock alone.
#include <algorithm>
#include <cmath>
#include <variant>
#include <vector>
#include <utility>

#include "base/utf8.h"
#include "commands/zset/zset_internal.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "store/store.h"
#include "types/member_set.h"

namespace velmor::commands::zset::detail {

namespace {

using types::ElemBytes;
using types::SortedSetInner;

// A private copy of one input, ordered by member bytes.
using Snapshot = std::vector<std::pair<ElemBytes, double>>;
// An absent key is kept apart from an empty snapshot: the intersections stop at it, while a union
// and a difference pass over it.
struct Missing {};
// Missing, a snapshot, or the error reply of an input of another kind.
using Input = std::variant<Missing, Snapshot, Reply>;

// A sorted set gives its own scores, while a plain set takes part with score 1.0 for each member,
// so summing two plain sets gives 2 for a shared member. A value of another kind comes back as the
// Reply alternative, which callers test before they use the snapshot.
Input read_zset_snapshot(const CommandContext& ctx, std::string_view key) {
  Snapshot snap;
  // The handle only under the shard's lock; the copy under the value's own.
  std::optional<types::VelmorValue> found;
  {
    store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
    auto v = r.map().get(key);
    if (!v) return Missing{};
    if (v->is_inline()) return err(resp::errors::WRONGTYPE);
    // The shard guard ends with this block, so the value is copied out of the map entry; v must
    // not be used after it.
    found = v->value();
  }
  {
    const types::VelmorValue* v = &*found;
    if (v->kind() == types::Kind::SortedSet) {
      auto& o = v->object<SortedSetInner>();
      types::ReadGuard g(o.lock);
      const SortedSetInner& z = std::as_const(o.value);
      snap.reserve(z.size());
      // Members are copied rather than viewed, because the set may change as soon as its guard is
      // released.
      for (const types::ZEntry* e : z.entries()) snap.emplace_back(e->member, e->score);
    } else if (v->kind() == types::Kind::Set) {
      auto& o = v->object<types::member_set::MemberSet>();
      types::ReadGuard g(o.lock);
      const types::member_set::MemberSet& set = std::as_const(o.value);
      snap.reserve(set.size());
      for (const ElemBytes& m : set) snap.emplace_back(m, 1.0);
    } else {
      return err(resp::errors::WRONGTYPE);
    }
  }
  // The binary search in find_in depends on this byte order. Sorting after both locks are released
  // keeps writers from waiting for it.
  std::sort(snap.begin(), snap.end(), [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  return snap;
}

// The snapshot's score of `member`, by ordered lookup.
std::optional<double> find_in(const Snapshot& s, std::string_view member) {
  // lower_bound gives the first member not below the one sought, so a hit still needs the equality
  // test: seeking "b" among a and c lands on c, which is a miss.
  auto it = std::lower_bound(s.begin(), s.end(), member,
                             [](const auto& e, std::string_view m) { return e.first.view() < m; });
  if (it == s.end() || it->first.view() != member) return std::nullopt;
  return it->second;
}

// Reads the key count at argv[p], which must exist. A count larger than the number of words after
// it is a syntax error, so after success callers may index argv[p + 1] to argv[p + n] without a
// further check.
helpers::Or<std::size_t> numkeys(Argv argv, std::size_t p, std::string_view name) {
  using R = helpers::Or<std::size_t>;
  const std::optional<int64_t> v = helpers::parse_i64(argv[p]);
  if (!v) return R::error(err(resp::errors::NOT_INTEGER));
  if (*v <= 0) return R::error(err(std::string("ERR at least 1 input key is needed for '").append(name).append("' command")));
  if (static_cast<uint64_t>(*v) > argv.size() - p - 1) return R::error(err(resp::errors::SYNTAX));
  return static_cast<std::size_t>(*v);
}

enum class Combiner : uint8_t { Sum, Min, Max };

struct Options {
  // One weight for each input, indexed by the position of its key on the command line.
  std::vector<double> weights;
  Combiner combiner = Combiner::Sum;
  // Set by AGGREGATE COUNT: scores are ignored and each input adds its weight alone. With weights
  // 2 and 3, a member of both inputs ends at 5.
  bool count = false;
};

double sum(double a, double b) {
  // Infinities of opposite sign add up to NaN, which has no place in an order by score, so the sum
  // becomes 0.
  const double s = a + b;
  return std::isnan(s) ? 0.0 : s;
}

double combine_with(Combiner c, double a, double b) {
  switch (c) {
    case Combiner::Sum: return sum(a, b);
    // A NaN loses to a number on either side: a NaN b is caught by the test, and a NaN a fails the
    // comparison and gives way to b.
    case Combiner::Min: return std::isnan(b) || a <= b ? a : b;
    case Combiner::Max: return std::isnan(b) || a >= b ? a : b;
  }
  return a;
}

// Parses the words after the keys for unions and intersections. Options may come in any order and
// a later one overrides an earlier one of its kind. WITHSCORES is let through without being
// recorded; combine looks for it itself.
helpers::Or<Options> parse_weights_aggregate(Argv argv, std::size_t first, std::size_t n) {
  using R = helpers::Or<Options>;
  Options o;
  o.weights.assign(n, 1.0);
  for (std::size_t i = first; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (is_word(w, "WEIGHTS")) {
      for (std::size_t k = 0; k < n; ++k) {
        // A missing word leaves v empty, so too few weights give the same error as an unreadable
        // one.
        std::optional<double> v;
        if (i + 1 + k < argv.size()) v = numbers::parse_score(argv[i + 1 + k]);
        if (!v) return R::error(err("ERR weight value is not a float"));
        o.weights[k] = *v;
      }
      // Moves to the last weight, and the loop's own step then passes it: with WEIGHTS at index 4
      // and n = 2, parsing goes on at index 7.
      i += n;
    } else if (is_word(w, "AGGREGATE")) {
      if (i + 1 >= argv.size()) return R::error(err(resp::errors::SYNTAX));
      const std::string_view a = argv[++i];
      // Each accepted word sets both fields, so a later AGGREGATE fully replaces an earlier COUNT.
      if (is_word(a, "SUM")) o.combiner = Combiner::Sum, o.count = false;
      else if (is_word(a, "MIN")) o.combiner = Combiner::Min, o.count = false;
      else if (is_word(a, "MAX")) o.combiner = Combiner::Max, o.count = false;
      else if (is_word(a, "COUNT")) o.combiner = Combiner::Sum, o.count = true;
      else return R::error(err(resp::errors::SYNTAX));
    } else if (!is_word(w, "WITHSCORES")) {
      return R::error(err(resp::errors::SYNTAX));
    }
  }
  return o;
}

double contribution(const Options& o, std::size_t input, double score) {
  if (o.count) return o.weights[input];
  // An infinite score times a weight of 0 is NaN, which counts as 0.
  const double c = score * o.weights[input];
  return std::isnan(c) ? 0.0 : c;
}

bool any_withscores(Argv argv, std::size_t from) {
  for (std::size_t i = from; i < argv.size(); ++i)
    if (is_word(argv[i], "WITHSCORES")) return true;
  return false;
}

// Reply of the non-store forms: by score, equal scores by member bytes.
Reply sorted_reply(std::vector<std::pair<ElemBytes, double>> pairs, uint8_t protocol, bool withscores) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second < b.second;
    return a.first.view() < b.first.view();
  });
  return range_reply(pairs, protocol, withscores);
}

}  // namespace

// Runs the three operations in both forms. Inputs are gathered into acc, which is then either
// stored or sorted for the reply; an error return before that point leaves the destination
// untouched.
Reply combine(CommandContext& ctx, Algebra op, bool store, std::string_view name) {
  const Argv argv = ctx.argv;
  const std::size_t p = store ? 2 : 1;
  auto nk = numkeys(argv, p, name);
  if (!nk.ok()) return nk.take_error();
  const std::size_t n = nk.value();
  // Index of the first word after the keys. In ZUNIONSTORE d 2 a b WEIGHTS 1 2, p is 2 and n is 2,
  // so after is 5, the word WEIGHTS.
  const std::size_t after = p + 1 + n;
  Options opt;
  bool withscores = false;
  if (op == Algebra::Diff) {
    if (store && argv.size() > after) return err(resp::errors::SYNTAX);
    for (std::size_t i = after; i < argv.size(); ++i)
      if (!is_word(argv[i], "WITHSCORES")) return err(resp::errors::SYNTAX);
    withscores = !store && argv.size() > after;
  } else {
    // The store form is checked here because the option parser itself accepts WITHSCORES.
    if (store && any_withscores(argv, after)) return err(resp::errors::SYNTAX);
    auto o = parse_weights_aggregate(argv, after, n);
    if (!o.ok()) return o.take_error();
    opt = std::move(o.value());
    withscores = !store && any_withscores(argv, after);
  }

  ScoreMap acc;
  if (op == Algebra::Union) {
    for (std::size_t i = 0; i < n; ++i) {
      Input in = read_zset_snapshot(ctx, argv[p + 1 + i]);
      if (auto* e = std::get_if<Reply>(&in)) return std::move(*e);
      auto* snap = std::get_if<Snapshot>(&in);
      if (!snap) continue;
      for (auto& [m, s] : *snap) {
        const double c = contribution(opt, i, s);
        // The first input holding a member sets its score, and later ones are combined into it.
        // With weights 2 and 3, {a:1, b:2} and {b:5} give a = 2 and b = 4 + 15 = 19.
        auto [it, fresh] = acc.try_emplace(std::move(m), c);
        if (!fresh) it->second = combine_with(opt.combiner, it->second, c);
      }
    }
  } else if (op == Algebra::Inter) {
    // Each snapshot keeps its original position, since the sort below reorders the inputs while
    // weights go by command-line order.
    std::vector<std::pair<Snapshot, std::size_t>> inputs;
    bool empty = false;
    for (std::size_t i = 0; i < n && !empty; ++i) {
      Input in = read_zset_snapshot(ctx, argv[p + 1 + i]);
      if (auto* e = std::get_if<Reply>(&in)) return std::move(*e);
      if (std::holds_alternative<Missing>(in)) empty = true;
      else inputs.emplace_back(std::move(std::get<Snapshot>(in)), i);
    }
    if (!empty) {
      // The result can't be larger than the smallest input, so starting from it keeps acc and the
      // number of lookups small.
      std::stable_sort(inputs.begin(), inputs.end(),
                       [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
      for (auto& [m, s] : inputs[0].first) acc.emplace(m, contribution(opt, inputs[0].second, s));
      for (std::size_t k = 1; k < inputs.size() && !acc.empty(); ++k) {
        const auto& [snap, i] = inputs[k];
        for (auto it = acc.begin(); it != acc.end();) {
          if (auto s = find_in(snap, it->first.view())) {
            it->second = combine_with(opt.combiner, it->second, contribution(opt, i, *s));
            ++it;
          } else {
            // The iterator moves on before the erase, so it never refers to the removed entry.
            acc.erase(it++);
          }
        }
      }
    }
  } else {
    // Every input is read first, so an input of another kind is reported
    // whatever comes before it (ZDIFFSTORE included).
    std::vector<Input> inputs;
    inputs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      inputs.push_back(read_zset_snapshot(ctx, argv[p + 1 + i]));
      if (auto* e = std::get_if<Reply>(&inputs.back())) return std::move(*e);
    }
    // With the first key absent there is nothing to subtract from, and acc stays empty.
    if (auto* first = std::get_if<Snapshot>(&inputs[0])) {
      for (auto& [m, s] : *first) {
        bool elsewhere = false;
        // Absent inputs remove nothing, and the search ends at the first input that has the
        // member. Scores play no part in the match; survivors keep the first input's score.
        for (std::size_t i = 1; i < n && !elsewhere; ++i)
          if (auto* other = std::get_if<Snapshot>(&inputs[i])) elsewhere = find_in(*other, m.view()).has_value();
        if (!elsewhere) acc.emplace(m, s);
      }
    }
  }

  if (store) {
    // An empty acc is passed on too, so that store_zset can deal with what the destination held
    // before.
    store_zset(ctx.services.store, ctx.db, argv[1], acc);
    return resp::write::resp_integer(static_cast<int64_t>(acc.size()));
  }
  std::vector<std::pair<ElemBytes, double>> pairs(acc.begin(), acc.end());
  return sorted_reply(std::move(pairs), ctx.protocol, withscores);
}

// Counts the members common to all inputs without building the result set. An absent key settles
// the answer as 0, so the keys after it are not read.
Reply zintercard(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  auto nk = numkeys(argv, 1, "zintercard");
  if (!nk.ok()) return nk.take_error();
  const std::size_t n = nk.value();
  const std::size_t after = 2 + n;
  uint64_t limit = 0;
  if (argv.size() != after) {
    // The only tail allowed is LIMIT with one number, so anything else of another length or word
    // is a syntax error.
    if (argv.size() != after + 2 || !is_word(argv[after], "LIMIT")) return err(resp::errors::SYNTAX);
    const std::optional<int64_t> l = helpers::parse_i64(argv[after + 1]);
    if (!l || *l < 0) return err("ERR LIMIT can't be negative");
    limit = static_cast<uint64_t>(*l);
  }
  std::vector<Snapshot> inputs;
  for (std::size_t i = 0; i < n; ++i) {
    Input in = read_zset_snapshot(ctx, argv[2 + i]);
    if (auto* e = std::get_if<Reply>(&in)) return std::move(*e);
    if (std::holds_alternative<Missing>(in)) return resp::write::resp_integer(0);
    inputs.push_back(std::move(std::get<Snapshot>(in)));
  }
  std::stable_sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  uint64_t count = 0;
  for (const auto& [m, s] : inputs[0]) {
    bool everywhere = true;
    for (std::size_t k = 1; k < inputs.size() && everywhere; ++k) everywhere = find_in(inputs[k], m.view()).has_value();
    // A limit of 0 means no limit: count is already at least 1 when compared, so it doesn't match
    // 0. With LIMIT 2 the scan ends at the second common member.
    if (everywhere && ++count == limit) break;
  }
  return resp::write::resp_integer(static_cast<int64_t>(count));
}

}  // namespace velmor::commands::zset::detail
