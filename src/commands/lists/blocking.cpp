// The blocking list commands: BLPOP, BRPOP, BLMPOP, BLMOVE, BRPOPLPUSH and
// BLMOVEM. Each parses its arguments and hands its keys, its try of one key
// and its null reply to blocking_wait::wait_for_keys, which queues, parks and
// serves first come first served. The moves wait on their source only.
#include <utility>

#include "commands/blocking_wait/blocking_wait.h"
#include "commands/lists/lists.h"
#include "commands/lists/lists_internal.h"

namespace velmor::commands::lists::detail {

namespace {

using blocking_wait::Step;

// Takes the shard's read guard for the lookup and releases it on return, so the answer describes
// the key at that moment only.
bool holds_list(const CommandContext& ctx, std::string_view key) {
  store::ShardRead r = shard(ctx, key).read();
  return find_list(r.map(), key).what == Found::What::List;
}

// A move's error is final when it comes from the destination: the source is
// a list, so the destination holds another kind.
Step move_error(const CommandContext& ctx, std::string_view source, Reply e) {
  return Step::error(std::move(e), holds_list(ctx, source));
}

}  // namespace

// BLPOP and BRPOP differ only in the end they pop from and in the name used in the arity error.
Reply cmd_blpop(CommandContext& ctx, End end) {
  const Argv a = ctx.argv;
  if (a.size() < 3) return arity_error(end == End::Left ? "blpop" : "brpop");
  helpers::Or<uint64_t> timeout = blocking_wait::parse_timeout(a.back());
  if (!timeout.ok()) return timeout.take_error();
  // The keys lie between the command name and the trailing timeout: for BLPOP k1 k2 5 the four
  // arguments give a span of two keys starting at 1.
  const auto keys = a.subspan(1, a.size() - 2);
  return blocking_wait::wait_for_keys(
      ctx, keys, timeout.value(),
      [&](std::string_view key) -> Step {
        auto popped = pop_from(ctx.services.store, ctx.db, key, end, 1);
        if (!popped.ok()) return Step::error(popped.take_error());
        // An empty result is not an error: it reports that this key has nothing to serve, which
        // lets the wait go on.
        if (popped.value().empty()) return Step::nothing();
        // The reply is a two-element array written by hand, so exactly two bulks must follow the
        // header: the key and its element.
        Reply out = "*2\r\n";
        resp::write::write_bulk(out, key);
        resp::write::write_bulk(out, popped.value()[0].view());
        return Step::served(std::move(out));
      },
      resp::write::resp_null_array());
}

Reply cmd_blmpop(CommandContext& ctx) {
  // The shared parser starts at argument 2, the key count, because argument 1 is the timeout.
  // Errors in the keys, side or count are therefore reported before a bad timeout.
  helpers::Or<helpers::MpopArgs> parsed = helpers::parse_mpop(ctx.argv, 2, {"LEFT", "RIGHT"});
  if (!parsed.ok()) return parsed.take_error();
  helpers::Or<uint64_t> timeout = blocking_wait::parse_timeout(ctx.argv[1]);
  if (!timeout.ok()) return timeout.take_error();
  const helpers::MpopArgs& m = parsed.value();
  // The side is the position in the list given to the parser, so LEFT is 0 and RIGHT is 1;
  // changing that order would swap the ends.
  const End end = m.side ? End::Right : End::Left;
  // In BLMPOP 5 2 k1 k2 LEFT the timeout is argument 1, the count argument 2, and the keys start
  // at argument 3.
  const auto keys = ctx.argv.subspan(3, static_cast<std::size_t>(m.numkeys));
  return blocking_wait::wait_for_keys(
      ctx, keys, timeout.value(),
      [&](std::string_view key) -> Step {
        auto popped = pop_from(ctx.services.store, ctx.db, key, end, static_cast<uint64_t>(m.count));
        if (!popped.ok()) return Step::error(popped.take_error());
        const std::vector<types::ElemBytes>& got = popped.value();
        if (got.empty()) return Step::nothing();
        Reply out = "*2\r\n";
        resp::write::write_bulk(out, key);
        // The array length comes from what was really popped, not from the count asked for.
        write_elements(out, got, got.size());
        return Step::served(std::move(out));
      },
      resp::write::resp_null_array());
}

Reply cmd_blmove(CommandContext& ctx, bool rpoplpush) {
  const Argv a = ctx.argv;
  // These defaults are the fixed directions of BRPOPLPUSH, from the tail of the source to the head
  // of the destination. BLMOVE replaces both with the ends it parses.
  End from = End::Right;
  End to = End::Left;
  std::string_view timeout_arg;
  if (rpoplpush) {
    if (a.size() != 4) return arity_error("brpoplpush");
    timeout_arg = a[3];
  } else {
    if (a.size() != 6) return arity_error("blmove");
    const auto f = parse_end(a[3]);
    const auto t = parse_end(a[4]);
    if (!f || !t) return err(SYNTAX);
    from = *f;
    to = *t;
    timeout_arg = a[5];
  }
  helpers::Or<uint64_t> timeout = blocking_wait::parse_timeout(timeout_arg);
  if (!timeout.ok()) return timeout.take_error();
  const std::string_view source = a[1];
  const std::string_view destination = a[2];
  // Only the source is handed over as a key, so the callback can ignore its parameter. Success is
  // a single bulk here, so the timeout reply is a null bulk and not the null array of the other
  // commands.
  return blocking_wait::wait_for_keys(
      ctx, a.subspan(1, 1), timeout.value(),
      [&](std::string_view) -> Step {
        // The result is one of three: an error reply, the moved element, or neither when the
        // source had nothing to move.
        auto r = move_one(ctx, source, destination, from, to);
        if (auto* e = std::get_if<Reply>(&r)) return move_error(ctx, source, std::move(*e));
        if (auto* m = std::get_if<types::ElemBytes>(&r)) return Step::served(resp::write::resp_bulk(m->view()));
        return Step::nothing();
      },
      resp::write::resp_null_bulk());
}

Reply cmd_blmovem(CommandContext& ctx) {
  const Argv a = ctx.argv;
  // Six arguments are enough, since the options start at 6 and may be absent.
  if (a.size() < 6) return arity_error("blmovem");
  helpers::Or<MoveSpec> spec = parse_spec(a[3], a[4], a.subspan(6));
  if (!spec.ok()) return spec.take_error();
  helpers::Or<uint64_t> timeout = blocking_wait::parse_timeout(a[5]);
  if (!timeout.ok()) return timeout.take_error();
  const std::string_view source = a[1];
  const std::string_view destination = a[2];
  return blocking_wait::wait_for_keys(
      ctx, a.subspan(1, 1), timeout.value(),
      [&](std::string_view) -> Step {
        MoveResult r = move_elements(ctx, source, destination, spec.value());
        if (auto* e = std::get_if<Reply>(&r)) return move_error(ctx, source, std::move(*e));
        auto* m = std::get_if<Moved>(&r);
        if (m == nullptr) {
          // EXACTLY n with fewer than n there: wait for the rest, keeping them.
          const bool short_of =
              spec.value().exactly && blocking_wait::has_elements(ctx.services.store, ctx.db, source);
          // With EXACTLY 3 and two elements in the source this reports a shortage, while an empty
          // or missing source is plain nothing.
          return short_of ? Step::short_of_elements() : Step::nothing();
        }
        // Notifications are sent only after the move has succeeded, first for both lists and last
        // the "del" for a source that the move emptied.
        notify(ctx, CLASS_LIST, "lmovem", source);
        notify(ctx, CLASS_LIST, "lmovem", destination);
        if (m->source_deleted) notify(ctx, CLASS_GENERIC, "del", source);
        Reply out;
        write_elements(out, m->elements, m->elements.size());
        return Step::served(std::move(out));
      },
      resp::write::resp_null_array());
}

}  // namespace velmor::commands::lists::detail
