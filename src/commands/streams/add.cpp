// XADD with its options, IDs and effects; XTRIM; XIDMPRECORD and XCFGSET.
#include <algorithm>

#include "base/names.h"
#include "base/text.h"
#include "commands/streams/streams_internal.h"
#include "replication/script_feed.h"
#include "resp/errors.h"

namespace velmor::commands::streams {

using namespace detail;
namespace sx = stream_extra;

// Parses, checks and runs the commands that append to a stream, trim it or change its settings.
// Arguments are read into plain values first, and the change then happens in a callback that
// with_stream_write runs on the stream, which hands its reply back through a captured variable.
// XADD and XTRIM share approx_of for the trimming mode and record an effect, a form of the command
// that repeats the same result elsewhere. Within an append the order matters: duplicate lookup, ID
// choice, node model, insertion, idempotency record, requested trim, effect, and last the stream's
// own cap.
XaddOptions parse_xadd_options(std::span<const std::string_view> args) {
  XaddOptions o;
  std::size_t i = 2;
  const std::size_t n = args.size();
  while (i < n) {
    const std::string_view a = args[i];
    // The first word that is no option ends the loop and is taken as the entry ID, so an empty or
    // non-UTF-8 word also stops here and is judged by cmd_xadd.
    if (a.empty() || !utf8(a)) break;
    if (base::is_word(a, "NOMKSTREAM")) {
      o.nomkstream = true;
      i += 1;
    } else if (const auto p = sx::parse_trim_refs(a)) {
      o.policy = *p;
      i += 1;
    } else if (base::is_word(a, "IDMP")) {
      // Without enough words after it, IDMP is not consumed; it stays in the ID position and is
      // judged there as an ID.
      if (i + 2 >= n) break;
      // A repeat is only noted here, and the later option overwrites the earlier; cmd_xadd turns
      // the flag into the error.
      if (o.idmp != XaddOptions::Idmp::None) o.idmp_repeated = true;
      o.idmp = XaddOptions::Idmp::Explicit;
      o.producer = args[i + 1];
      o.iid = args[i + 2];
      i += 3;
    } else if (base::is_word(a, "IDMPAUTO")) {
      if (i + 1 >= n) break;
      if (o.idmp != XaddOptions::Idmp::None) o.idmp_repeated = true;
      o.idmp = XaddOptions::Idmp::Auto;
      o.producer = args[i + 1];
      o.iid = {};
      i += 2;
    } else if (base::is_word(a, "MAXLEN") || base::is_word(a, "MINID")) {
      const bool maxlen = base::is_word(a, "MAXLEN");
      std::size_t t = i + 1;
      // Both thresholds share one approx flag. A threshold without a sign leaves the flag as it
      // was, so "MAXLEN ~ 1000 MINID 5-0" trims approximately by both.
      if (t < n && (args[t] == "~" || args[t] == "=")) {
        o.approx = args[t] == "~";
        ++t;
      }
      const bool readable = t < n && utf8(args[t]);
      if (maxlen) {
        o.maxlen = readable ? base::read_unsigned(args[t], UINT64_MAX) : std::nullopt;
      } else {
        o.minid = readable ? StreamId::parse(args[t]) : std::nullopt;
      }
      i = t + 1;
    } else if (base::is_word(a, "LIMIT")) {
      std::optional<int64_t> v;
      if (i + 1 < n && utf8(args[i + 1])) v = base::read_signed(args[i + 1]);
      // An unreadable or absent number becomes -1, which approx_of then refuses as a negative
      // LIMIT.
      o.limit = v.value_or(-1);
      i += 2;
    } else {
      break;
    }
  }
  // The index can lie one past the end, as when LIMIT is the last word and i still moves by 2.
  // Callers must compare it with args.size() before using it.
  o.id_index = i;
  return o;
}

// Gives the trimming mode shared by XADD and XTRIM, or the error reply. LIMIT without "~" is
// reported before a negative LIMIT, so "LIMIT -1" with exact trimming gets the syntax error.
std::variant<TrimMode, Reply> approx_of(bool approx, bool limit_given, int64_t limit) {
  const uint64_t n = sx::node_max_entries();
  if (limit_given && !approx) return err(resp::errors::syntax_because(", LIMIT cannot be used without the special ~ option"));
  if (limit_given && limit < 0) return err("ERR The LIMIT argument must be >= 0.");
  // An explicit LIMIT 0 passes through as 0, which the trimming routines take as no limit.
  if (limit_given) return TrimMode{true, static_cast<uint64_t>(limit), n};
  // Without LIMIT, one approximate trim removes at most 100 nodes' worth of entries, capped at a
  // million: 100 entries per node gives 10000, while 20000 per node would give 2000000 and is cut
  // to 1000000.
  if (approx) return TrimMode{true, std::min<uint64_t>(100 * n, 1000000), n};
  return TrimMode{false, 0, n};
}

namespace detail {

namespace {

// The three ways to write the ID: "*" leaves both halves to the server, "5-*" fixes the
// milliseconds and leaves the sequence, and anything else must be a complete ID.
enum class IdForm : uint8_t { Auto, AutoSeq, Explicit };

// Trims by each threshold present, approximately or exactly.
void trim_after_append(StreamInner& s, const XaddOptions& o, const TrimMode& m) {
  auto trim = [&](const sx::Criterion& c) {
    if (m.approx) sx::trim_stream_approx(s, c, o.policy, m.limit, m.n);
    else sx::trim_walk(s, c, o.policy, 0);
  };
  // The thresholds are applied one after the other, so with both given the entries left have
  // passed both tests.
  if (o.maxlen) trim(sx::Criterion{true, *o.maxlen, {}});
  if (o.minid) trim(sx::Criterion{false, 0, *o.minid});
}

}  // namespace

// Validates the whole command before touching the stream, then appends inside one write callback.
// A NOMKSTREAM miss answers null; a duplicate answers the ID recorded earlier.
Reply cmd_xadd(CommandContext& ctx) {
  // The result decides further down whether the effect is built at all, which spares copying the
  // arguments when nobody needs it.
  const bool recording = replication::script_feed::effects_begin_if_read(ctx);
  const Argv args = ctx.argv;
  if (args.size() < 5) return arity_error("xadd");
  const XaddOptions o = parse_xadd_options(args);
  // This runs even when no threshold was given, so a stray LIMIT is an error rather than ignored.
  auto mode_or = approx_of(o.approx, o.limit.has_value(), o.limit.value_or(0));
  if (auto* e = std::get_if<Reply>(&mode_or)) return std::move(*e);
  const TrimMode mode = std::get<TrimMode>(mode_or);
  if (o.idmp_repeated) return err(resp::errors::syntax_because(", IDMP/IDMPAUTO specified multiple times"));
  if (o.idmp != XaddOptions::Idmp::None && o.producer.empty())
    return err(o.idmp == XaddOptions::Idmp::Explicit ? "ERR IDMP requires a non-empty producer ID"
                                                     : "ERR IDMPAUTO requires a non-empty producer ID");
  if (o.idmp == XaddOptions::Idmp::Explicit && o.iid.empty()) return err("ERR IDMP requires a non-empty idempotent ID");
  if (o.id_index >= args.size() || !utf8(args[o.id_index])) return err(resp::errors::syntax_because(": missing ID"));
  const std::string_view id_text = args[o.id_index];
  IdForm form = IdForm::Explicit;
  StreamId given;
  if (id_text == "*") {
    // The size test leaves a bare "-*" to the full ID parser. For "1700-*" the last two characters
    // are cut off and 1700 becomes the milliseconds.
    form = IdForm::Auto;
  } else if (id_text.size() > 2 && id_text.ends_with("-*")) {
    const auto ms = base::read_unsigned(id_text.substr(0, id_text.size() - 2), UINT64_MAX);
    if (!ms) return err(BAD_ID);
    form = IdForm::AutoSeq;
    given.ms = *ms;
  } else if (const auto id = StreamId::parse(id_text)) {
    given = *id;
  } else {
    return err(BAD_ID);
  }
  const std::size_t items_at = o.id_index + 1;
  const std::size_t item_count = args.size() - items_at;
  if (item_count < 2 || item_count % 2 != 0) return err("ERR wrong number of arguments: field-value pairs required");
  const std::span<const std::string_view> items = args.subspan(items_at);
  std::string auto_iid;
  std::string_view iid = o.iid;
  if (o.idmp != XaddOptions::Idmp::None) {
    if (o.idmp == XaddOptions::Idmp::Auto) {
      // auto_iid owns the bytes that iid then views, so it has to stay alive until the append
      // callback has run.
      auto_iid = sx::idmp_auto_id(items);
      iid = auto_iid;
    }
    // Replicated commands are exempt because the effect built below keeps the IDMP words but has
    // the chosen ID written in place of "*".
    if (form != IdForm::Auto && !ctx.replicated) return err("ERR IDMP/IDMPAUTO can be used only with auto-generated IDs");
  }
  // Only a fully written 0-0 is refused here. "0-*" is allowed, and on a stream whose last ID is
  // 0-0 it yields 0-1.
  if (form == IdForm::Explicit && given == StreamId{}) return err("ERR The ID specified in XADD must be greater than 0-0");

  const std::string_view key = args[1];
  const uint64_t default_duration = sx::idmp_default_duration(ctx.services.options->stream_idmp_duration);
  const uint64_t default_maxsize = sx::idmp_default_maxsize(ctx.services.options->stream_idmp_maxsize);
  Reply reply;
  bool appended = false;
  auto append = [&](StreamInner& s) {
    const uint64_t now = now_ms();
    // A replicated append skips the lookup, since the sender has already decided that the entry is
    // to be added.
    if (o.idmp != XaddOptions::Idmp::None && !ctx.replicated) {
      if (const auto hit = sx::idmp_lookup(s, o.producer, iid, now, default_duration)) {
        // Returning here leaves appended false, so a duplicate neither changes the entries nor
        // wakes blocked readers.
        write_id(reply, *hit);
        return;
      }
    }
    const StreamId last = s.last_id;
    StreamId id;
    switch (form) {
      case IdForm::Auto:
        // When the clock has not passed the last ID's milliseconds, or has stepped back, the ID
        // after last is used instead, which keeps IDs rising.
        if (now > last.ms) {
          id = {now, 0};
        } else if (const auto next = next_id(last)) {
          id = *next;
        } else {
          reply = err("ERR The stream has exhausted the last possible ID, unable to add more items");
          return;
        }
        break;
      case IdForm::AutoSeq:
        // With last at 5-3, "5-*" gives 5-4, "9-*" gives 9-0 and "4-*" is refused. A full sequence
        // is refused too, since the caller fixed the milliseconds.
        if (given.ms > last.ms) id = {given.ms, 0};
        else if (given.ms == last.ms && last.seq < UINT64_MAX) id = {given.ms, last.seq + 1};
        else {
          reply = err("ERR The ID specified in XADD is equal or smaller than the target stream top item");
          return;
        }
        break;
      case IdForm::Explicit:
        if (!(given > last)) {
          reply = err("ERR The ID specified in XADD is equal or smaller than the target stream top item");
          return;
        }
        id = given;
        break;
    }
    // The node model must see the stream as it was before this append, so this call stays ahead of
    // the insertion and the counters.
    sx::record_append(s, items);
    // The end hint is right because each branch above yields an ID greater than last_id.
    s.entries.emplace_hint(s.entries.end(), id, StreamEntry::pack(items));
    s.entries_added += 1;
    s.last_id = id;
    if (o.idmp != XaddOptions::Idmp::None) sx::idmp_record(s, o.producer, iid, id, now, default_maxsize);
    // The new entry is already in the map and counts toward the threshold, so MAXLEN 0 can remove
    // the very entry whose ID is then replied.
    trim_after_append(s, o, mode);
    if (recording) {
      // The entry as replicas and the log must add it: its ID written in, any
      // "~" trim turned into the exact trim that removed the same entries.
      std::vector<std::string> effect(args.begin(), args.end());
      // The ID must go in before exact_trim_args runs, because that call can remove arguments
      // ahead of the ID and shift its position.
      effect[o.id_index] = id.to_string();
      if (mode.approx) {
        std::size_t end = o.id_index;
        // The exact threshold is taken from the stream's present state, so this has to follow the
        // requested trim and come before the cap below changes the stream again.
        sx::exact_trim_args(effect, end, s, o.policy);
      }
      record_effect(effect);
    }
    // The cap set by XCFGSET MAX-ENTRIES applies after each successful append, whatever trimming
    // the command asked for, and is not written into the effect.
    if (s.aux) sx::trim_walk(s, sx::Criterion{true, *s.aux, {}}, TrimRefs::KeepRef, 0);
    write_id(reply, id);
    appended = true;
  };
  const Lookup l = with_stream_write(ctx, key, !o.nomkstream, append);
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  if (l == Lookup::Absent) return resp::write::resp_null_bulk();
  // Waiters are told only after the write has returned, and only for a real append.
  if (appended) notify_xread_waiters(ctx, key);
  return reply;
}

// Reads one threshold, an optional sign, then LIMIT and policy words in any order, and trims under
// the stream's write. A key that does not exist is not created and answers 0.
Reply cmd_xtrim(CommandContext& ctx) {
  replication::script_feed::effects_begin_if_read(ctx);
  const Argv args = ctx.argv;
  if (args.size() < 4) return arity_error("xtrim");
  // t is the index of the threshold: 3 in "XTRIM k MAXLEN 1000", 4 when "~" or "=" stands before
  // it.
  std::size_t t = 3;
  bool approx = false;
  if (args[3] == "~" || args[3] == "=") {
    approx = args[3] == "~";
    t = 4;
  }
  if (t >= args.size() || !utf8(args[t])) return err(SYNTAX);
  sx::Criterion c;
  if (base::is_word(args[2], "MINID")) {
    const auto id = StreamId::parse(args[t]);
    if (!id) return err(BAD_ID);
    c = sx::Criterion{false, 0, *id};
  } else if (base::is_word(args[2], "MAXLEN")) {
    const auto n = base::read_unsigned(args[t], UINT64_MAX);
    if (!n) return err(NOT_INTEGER);
    c = sx::Criterion{true, *n, {}};
  } else {
    return err(SYNTAX);
  }
  bool limit_given = false;
  int64_t limit = 0;
  TrimRefs policy = TrimRefs::KeepRef;
  for (std::size_t i = t + 1; i < args.size();) {
    // A trailing LIMIT without a value fails this test, is no policy word either, and so ends as a
    // syntax error. Of repeated options the last one counts.
    if (base::is_word(args[i], "LIMIT") && i + 1 < args.size()) {
      limit_given = true;
      std::optional<int64_t> v;
      if (utf8(args[i + 1])) v = base::read_signed(args[i + 1]);
      limit = v.value_or(-1);
      i += 2;
    } else if (const auto p = sx::parse_trim_refs(args[i])) {
      policy = *p;
      i += 1;
    } else {
      return err(SYNTAX);
    }
  }
  auto mode_or = approx_of(approx, limit_given, limit);
  if (auto* e = std::get_if<Reply>(&mode_or)) return std::move(*e);
  const TrimMode mode = std::get<TrimMode>(mode_or);
  uint64_t removed = 0;
  const Lookup l = with_stream_write(ctx, args[1], false, [&](StreamInner& s) {
    if (mode.approx) {
      removed = sx::trim_stream_approx(s, c, policy, mode.limit, mode.n);
      // An approximate trim that removed nothing has nothing to repeat, so no effect is recorded.
      if (removed > 0) {
        std::vector<std::string> effect(args.begin(), args.end());
        std::size_t end = effect.size();
        // This runs after the trim because the exact threshold is derived from what is left in the
        // stream.
        sx::exact_trim_args(effect, end, s, policy);
        record_effect(effect);
      }
    } else {
      removed = sx::trim_walk(s, c, policy, 0);
      // An exact trim depends only on its arguments and the stream, so the command is recorded as
      // given, even when it removed nothing. LIMIT cannot be among the words, as approx_of refused
      // it.
      const std::vector<std::string> effect(args.begin(), args.end());
      record_effect(effect);
    }
  });
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return resp::write::resp_integer(static_cast<int64_t>(removed));
}

// Attaches an idempotent ID to an entry that already exists. It reads args[4] directly, so the
// caller must have made sure of five arguments.
Reply cmd_xidmprecord(CommandContext& ctx) {
  const Argv args = ctx.argv;
  const auto id = id_arg(args[4]);
  if (!id) return err(BAD_ID);
  if (args[2].empty()) return err("ERR producer ID must be non-empty");
  if (args[3].empty()) return err("ERR idempotent ID must be non-empty");
  const uint64_t default_maxsize = sx::idmp_default_maxsize(ctx.services.options->stream_idmp_maxsize);
  Reply reply;
  const Lookup l = with_stream_write(ctx, args[1], false, [&](StreamInner& s) {
    if (!s.entries.contains(*id)) {
      reply = err("ERR No such message in stream");
      return;
    }
    const auto p = s.producers.find(args[2]);
    if (p != s.producers.end()) {
      const auto known = p->second.ids.find(args[3]);
      if (known != p->second.ids.end()) {
        // Repeating the same record answers OK and changes nothing, not even the record's place in
        // the eviction order. An ID already tied to another entry is never redirected.
        reply = known->second == *id ? resp::write::resp_simple("OK")
                                     : err("ERR IID already exists for this producer with a different stream ID");
        return;
      }
    }
    sx::idmp_record(s, args[2], args[3], *id, now_ms(), default_maxsize);
    reply = resp::write::resp_simple("OK");
  });
  if (l == Lookup::Absent) return err(resp::errors::NO_SUCH_KEY);
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return reply;
}

// Reads all settings first and applies them only when the whole list is valid, so an error in the
// last pair leaves the stream as it was. args[1] must be present.
Reply cmd_xcfgset(CommandContext& ctx) {
  const Argv args = ctx.argv;
  const uint64_t d0 = sx::idmp_default_duration(ctx.services.options->stream_idmp_duration);
  const uint64_t m0 = sx::idmp_default_maxsize(ctx.services.options->stream_idmp_maxsize);
  Reply reply;
  const Lookup l = with_stream_write(ctx, args[1], false, [&](StreamInner& s) {
    // This check sits inside the callback, so an absent key or a wrong type is reported ahead of
    // an empty option list.
    if (args.size() == 2) {
      reply = err("ERR At least one parameter must be specified");
      return;
    }
    std::optional<uint64_t> max_entries, duration, maxsize;
    std::optional<StreamId> max_deleted;
    // An IDMP-DURATION / IDMP-MAXSIZE value: canonical, within [lo, hi].
    auto ranged = [&](std::string_view name, std::string_view v, int64_t hi, std::string_view unit,
                      std::optional<uint64_t>& slot) -> bool {
      // The filled slot itself marks a repeat. MAX-ENTRIES and MAX-DELETED-ENTRY-ID have no such
      // check, and their last value wins.
      if (slot) {
        reply = err("ERR " + std::string(name) + " specified multiple times");
        return false;
      }
      // strict_integer refuses forms such as "+5" and "05", which come back as not an integer.
      const auto n = utf8(v) ? sx::strict_integer(v) : std::nullopt;
      if (!n) {
        reply = err(NOT_INTEGER);
        return false;
      }
      if (*n < 1 || *n > hi) {
        reply = err("ERR " + std::string(name) + " must be between 1 and " + std::to_string(hi) + " " + std::string(unit));
        return false;
      }
      slot = static_cast<uint64_t>(*n);
      return true;
    };
    for (std::size_t i = 2; i < args.size(); i += 2) {
      const std::string_view name = args[i];
      // Options come in pairs, so a name without a value is a syntax error even when the name is
      // known.
      if (!utf8(name) || i + 1 >= args.size()) {
        reply = err(SYNTAX);
        return;
      }
      const std::string_view v = args[i + 1];
      if (base::is_word(name, "MAX-ENTRIES")) {
        const auto n = utf8(v) ? base::read_unsigned(v, UINT64_MAX) : std::nullopt;
        if (!n) {
          reply = err(NOT_INTEGER);
          return;
        }
        max_entries = *n;
      } else if (base::is_word(name, "MAX-DELETED-ENTRY-ID")) {
        if (!utf8(v)) {
          reply = err(NOT_INTEGER);
          return;
        }
        max_deleted = StreamId::parse(v);
        if (!max_deleted) {
          reply = err(BAD_ID);
          return;
        }
      } else if (base::is_word(name, "IDMP-DURATION")) {
        if (!ranged("IDMP-DURATION", v, 86400, "seconds", duration)) return;
      } else if (base::is_word(name, "IDMP-MAXSIZE")) {
        if (!ranged("IDMP-MAXSIZE", v, 10000, "entries", maxsize)) return;
      } else {
        reply = err(SYNTAX);
        return;
      }
    }
    if (max_entries) {
      if (*max_entries == 0) {
        // Zero removes the cap; later appends then skip the trim at the end of cmd_xadd.
        s.aux.reset();
      } else {
        s.aux = *max_entries;
        // The new cap applies at once: five entries under a cap of 3 lose the two oldest. Pending
        // lists are not touched, so a group can still hold IDs removed here.
        while (s.entries.size() > *max_entries) {
          const StreamId id = s.entries.begin()->first;
          s.entries.erase(s.entries.begin());
          if (id > s.max_deleted_id) s.max_deleted_id = id;
        }
      }
    }
    // The value can only be raised; a lower one is ignored and the reply is still OK.
    if (max_deleted && *max_deleted > s.max_deleted_id) s.max_deleted_id = *max_deleted;
    bool changed = false;
    if (duration) {
      // The comparison uses the value in force, so writing out the current default does not count
      // as a change, although the stream then keeps it as its own.
      changed |= s.idmp_duration.value_or(d0) != *duration;
      s.idmp_duration = *duration;
    }
    if (maxsize) {
      changed |= s.idmp_maxsize.value_or(m0) != *maxsize;
      s.idmp_maxsize = *maxsize;
    }
    // Records collected under the old window or size are dropped for all producers, so an
    // idempotent ID seen before will be accepted as new.
    if (changed) s.producers.clear();
    reply = resp::write::resp_simple("OK");
  });
  if (l == Lookup::Absent) return err(resp::errors::NO_SUCH_KEY);
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return reply;
}

}  // namespace detail
}  // namespace velmor::commands::streams
