// ZPOPMIN, ZPOPMAX and ZMPOP: members taken from one end of a set, in place,
// under the set's exclusive lock. An emptied set stays under its key for the
// pipeline's settle step. (The blocking forms are the blocking machinery's.)
#include "commands/zset/access.h"
#include "commands/zset/zset_internal.h"
#include "resp/errors.h"
#include "commands/blocking_wait/blocking_wait.h"

namespace velmor::commands::zset::detail {

namespace {

using types::SortedSetInner;

// Pops up to `n` members from the low end (or the high end with `max`).
std::vector<Pair> pop_members(SortedSetInner& z, bool max, uint64_t n) {
  std::vector<Pair> out;
  // The reservation is capped by the set's size, so a huge requested count costs no memory.
  out.reserve(static_cast<std::size_t>(std::min<uint64_t>(n, z.size())));
  while (out.size() < n && !z.empty()) {
    // The order runs by score and then by member bytes, so among equal scores the low end gives
    // the smallest member and the high end the largest.
    const auto& e = max ? *std::prev(z.order().end()) : *z.order().begin();
    out.emplace_back(e.member, e.score);
    // The removal goes by the copy in out, because e refers into the entry being removed and must
    // not be used afterwards.
    z.remove(out.back().first.view());
  }
  return out;
}

}  // namespace

// Serves both ends of the set. The count is checked before the key is looked up, so a bad count is
// an error even for an absent key; a count of 0 is valid and gives an empty array.
Reply zset_pop(CommandContext& ctx, bool max) {
  const bool counted = ctx.argv.size() == 3;
  uint64_t count = 1;
  if (counted) {
    const std::optional<int64_t> c = helpers::parse_i64(ctx.argv[2]);
    if (!c) return err(resp::errors::NOT_INTEGER);
    if (*c < 0) return err("ERR value is out of range, must be positive");
    count = static_cast<uint64_t>(*c);
  }
  return on_zset<true>(ctx, ctx.argv[1], resp::write::resp_array({}), [&](SortedSetInner& z) {
    const std::vector<Pair> popped = pop_members(z, max, count);
    // Only a RESP3 reply to a call with a count wraps each member and score in its own array;
    // otherwise they follow each other flat. Three popped members give a header of 3 when nested
    // and 6 when flat.
    const bool nested = counted && ctx.protocol >= 3;
    std::size_t bytes = 16;
    // An estimate of the reply's size to avoid regrowth: the member's bytes plus room for its
    // framing and score.
    for (const auto& p : popped) bytes += p.first.size() + 48;
    std::string out;
    out.reserve(bytes);
    out += '*';
    out += std::to_string(nested ? popped.size() : popped.size() * 2);
    out += "\r\n";
    for (const auto& [m, s] : popped) {
      if (nested) out += "*2\r\n";
      resp::write::write_bulk(out, m.view());
      score_reply(out, ctx.protocol, s);
    }
    return out;
  });
}

// Tries the keys in the order given and pops from the first one that yields members; the keys
// after it are not touched. A key of another kind met before that ends the command with an error.
Reply zmpop(CommandContext& ctx) {
  auto args = helpers::parse_mpop(ctx.argv, 1, {"MIN", "MAX"});
  if (!args.ok()) return args.take_error();
  const helpers::MpopArgs& a = args.value();
  for (std::size_t i = 0; i < static_cast<std::size_t>(a.numkeys); ++i) {
    const std::string_view key = ctx.argv[2 + i];
    std::vector<Pair> popped;
    const Found f = visit_zset<true>(ctx, key, [&](SortedSetInner& z) {
      // The count is an upper bound: a set with fewer members is emptied and the pop doesn't carry
      // on into the next key.
      popped = pop_members(z, a.side, static_cast<uint64_t>(a.count));
    });
    if (f == Found::WrongType) return err(resp::errors::WRONGTYPE);
    // An absent key and a set without members both leave popped empty, so the search goes on.
    if (popped.empty()) continue;
    // The reply is the key followed by an array of member and score pairs. The pairs are nested in
    // either protocol; only the score's form depends on it.
    std::string out = "*2\r\n";
    resp::write::write_bulk(out, key);
    out += '*';
    out += std::to_string(popped.size());
    out += "\r\n";
    for (const auto& [m, s] : popped) {
      out += "*2\r\n";
      resp::write::write_bulk(out, m.view());
      score_reply(out, ctx.protocol, s);
    }
    return out;
  }
  return resp::write::resp_null_array();
}

}  // namespace velmor::commands::zset::detail

// ---- The blocking forms -------------------------------------------------------------

namespace velmor::commands::zset::detail {

// The timeout is the last word and the keys are all those between it and the command name. It is
// parsed first, so a bad timeout is reported before any key is looked at.
Reply bzpop(CommandContext& ctx, bool max) {
  const Argv a = ctx.argv;
  helpers::Or<uint64_t> timeout = blocking_wait::parse_timeout(a.back());
  if (!timeout.ok()) return timeout.take_error();
  using blocking_wait::Step;
  return blocking_wait::wait_for_keys(
      ctx, a.subspan(1, a.size() - 2), timeout.value(),
      [&](std::string_view key) -> Step {
        std::vector<Pair> popped;
        // Looking and popping happen in one visit under the exclusive lock, so no other client can
        // take the member in between.
        const Found f = visit_zset<true>(ctx, key, [&](SortedSetInner& z) { popped = pop_members(z, max, 1); });
        if (f == Found::WrongType) return Step::error(err(resp::errors::WRONGTYPE));
        if (popped.empty()) return Step::nothing();
        std::string out = "*3\r\n";
        resp::write::write_bulk(out, key);
        resp::write::write_bulk(out, popped[0].first.view());
        score_reply(out, ctx.protocol, popped[0].second);
        // The event is sent only after a member was really taken, under the name of the plain pop
        // command.
        notify(ctx, max ? "zpopmax" : "zpopmin", key);
        return Step::served(std::move(out));
      },
      resp::write::resp_null_array());
}

// Here the timeout comes first, at argv[1], with the key count after it and the keys from argv[3]
// on. The key and option words are parsed before the timeout, so their errors win when both are
// bad.
Reply bzmpop(CommandContext& ctx) {
  auto args = helpers::parse_mpop(ctx.argv, 2, {"MIN", "MAX"});
  if (!args.ok()) return args.take_error();
  helpers::Or<uint64_t> timeout = blocking_wait::parse_timeout(ctx.argv[1]);
  if (!timeout.ok()) return timeout.take_error();
  const helpers::MpopArgs& m = args.value();
  using blocking_wait::Step;
  return blocking_wait::wait_for_keys(
      ctx, ctx.argv.subspan(3, static_cast<std::size_t>(m.numkeys)), timeout.value(),
      [&](std::string_view key) -> Step {
        std::vector<Pair> popped;
        const Found f = visit_zset<true>(ctx, key, [&](SortedSetInner& z) {
          // Takes up to the requested count from this one key, so a woken client may get fewer
          // members than it asked for.
          popped = pop_members(z, m.side, static_cast<uint64_t>(m.count));
        });
        if (f == Found::WrongType) return Step::error(err(resp::errors::WRONGTYPE));
        if (popped.empty()) return Step::nothing();
        std::string out = "*2\r\n";
        resp::write::write_bulk(out, key);
        out += '*';
        out += std::to_string(popped.size());
        out += "\r\n";
        for (const auto& [member, score] : popped) {
          out += "*2\r\n";
          resp::write::write_bulk(out, member.view());
          score_reply(out, ctx.protocol, score);
        }
        // side is true for MAX, the second word given to parse_mpop, and picks the event name just
        // as it picked the end popped from.
        notify(ctx, m.side ? "zpopmax" : "zpopmin", key);
        return Step::served(std::move(out));
      },
      resp::write::resp_null_array());
}

}  // namespace velmor::commands::zset::detail
