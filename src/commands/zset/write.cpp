// ZADD and ZINCRBY: every argument is read and checked before the key is
// touched; the update then runs in one pass over the pairs under the set's
// exclusive lock (the key created only when a member ends up in it).
#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "commands/zset/access.h"
#include "commands/zset/zset_internal.h"
#include "numbers/numbers.h"
#include "resp/errors.h"

namespace velmor::commands::zset::detail {

namespace {

using types::SortedSetInner;

constexpr char NAN_RESULT[] = "ERR resulting score is not a number (NaN)";

struct ZaddFlags {
  bool incr = false, nx = false, xx = false, gt = false, lt = false, ch = false;
};

struct ZaddResult {
  int64_t added = 0;
  // Counts new members as well as rescored ones, so it is never below added.
  int64_t changed = 0;
  // Score of the last pair that took effect, including one whose score stayed equal. It stays
  // empty when the flags skipped every pair, which zadd turns into the null reply of INCR.
  std::optional<double> last;
};

struct ScorePair {
  double score;
  std::string_view member;
};

helpers::Or<ZaddResult> zadd_step(const ZaddFlags& f, const std::vector<ScorePair>& pairs, SortedSetInner& z) {
  // Looking only at pairs[0] is enough because zadd refuses INCR with more than one pair. The sum
  // is tested before anything changes: a member at +inf incremented by -inf gives NaN and must
  // leave the set as it was.
  if (f.incr) {
    const types::ZEntry* e = z.find(pairs[0].member);
    const double c = e != nullptr ? e->score : 0.0;
    if (std::isnan(pairs[0].score + c)) return helpers::Or<ZaddResult>::error(err(NAN_RESULT));
  }
  ZaddResult r;
  for (const ScorePair& p : pairs) {
    // One member lookup per pair: the entry found is the one changed.
    if (const types::ZEntry* e = z.find(p.member)) {
      const double c = e->score;
      const double n = f.incr ? c + p.score : p.score;
      // An equal score is skipped under GT and LT too: with 5 stored, GT ignores 5 and applies 7.
      // A skipped pair does not set last.
      if (f.nx || (f.gt && c >= n) || (f.lt && n >= c)) continue;
      if (n != c) {
        z.rescore(e, n);
        ++r.changed;
      }
      r.last = n;
    } else {
      if (f.xx) continue;
      // 0 + increment: a negative zero increment stores +0.
      const double n = f.incr ? 0.0 + p.score : p.score;
      z.insert_new(types::ElemBytes(p.member), n);
      ++r.added;
      ++r.changed;
      r.last = n;
    }
  }
  return r;
}

}  // namespace

Reply zadd(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  const std::string_view key = argv[1];
  ZaddFlags f;
  std::size_t i = 2;
  // Flags may repeat and come in any order; the first word that is not a flag ends the loop, and i
  // then marks the first score.
  for (; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (!base::utf8::valid(a)) return err("ERR flag must be valid UTF-8");
    if (a.empty()) break;
    if (is_word(a, "INCR")) f.incr = true;
    else if (is_word(a, "NX")) f.nx = true;
    else if (is_word(a, "XX")) f.xx = true;
    else if (is_word(a, "GT")) f.gt = true;
    else if (is_word(a, "LT")) f.lt = true;
    else if (is_word(a, "CH")) f.ch = true;
    else break;
  }
  if (f.xx && f.nx) return err("ERR XX and NX options at the same time are not compatible");
  if ((f.gt && f.lt) || (f.nx && (f.gt || f.lt)))
    return err("ERR GT, LT, and/or NX options at the same time are not compatible");
  // For ZADD k NX 1 a 2 b there are 7 arguments and i is 3, so rest is 4, which makes two pairs.
  const std::size_t rest = argv.size() - i;
  if (rest == 0 || rest % 2 != 0) return err(resp::errors::SYNTAX);
  if (f.incr && rest > 2) return err("ERR INCR option supports a single increment-element pair");
  std::vector<ScorePair> pairs;
  pairs.reserve(rest / 2);
  for (; i < argv.size(); i += 2) {
    const std::optional<double> s = numbers::parse_score(argv[i]);
    if (!s) return err(resp::errors::NOT_FLOAT);
    // The member is a view into argv, valid while the command runs; bytes are put into an
    // ElemBytes only when a new member is inserted.
    pairs.push_back({*s, argv[i + 1]});
  }
  helpers::Or<ZaddResult> r =
      write_zset<ZaddResult>(ctx, key, [&](SortedSetInner& z) { return zadd_step(f, pairs, z); });
  if (!r.ok()) return r.take_error();
  const ZaddResult& out = r.value();
  // Judged by changed and not by the reply: a plain ZADD that only rescores a member answers 0 yet
  // still has to raise its event.
  if (out.changed > 0) notify(ctx, f.incr ? "zincr" : "zadd", key);
  if (!f.incr) return resp::write::resp_integer(f.ch ? out.changed : out.added);
  if (!out.last) return resp::write::resp_null_bulk();
  std::string reply;
  score_reply(reply, ctx.protocol, *out.last);
  return reply;
}

Reply zincrby(CommandContext& ctx) {
  const std::string_view key = ctx.argv[1];
  const std::optional<double> incr = numbers::parse_score(ctx.argv[2]);
  if (!incr) return err(resp::errors::NOT_FLOAT);
  const std::string_view member = ctx.argv[3];
  helpers::Or<double> r = write_zset<double>(ctx, key, [&](SortedSetInner& z) -> helpers::Or<double> {
    const types::ZEntry* e = z.find(member);
    const double n = (e != nullptr ? e->score : 0.0) + *incr;
    // Returning here, before rescore or insert_new, keeps a NaN out of the ordered set. No event
    // is raised in this function; announce does it from the reply.
    if (std::isnan(n)) return helpers::Or<double>::error(err(NAN_RESULT));
    if (e != nullptr) z.rescore(e, n);
    else z.insert_new(types::ElemBytes(member), n);
    return n;
  });
  if (!r.ok()) return r.take_error();
  std::string reply;
  score_reply(reply, ctx.protocol, r.value());
  return reply;
}

}  // namespace velmor::commands::zset::detail
