// XDEL, XDELEX and XACKDEL (deletion under the reference policies) and XSETID.
#include "base/names.h"
#include "base/text.h"
#include "commands/streams/streams_internal.h"

namespace velmor::commands::streams::detail {

namespace sx = stream_extra;

namespace {

// Removes stream entries by ID and resets a stream's counters. Each command parses its arguments,
// runs one lambda on the stream through with_stream_write, then turns the Lookup result and the
// values the lambda filled in into a reply. XDELEX and XACKDEL share codes_reply, which sends one
// integer per requested ID in request order, so their code vectors are sized before the stream is
// touched.
Reply codes_reply(const std::vector<int64_t>& codes) {
  Reply out;
  write_header(out, '*', codes.size());
  for (int64_t c : codes) write_int(out, c);
  return out;
}

}  // namespace

// An absent key falls through to the integer reply with deleted still 0.
Reply cmd_xdel(CommandContext& ctx) {
  const Argv args = ctx.argv;
  int64_t deleted = 0;
  const Lookup l = with_stream_write(ctx, args[1], false, [&](StreamInner& s) {
    for (std::size_t i = 2; i < args.size(); ++i) {
      const auto id = id_arg(args[i]);
      // An unreadable ID is skipped, not reported. An ID listed twice counts once, because the
      // second erase finds nothing.
      if (!id || s.entries.erase(*id) == 0) continue;
      ++deleted;
      // The mark only rises here: deleting 5-0 and then 3-0 leaves it at 5-0.
      if (*id > s.max_deleted_id) s.max_deleted_id = *id;
    }
  });
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return resp::write::resp_integer(deleted);
}

Reply cmd_xdelex(CommandContext& ctx) {
  auto parsed = sx::parse_policy_and_ids(ctx.argv.subspan(2), false);
  if (auto* e = std::get_if<std::string>(&parsed)) return err(*e);
  const sx::PolicyAndIds& p = std::get<sx::PolicyAndIds>(parsed);
  // Minus one stands for "not found" and stays in place for an absent key, an absent entry or the
  // repeat of an ID just deleted.
  std::vector<int64_t> codes(p.ids.size(), -1);
  const Lookup l = with_stream_write(ctx, ctx.argv[1], false, [&](StreamInner& s) {
    for (std::size_t i = 0; i < p.ids.size(); ++i) {
      const StreamId id = p.ids[i];
      // Code 1 means delete_entry returned true, 2 that it returned false. With DELREF it also
      // runs for an ID that has no entry, yet that ID still answers -1.
      if (s.entries.contains(id)) codes[i] = sx::delete_entry(s, id, p.policy) ? 1 : 2;
      else if (p.policy == TrimRefs::DelRef) sx::delete_entry(s, id, TrimRefs::DelRef);
    }
  });
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return codes_reply(codes);
}

Reply cmd_xackdel(CommandContext& ctx) {
  auto parsed = sx::parse_policy_and_ids(ctx.argv.subspan(3), true);
  if (auto* e = std::get_if<std::string>(&parsed)) return err(*e);
  const sx::PolicyAndIds& p = std::get<sx::PolicyAndIds>(parsed);
  std::vector<int64_t> codes(p.ids.size(), -1);
  const std::string_view group = ctx.argv[2];
  const Lookup l = with_stream_write(ctx, ctx.argv[1], false, [&](StreamInner& s) {
    const auto g = s.groups.find(types::key_bytes::KeyBytes(group));
    // A missing group answers like a missing key, with -1 for each ID.
    if (g == s.groups.end()) return;
    for (std::size_t i = 0; i < p.ids.size(); ++i) {
      // The acknowledgement comes first, so delete_entry runs with this group's pending record
      // already gone. An ID not pending here is left alone, even if its entry exists. Code 2
      // therefore still means the ID was acknowledged.
      if (g->second.pending.erase(p.ids[i]) == 0) continue;
      codes[i] = sx::delete_entry(s, p.ids[i], p.policy) ? 1 : 2;
    }
  });
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return codes_reply(codes);
}

// Options are parsed in full before the key is looked up, so a malformed option is reported even
// for an absent key. In the lambda, the checks precede the assignments, so a refused call changes
// nothing.
Reply cmd_xsetid(CommandContext& ctx) {
  const Argv args = ctx.argv;
  const auto last = id_arg(args[2]);
  if (!last) return err(BAD_ID);
  std::optional<int64_t> entries_added;
  std::optional<StreamId> max_deleted;
  for (std::size_t i = 3; i < args.size(); i += 2) {
    // Options come in pairs; a last word without a value is a syntax error whatever it is.
    if (i + 1 >= args.size()) return err(SYNTAX);
    const std::string_view v = args[i + 1];
    if (base::is_word(args[i], "ENTRIESADDED")) {
      entries_added = utf8(v) ? base::read_signed(v) : std::nullopt;
      if (!entries_added) return err(NOT_INTEGER);
      if (*entries_added < 0) return err("ERR entries_added must be positive");
    } else if (base::is_word(args[i], "MAXDELETEDID")) {
      max_deleted = id_arg(v);
      if (!max_deleted) return err(BAD_ID);
      if (*max_deleted > *last) return err("ERR The ID specified in XSETID is smaller than the provided max_deleted_entry_id");
    } else {
      return err(SYNTAX);
    }
  }
  Reply reply;
  const Lookup l = with_stream_write(ctx, args[1], false, [&](StreamInner& s) {
    // This compares with the stored mark, while the parser compared the new one, so last_id ends
    // up no lower than max_deleted_id whichever is kept.
    if (*last < s.max_deleted_id) {
      reply = err("ERR The ID specified in XSETID is smaller than current max_deleted_entry_id");
      return;
    }
    // With a top entry of 7-0, an ID of 5-0 is refused and 7-0 itself is accepted.
    if (!s.entries.empty() && *last < s.entries.rbegin()->first) {
      reply = err("ERR The ID specified in XSETID is smaller than the target stream top item");
      return;
    }
    // The cast cannot wrap, as the parser has refused negative values.
    if (entries_added && static_cast<uint64_t>(*entries_added) < s.entries.size()) {
      reply = err("ERR The entries_added specified in XSETID is smaller than the target stream length");
      return;
    }
    s.last_id = *last;
    if (entries_added) s.entries_added = static_cast<uint64_t>(*entries_added);
    // A default-built ID leaves the stored mark alone; another value replaces it, even with a
    // lower one.
    if (max_deleted && *max_deleted != StreamId{}) s.max_deleted_id = *max_deleted;
    reply = resp::write::resp_simple("OK");
  });
  if (l == Lookup::Absent) return err(resp::errors::NO_SUCH_KEY);
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return reply;
}

}  // namespace velmor::commands::streams::detail
