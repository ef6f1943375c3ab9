// Pending entries: XACK, XPENDING, XCLAIM, XAUTOCLAIM, XNACK and the time
// until an entry becomes claimable.
#include <map>

#include "base/names.h"
#include "base/text.h"
#include "commands/streams/streams_internal.h"
#include "replication/script_feed.h"
#include "resp/errors.h"

namespace velmor::commands::streams {

using namespace detail;
namespace sx = stream_extra;
using types::key_bytes::KeyBytes;

// Works on the pending lists of consumer groups: acknowledging, listing, claiming, handing back,
// and telling how soon an entry can be claimed. Idle time, the time since an entry's last
// delivery, drives most decisions. XCLAIM and XAUTOCLAIM share claim_for, which finds the group
// and registers the consumer, and claim_entry, which changes the owner and records the effect.
// XNACK keeps an entry pending but clears its owner and replaces its delivery time with a small
// logical stamp, which the idle calculations read as very old and XPENDING shows as -1.
std::optional<uint64_t> next_claimable_in(const CommandContext& ctx, std::span<const std::string_view> keys,
                                          std::string_view group, uint64_t min_idle) {
  const uint64_t now = now_ms();
  std::optional<uint64_t> due;
  for (std::string_view key : keys) {
    with_stream_read(ctx, key, [&](const StreamInner& s) {
      const auto g = s.groups.find(KeyBytes(group));
      // A key whose stream lacks the group adds nothing; the remaining keys are still examined.
      if (g == s.groups.end()) return;
      for (const auto& [id, pel] : g->second.pending) {
        // The sum is held at the maximum instead of wrapping, since a wrapped value would look due
        // at once.
        const uint64_t at = pel.delivery_time_ms > UINT64_MAX - min_idle ? UINT64_MAX : pel.delivery_time_ms + min_idle;
        if (!due || at < *due) due = at;
      }
    });
  }
  if (!due) return std::nullopt;
  // An entry due at 1500 gives 300 when now is 1200. One already due gives 1 rather than 0, so the
  // result is always a positive wait; an empty result means nothing is pending.
  const uint64_t left = *due > now ? *due - now : 0;
  return left < 1 ? 1 : left;
}

namespace detail {

namespace {

// The idle time of a pending entry at `now` (0 when delivered later).
uint64_t idle_of(const types::PelEntry& pel, uint64_t now) noexcept {
  // The comparison guards the unsigned subtraction. A claim with a TIME ahead of the clock, say
  // 1200 at 1000, counts as idle 0 instead of wrapping to a huge number.
  return now > pel.delivery_time_ms ? now - pel.delivery_time_ms : 0;
}

// The unsigned number arguments of the claims: "+" allowed, no sign else.
std::optional<uint64_t> number(std::string_view a) noexcept {
  if (!utf8(a)) return std::nullopt;
  return base::read_unsigned(a, UINT64_MAX);
}

// XPENDING uses this wording; the claims and XNACK use the one that is given the key and group.
Reply nogroup_plain() { return err("NOGROUP No such consumer group"); }

// XCLAIM and XAUTOCLAIM: under the stream's write, counts `consumer` as seen
// by `group` (created when new), then `claim(stream, group, owner, now)`
// builds the reply. A missing key or group answers NOGROUP; a consumer
// created raises xgroup-createconsumer once the reply is not an error.
template <class Claim>
Reply claim_for(CommandContext& ctx, std::string_view key, std::string_view group, std::string_view consumer,
                Claim&& claim) {
  Reply out;
  bool created = false;
  const Lookup l = with_stream_write(ctx, key, false, [&](StreamInner& s) {
    // The time is taken once, so all entries of one claim are judged and stamped by the same clock
    // reading.
    const uint64_t now = now_ms();
    const auto gi = s.groups.find(KeyBytes(group));
    if (gi == s.groups.end()) {
      out = nogroup_key_or_group(key, group);
      return;
    }
    ConsumerGroup& g = gi->second;
    const KeyBytes owner(consumer);
    // This has to be read before record_seen, which adds the consumer and would make the test
    // false for a new one.
    created = !g.seen.contains(owner);
    // The consumer is noted as seen even if nothing gets claimed. The claims call this again with
    // true once they have taken an entry.
    g.record_seen(consumer, now, false);
    out = claim(s, g, owner, now);
  });
  if (l == Lookup::Absent) return nogroup_key_or_group(key, group);
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  // The event is sent after the write has returned. A reply beginning with "-" is an error and
  // suppresses it.
  if (created && !out.starts_with('-')) notify(ctx, "xgroup-createconsumer", key);
  return out;
}

// Hands the pending entry `p` of `id` to `owner` as delivered at `delivery_time`
// (delivery count `retrycount`, else one more unless JUSTID), records the
// claim for replicas and the log, and appends the entry (its id with JUSTID)
// to `body`.
void claim_entry(types::PelEntry& p, StreamId id, const types::StreamEntry& entry, const KeyBytes& owner,
                 uint64_t delivery_time, std::optional<uint64_t> retrycount, bool justid, std::string_view key,
                 std::string_view group, std::string_view consumer, Reply& body) {
  p.consumer = owner;
  p.delivery_time_ms = delivery_time;
  // RETRYCOUNT wins over JUSTID: with both, the count is set to the given number. JUSTID alone
  // keeps the count, so looking up IDs does not pass for another delivery.
  if (retrycount) p.delivery_count = *retrycount;
  else if (!justid) p.delivery_count = bumped(p.delivery_count);
  // The effect is built after the fields are set, because it carries the resulting time and count
  // rather than the options that led to them.
  record_effect(sx::claim_effect(key, group, consumer, id, p.delivery_time_ms, p.delivery_count));
  if (justid) write_id(body, id);
  else body += format_entry(id, entry);
}

}  // namespace

// Removes IDs from one group's pending list and answers how many were there. All IDs are parsed
// before the write, so one malformed ID means nothing is acknowledged.
Reply cmd_xack(CommandContext& ctx) {
  const Argv args = ctx.argv;
  if (args.size() < 4) return arity_error("xack");
  std::vector<StreamId> ids;
  ids.reserve(args.size() - 3);
  for (std::size_t i = 3; i < args.size(); ++i) {
    const auto id = id_arg(args[i]);
    if (!id) return err(BAD_ID);
    ids.push_back(*id);
  }
  int64_t acked = 0;
  const Lookup l = with_stream_write(ctx, args[1], false, [&](StreamInner& s) {
    if (s.groups.empty()) return;
    const auto g = s.groups.find(KeyBytes(args[2]));
    if (g == s.groups.end()) return;
    // erase gives 0 or 1, so an ID listed twice counts once. An absent key or group leaves the sum
    // at 0 and is not an error.
    for (StreamId id : ids) acked += static_cast<int64_t>(g->second.pending.erase(id));
  });
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return resp::write::resp_integer(acked);
}

// With three arguments it answers a summary of the group's pending list, with more a filtered
// listing. It only reads the stream and needs args[1] and args[2] to be present.
Reply cmd_xpending(CommandContext& ctx) {
  const Argv args = ctx.argv;
  const uint64_t now = now_ms();
  Reply out;
  const Lookup l = with_stream_read(ctx, args[1], [&](const StreamInner& s) {
    const auto gi = s.groups.find(KeyBytes(args[2]));
    if (gi == s.groups.end()) {
      out = nogroup_plain();
      return;
    }
    const ConsumerGroup& g = gi->second;
    if (args.size() == 3) {
      // The summary has four parts: the count, the lowest and highest pending ID, and the count
      // per consumer. An empty list keeps the four parts, with two nulls and an empty array, so
      // the shape never changes.
      out = "*4\r\n";
      write_u64(out, g.pending.size());
      if (g.pending.empty()) {
        write_null(out, ctx.protocol);
        write_null(out, ctx.protocol);
        out += "*0\r\n";
        return;
      }
      write_id(out, g.pending.begin()->first);
      write_id(out, g.pending.rbegin()->first);
      // The names are views into the pending entries, so the map is used up before the callback
      // ends. Being ordered, it lists consumers by name.
      std::map<std::string_view, uint64_t> per_consumer;
      for (const auto& [id, pel] : g.pending) ++per_consumer[pel.consumer.view()];
      write_header(out, '*', per_consumer.size());
      for (const auto& [name, n] : per_consumer) {
        out += "*2\r\n";
        resp::write::write_bulk(out, name);
        resp::write::write_bulk(out, std::to_string(n));
      }
      return;
    }
    std::size_t i = 3;
    std::optional<uint64_t> min_idle;
    if (utf8(args[3]) && base::is_word(args[3], "IDLE")) {
      if (args.size() > 4) min_idle = number(args[4]);
      // IDLE and its value take two places, which moves the range from index 3 to 5.
      i = 5;
    }
    auto arg_at = [&](std::size_t k, std::string_view fallback) {
      return k < args.size() && utf8(args[k]) ? args[k] : fallback;
    };
    // Absent bounds become "-" and "+", which stand for the whole list.
    auto interval_or = id_interval(arg_at(i, "-"), arg_at(i + 1, "+"));
    if (auto* e = std::get_if<Reply>(&interval_or)) {
      out = std::move(*e);
      return;
    }
    const Interval in = std::get<Interval>(interval_or);
    // The count is 10 when it is left out or cannot be read; 0 gives an empty array.
    const uint64_t count = i + 2 < args.size() ? number(args[i + 2]).value_or(10) : 10;
    std::optional<std::string_view> consumer;
    if (i + 3 < args.size() && utf8(args[i + 3])) consumer = args[i + 3];
    Reply body;
    uint64_t n = 0;
    if (!in.empty && count != 0) {
      // Only entries that pass both filters raise n, so count limits the rows returned and not the
      // entries looked at. A rare consumer in a long list can mean walking the whole range.
      for (auto it = g.pending.lower_bound(in.start); it != g.pending.end() && it->first <= in.end && n < count; ++it) {
        const types::PelEntry& pel = it->second;
        if (consumer && pel.consumer.view() != *consumer) continue;
        const uint64_t idle = idle_of(pel, now);
        if (min_idle && idle < *min_idle) continue;
        body += "*4\r\n";
        write_id(body, it->first);
        resp::write::write_bulk(body, pel.consumer.view());
        // A delivery time below the stamp limit came from XNACK's clock and has no meaningful idle
        // time, so -1 is shown. Real idle times are capped to fit the signed reply.
        write_int(body, pel.delivery_time_ms < sx::NACK_STAMP_LIMIT ? -1 : static_cast<int64_t>(std::min<uint64_t>(idle, INT64_MAX)));
        write_u64(body, pel.delivery_count);
        ++n;
      }
    }
    // The array header needs the number of rows, so the rows are gathered in body first.
    write_header(out, '*', n);
    out += body;
  });
  if (l == Lookup::Absent) return err(resp::errors::NO_SUCH_KEY);
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return out;
}

// Moves the named entries to a consumer if they have been idle long enough. The list of IDs ends
// at the first option word and may be empty, which the LASTID effect below relies on.
Reply cmd_xclaim(CommandContext& ctx) {
  replication::script_feed::effects_begin_if_read(ctx);
  const Argv args = ctx.argv;
  if (args.size() < 6) return arity_error("xclaim");
  const auto min_idle = number(args[4]);
  if (!min_idle) return err("ERR Invalid min-idle-time argument for XCLAIM");
  auto is_option = [](std::string_view a) {
    return base::is_word(a, "IDLE") || base::is_word(a, "TIME") || base::is_word(a, "RETRYCOUNT") ||
           base::is_word(a, "FORCE") || base::is_word(a, "JUSTID") || base::is_word(a, "LASTID");
  };
  std::vector<StreamId> ids;
  std::size_t i = 5;
  for (; i < args.size() && !is_option(args[i]); ++i) {
    const auto id = id_arg(args[i]);
    if (!id) return err(BAD_ID);
    ids.push_back(*id);
  }
  std::optional<uint64_t> idle, time, retrycount;
  std::optional<StreamId> lastid;
  bool force = false, justid = false;
  for (; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (base::is_word(a, "FORCE")) {
      force = true;
    } else if (base::is_word(a, "JUSTID")) {
      justid = true;
    } else if (base::is_word(a, "LASTID")) {
      lastid = i + 1 < args.size() ? id_arg(args[++i]) : std::nullopt;
      if (!lastid) return err(BAD_ID);
    } else if (base::is_word(a, "IDLE") || base::is_word(a, "TIME") || base::is_word(a, "RETRYCOUNT")) {
      // These three options take one number each, and ++i steps over it. The line that stores it
      // picks the target by the word; a repeated option overwrites its earlier value.
      const auto v = i + 1 < args.size() ? number(args[++i]) : std::nullopt;
      if (!v) return err(NOT_INTEGER);
      (base::is_word(a, "IDLE") ? idle : base::is_word(a, "TIME") ? time : retrycount) = *v;
    } else {
      return err(SYNTAX);
    }
  }
  const std::string_view key = args[1], group = args[2], consumer = args[3];
  return claim_for(ctx, key, group, consumer, [&](StreamInner& s, ConsumerGroup& g, const KeyBytes& owner, uint64_t now) {
    // TIME wins over IDLE, and with neither the entry counts as delivered now. At 10000, IDLE 3000
    // gives 7000; an IDLE longer than the clock gives 0.
    const uint64_t delivery_time = time ? *time : idle ? (now > *idle ? now - *idle : 0) : now;
    // The position can only move forward, and it moves even if no entry is claimed afterwards.
    if (lastid && *lastid > g.last_delivered_id) {
      g.last_delivered_id = *lastid;
      // The group's new position reaches replicas and the log through a
      // claim of no entry (it raises the position, entries-read untouched).
      record_effect({"XCLAIM", key, group, consumer, "0", "LASTID", lastid->to_string(), "JUSTID"});
    }
    Reply body;
    uint64_t claimed = 0;
    for (StreamId id : ids) {
      const auto entry = s.entries.find(id);
      auto pel = g.pending.find(id);
      if (entry == s.entries.end()) {
        if (pel != g.pending.end()) {
          // The entry was deleted from the stream while still pending, so there is nothing to hand
          // over. Its record is dropped, passed on as an XACK, and left out of the reply.
          g.pending.erase(pel);
          record_effect({"XACK", key, group, id.to_string()});
        }
        continue;
      }
      if (pel == g.pending.end()) {
        if (!force) continue;
        // FORCE applies only to an ID that exists in the stream but is not pending, and the new
        // record skips the idle test. It starts at count 1 and then goes through claim_entry like
        // the others, so JUSTID leaves it at 1 and RETRYCOUNT 4 makes it 4.
        pel = g.pending.emplace(id, types::PelEntry{owner, now, 1}).first;
      } else if (idle_of(pel->second, now) < *min_idle) {
        continue;
      }
      claim_entry(pel->second, id, entry->second, owner, delivery_time, retrycount, justid, key, group, consumer, body);
      ++claimed;
    }
    // The second call marks the consumer as active, which an attempt that claimed nothing must not
    // do.
    if (claimed != 0) g.record_seen(consumer, now, true);
    Reply out;
    write_header(out, '*', claimed);
    out += body;
    return out;
  });
}

// Scans the pending list from a start ID, claims what has been idle long enough, and returns a
// cursor for the next call. Pending IDs whose entries are gone are removed and listed separately.
Reply cmd_xautoclaim(CommandContext& ctx) {
  replication::script_feed::effects_begin_if_read(ctx);
  const Argv args = ctx.argv;
  if (args.size() < 6) return arity_error("xautoclaim");
  const auto min_idle = number(args[4]);
  if (!min_idle) return err("ERR Invalid min-idle-time argument for XAUTOCLAIM");
  const auto start = utf8(args[5]) ? parse_range_id_lo(args[5]) : std::nullopt;
  if (!start) return err(BAD_ID);
  // The bound keeps count * 10 within 64 bits: ten times 2^59 is still less than 2^63.
  constexpr uint64_t MAX_COUNT = (uint64_t{1} << 59) - 1;
  uint64_t count = 100;
  bool justid = false;
  for (std::size_t i = 6; i < args.size(); ++i) {
    if (base::is_word(args[i], "COUNT")) {
      const auto v = i + 1 < args.size() ? number(args[++i]) : std::nullopt;
      if (!v || *v == 0 || *v > MAX_COUNT) return err("ERR COUNT must be > 0");
      count = *v;
    } else if (base::is_word(args[i], "JUSTID")) {
      justid = true;
    } else {
      return err(SYNTAX);
    }
  }
  const std::string_view key = args[1], group = args[2], consumer = args[3];
  return claim_for(ctx, key, group, consumer, [&](StreamInner& s, ConsumerGroup& g, const KeyBytes& owner, uint64_t now) {
    // At most count x 10 + 1 pending entries are looked at: the attempts and
    // the one after them that becomes the cursor.
    std::vector<StreamId> taken;
    for (auto it = g.pending.lower_bound(*start); it != g.pending.end() && taken.size() <= count * 10; ++it)
      taken.push_back(it->first);
    uint64_t budget = count * 10, claimed = 0;
    StreamId cursor{};
    std::vector<StreamId> dropped;
    Reply body;
    for (StreamId id : taken) {
      // The first ID not examined becomes the cursor. With COUNT 2 and 1-0 to 5-0 all idle, 1-0
      // and 2-0 are claimed and the cursor is 3-0. If the IDs run out first, it stays 0-0, meaning
      // the scan is complete.
      if (budget == 0 || claimed + dropped.size() >= count) {
        cursor = id;
        break;
      }
      // Each entry looked at costs one, even one that is not idle enough, so a long list of fresh
      // entries cannot hold the stream for more than count x 10 steps.
      --budget;
      const auto entry = s.entries.find(id);
      if (entry == s.entries.end()) {
        g.pending.erase(id);
        // Dropped IDs count toward COUNT together with claimed ones, which also bounds the third
        // part of the reply.
        dropped.push_back(id);
        continue;
      }
      // The lookup cannot fail: the ID was copied from this list during the same write, each ID
      // occurs once, and only the branch above erases.
      types::PelEntry& p = g.pending.find(id)->second;
      if (idle_of(p, now) < *min_idle) continue;
      claim_entry(p, id, entry->second, owner, now, std::nullopt, justid, key, group, consumer, body);
      ++claimed;
    }
    if (claimed != 0) g.record_seen(consumer, now, true);
    if (!dropped.empty()) {
      // All dropped IDs travel in one XACK, unlike XCLAIM, which records one for each.
      std::vector<std::string> ack = {"XACK", std::string(key), std::string(group)};
      for (StreamId id : dropped) ack.push_back(id.to_string());
      record_effect(ack);
    }
    Reply out = "*3\r\n";
    // The reply is the cursor, the claimed entries and the dropped IDs, in that order; the last
    // two may be empty arrays.
    write_id(out, cursor);
    write_header(out, '*', claimed);
    out += body;
    write_header(out, '*', dropped.size());
    for (StreamId id : dropped) write_id(out, id);
    return out;
  });
}

// Gives pending entries back to the group without acknowledging them: they stay pending, without
// an owner, for another consumer to claim. The mode decides what happens to the delivery count.
Reply cmd_xnack(CommandContext& ctx) {
  const Argv args = ctx.argv;
  if (args.size() < 7) return arity_error("xnack");
  const std::string_view mode = args[3];
  const bool silent = base::is_word(mode, "SILENT"), fail = base::is_word(mode, "FAIL"),
             fatal = base::is_word(mode, "FATAL");
  if (!silent && !fail && !fatal) return err("ERR mode must be SILENT, FAIL, or FATAL");
  std::optional<std::span<const std::string_view>> id_args;
  std::optional<int64_t> retrycount;
  bool force = false;
  for (std::size_t i = 4; i < args.size();) {
    const std::string_view a = args[i];
    if (base::is_word(a, "FORCE")) {
      force = true;
      i += 1;
    } else if (base::is_word(a, "IDS") && i + 1 < args.size()) {
      // The numeric limit is checked before the comparison with the arguments left, so the cast to
      // unsigned never sees a negative number. i + 1 is in range here, so the subtraction cannot
      // wrap.
      const auto n = utf8(args[i + 1]) ? base::read_signed(args[i + 1]) : std::nullopt;
      if (!n || *n < 1 || *n > INT32_MAX) return err("ERR numids must be a positive integer");
      if (static_cast<uint64_t>(*n) > args.size() - (i + 2)) return err("ERR number of IDs doesn't match numids");
      // Only the range is kept at this point; the IDs are parsed after the options, so an unknown
      // option is reported ahead of a malformed ID. A second IDS block replaces the first.
      id_args = args.subspan(i + 2, static_cast<std::size_t>(*n));
      i += 2 + static_cast<std::size_t>(*n);
    } else if (base::is_word(a, "RETRYCOUNT") && i + 1 < args.size()) {
      retrycount = utf8(args[i + 1]) ? base::read_signed(args[i + 1]) : std::nullopt;
      if (!retrycount) return err(NOT_INTEGER);
      if (*retrycount < 0) return err("ERR Invalid RETRYCOUNT value, must be >= 0");
      i += 2;
    } else {
      // IDS or RETRYCOUNT as the last word also lands here, since each needs a value. The lossy
      // conversion keeps foreign bytes out of the error text.
      return err("ERR Unrecognized XNACK option '" + base::to_utf8_lossy(a) + "'");
    }
  }
  if (!id_args) return err(resp::errors::syntax_because(", expected IDS keyword"));
  std::vector<StreamId> ids;
  for (std::string_view a : *id_args) {
    const auto id = id_arg(a);
    if (!id) return err(BAD_ID);
    ids.push_back(*id);
  }
  constexpr uint64_t FATAL_COUNT = static_cast<uint64_t>(INT64_MAX);
  const std::string_view key = args[1], group = args[2];
  Reply out;
  const Lookup l = with_stream_write(ctx, key, false, [&](StreamInner& s) {
    // exists runs parallel to ids and is filled only with FORCE, so it may be indexed only after
    // force has been tested, as the branch below does.
    std::vector<bool> exists;
    if (force)
      for (StreamId id : ids) exists.push_back(s.entries.contains(id));
    const auto gi = s.groups.find(KeyBytes(group));
    if (gi == s.groups.end()) {
      out = nogroup_key_or_group(key, group);
      return;
    }
    ConsumerGroup& g = gi->second;
    int64_t handled = 0;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const auto pel = g.pending.find(ids[k]);
      if (pel != g.pending.end()) {
        types::PelEntry& p = pel->second;
        // RETRYCOUNT overrides the mode. Otherwise a count of 3 becomes 2 with SILENT, which takes
        // back the delivery but never goes below 0, stays 3 with FAIL, and becomes the largest
        // signed value with FATAL.
        if (retrycount) p.delivery_count = static_cast<uint64_t>(*retrycount);
        else if (silent) p.delivery_count = p.delivery_count == 0 ? 0 : p.delivery_count - 1;
        else if (fatal) p.delivery_count = FATAL_COUNT;
        p.consumer = KeyBytes();
        // The stamp is far below any present time in milliseconds, so the entry passes ordinary
        // min-idle tests at once. Stamps rise with each release, which keeps the order in which
        // entries were handed back.
        p.delivery_time_ms = sx::nack_time::take();
        ++handled;
      } else if (force && exists[k]) {
        // FORCE adds a record only for an ID that is in the stream and not yet pending. Its count
        // is 0 unless RETRYCOUNT or FATAL sets it.
        const uint64_t count = retrycount ? static_cast<uint64_t>(*retrycount) : fatal ? FATAL_COUNT : 0;
        g.pending.emplace(ids[k], types::PelEntry{KeyBytes(), sx::nack_time::take(), count});
        // An ID listed twice is handled twice: with FORCE the first pass creates the record, and
        // the second finds it and applies the mode to it.
        ++handled;
      }
    }
    out = resp::write::resp_integer(handled);
  });
  // An absent key gets the same answer as an absent group, whereas XACK answers 0 in both cases.
  if (l == Lookup::Absent) return nogroup_key_or_group(key, group);
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return out;
}

}  // namespace detail
}  // namespace velmor::commands::streams
