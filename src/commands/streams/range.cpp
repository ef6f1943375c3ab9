// Range bounds, entry replies, XRANGE, XREVRANGE and XREAD.
#include "base/names.h"
#include "base/text.h"
#include "base/clock.h"
#include "commands/blocking_wait/blocking_wait.h"
#include "commands/streams/streams_internal.h"

namespace velmor::commands::streams {

using namespace detail;
namespace sx = stream_extra;

std::optional<StreamId> parse_range_id_lo(std::string_view text) noexcept {
  if (text == "-") return StreamId{};
  if (text == "+") return MAX_ID;
  return StreamId::parse(text);
}

// Differs from the lower form for a bare millisecond value, which takes the highest sequence: 5
// becomes 5-18446744073709551615, so an upper bound covers every entry of that millisecond.
std::optional<StreamId> parse_range_id_hi(std::string_view text) noexcept {
  if (text == "-") return StreamId{};
  if (text == "+") return MAX_ID;
  if (text.find('-') != std::string_view::npos) return StreamId::parse(text);
  const auto ms = base::read_unsigned(text, UINT64_MAX);
  if (!ms) return std::nullopt;
  return StreamId{*ms, UINT64_MAX};
}

// Turns both bounds into an inclusive range. A leading `(` excludes the bound by moving one ID
// inward: a start of `(5-3` becomes 5-4 and an end of `(5-3` becomes 5-2. A start above the end is
// not an error but sets `empty`.
std::variant<Interval, Reply> id_interval(std::string_view start_text, std::string_view end_text) {
  Interval out;
  if (start_text.starts_with('(')) {
    const std::string_view rest = start_text.substr(1);
    const auto id = rest == "+" || rest == "-" ? std::nullopt : parse_range_id_lo(rest);
    if (!id) return err(BAD_ID);
    // The highest ID has no successor, so it is refused before the result of `next_id` is
    // dereferenced.
    if (*id == MAX_ID) return err("ERR invalid start ID for the interval");
    out.start = *next_id(*id);
  } else {
    const auto id = parse_range_id_lo(start_text);
    if (!id) return err(BAD_ID);
    out.start = *id;
  }
  if (end_text.empty()) return err(BAD_ID);
  if (end_text.starts_with('(')) {
    const std::string_view rest = end_text.substr(1);
    const auto id = rest == "+" || rest == "-" ? std::nullopt : parse_range_id_hi(rest);
    if (!id) return err(BAD_ID);
    if (*id == StreamId{}) return err("ERR invalid end ID for the interval");
    // Stepping back from sequence 0 borrows from the milliseconds, so `(5-0` ends at 4 with the
    // highest sequence. The zero ID was refused above because nothing precedes it.
    out.end = id->seq != 0 ? StreamId{id->ms, id->seq - 1} : StreamId{id->ms - 1, UINT64_MAX};
  } else {
    const auto id = parse_range_id_hi(end_text);
    if (!id) return err(BAD_ID);
    out.end = *id;
  }
  out.empty = out.start > out.end;
  return out;
}

// Builds a two-element array: the ID, then a flat list of the entry's items. The inner header is
// written first, so `r.items()` must equal the number of items that `next` yields.
Reply format_entry(StreamId id, const types::StreamEntry& entry) {
  types::StreamEntry::Reader r(entry);
  Reply out;
  out.reserve(64);
  out += "*2\r\n";
  write_id(out, id);
  write_header(out, '*', r.items());
  while (const auto item = r.next()) resp::write::write_bulk(out, *item);
  return out;
}

// Version 3 gets key and entries as two separate items, earlier versions one two-element array.
// `wrap_stream_items` halves the item count for its map header, so both functions must be given
// the same protocol.
void stream_result_items(std::vector<Reply>& items, uint8_t protocol, std::string_view key,
                         const std::vector<Reply>& entries) {
  Reply body;
  write_header(body, '*', entries.size());
  for (const Reply& e : entries) body += e;
  if (protocol >= 3) {
    items.push_back(resp::write::resp_bulk(key));
    items.push_back(std::move(body));
  } else {
    Reply pair = "*2\r\n";
    resp::write::write_bulk(pair, key);
    pair += body;
    items.push_back(std::move(pair));
  }
}

Reply wrap_stream_items(uint8_t protocol, std::vector<Reply>& items) {
  Reply out;
  if (protocol >= 3) write_header(out, '%', items.size() / 2);
  else write_header(out, '*', items.size());
  for (Reply& i : items) out += i;
  return out;
}

namespace detail {

// Needs at least four arguments, as both bounds are read without a length test. The reverse form
// takes the upper bound first, hence the swap. Bounds are parsed before the lookup, so a bad ID is
// reported ahead of a wrong type.
Reply cmd_xrange(CommandContext& ctx, bool rev) {
  const Argv args = ctx.argv;
  const std::string_view lo_arg = rev ? args[3] : args[2];
  const std::string_view hi_arg = rev ? args[2] : args[3];
  const std::string_view lo = utf8(lo_arg) ? lo_arg : "-";
  const std::string_view hi = utf8(hi_arg) ? hi_arg : "+";
  uint64_t count = UINT64_MAX;
  for (std::size_t i = 4; i < args.size();) {
    if (base::is_word(args[i], "COUNT")) {
      std::optional<uint64_t> c;
      if (i + 1 < args.size() && utf8(args[i + 1])) c = base::read_unsigned(args[i + 1], UINT64_MAX);
      count = c.value_or(UINT64_MAX);
      i += 2;
    } else {
      i += 1;
    }
  }
  auto interval_or = id_interval(lo, hi);
  if (auto* e = std::get_if<Reply>(&interval_or)) return std::move(*e);
  Interval in = std::get<Interval>(interval_or);
  // An empty range still goes through the lookup, so that a key of the wrong type is reported. The
  // range 0-0 to 0-0 matches nothing unless an entry has that ID.
  if (in.empty) in = Interval{false, StreamId{}, StreamId{}};
  Reply body;
  uint64_t n = 0;
  const Lookup l = with_stream_read(ctx, args[1], [&](const StreamInner& s) {
    if (count == 0) return;
    if (!rev) {
      for (auto it = s.entries.lower_bound(in.start); it != s.entries.end() && it->first <= in.end && n < count;
           ++it, ++n)
        body += format_entry(it->first, it->second);
    } else {
      // Starts one past the last match and steps back before each read, so `begin` must be tested
      // first. With entries 1-0, 3-0 and 5-0 and an end of 4-0, it starts at 5-0 and yields 3-0
      // first.
      auto it = s.entries.upper_bound(in.end);
      while (it != s.entries.begin() && n < count) {
        --it;
        if (it->first < in.start) break;
        body += format_entry(it->first, it->second);
        ++n;
      }
    }
  });
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  Reply out;
  write_header(out, '*', n);
  out += body;
  return out;
}

namespace {

// The start ID of "+": just before the greatest entry; of "$": the last ID.
StreamId resolve_special(const CommandContext& ctx, std::string_view key, bool plus) {
  StreamId out;
  with_stream_read(ctx, key, [&](const StreamInner& s) {
    out = s.last_id;
    if (plus && !s.entries.empty()) {
      const StreamId top = s.entries.rbegin()->first;
      if (top.seq != 0) out = {top.ms, top.seq - 1};
      else if (top.ms != 0) out = {top.ms - 1, UINT64_MAX};
      else out = {};
    }
  });
  return out;
}

}  // namespace

}  // namespace detail

// Appends the items of the streams that have entries after their start IDs.
void read_streams(const CommandContext& ctx, std::vector<Reply>& items, std::span<const std::string_view> keys,
                  std::span<const StreamId> starts, uint64_t count, const sx::ReadCaps& caps) {
  if (count == 0) return;
  uint64_t total = 0, bytes = 0;
  bool stop = false;
  for (std::size_t k = 0; k < keys.size() && !stop; ++k) {
    if (caps.maxcount && total >= *caps.maxcount) break;
    std::vector<Reply> entries;
    with_stream_read(ctx, keys[k], [&](const StreamInner& s) {
      const auto start = next_id(starts[k]);
      if (!start) return;
      for (auto it = s.entries.lower_bound(*start); it != s.entries.end() && entries.size() < count; ++it) {
        if (caps.maxcount && total >= *caps.maxcount) {
          stop = true;
          break;
        }
        Reply e = format_entry(it->first, it->second);
        // The first entry goes out whatever its size, so a small cap can't stall a reader. With a
        // cap of 100, encoded entries of 80 and 30 bytes give just the first, since 110 exceeds
        // it. A sum that wraps counts as the maximum.
        if (total >= 1 && caps.maxsize) {
          const uint64_t sum = bytes + e.size() < bytes ? UINT64_MAX : bytes + e.size();
          if (sum > *caps.maxsize) {
            stop = true;
            break;
          }
        }
        bytes += e.size();
        ++total;
        entries.push_back(std::move(e));
      }
    });
    if (!entries.empty()) stream_result_items(items, ctx.protocol, keys[k], entries);
  }
}

namespace detail {

Reply cmd_xread(CommandContext& ctx) {
  const Argv args = ctx.argv;
  std::optional<uint64_t> count, block;
  sx::ReadCaps caps;
  std::size_t streams_at = args.size();
  for (std::size_t i = 1; i < args.size();) {
    const std::string_view a = args[i];
    auto value = [&]() -> std::optional<uint64_t> {
      if (i + 1 >= args.size() || !utf8(args[i + 1])) return std::nullopt;
      return base::read_unsigned(args[i + 1], UINT64_MAX);
    };
    if (base::is_word(a, "COUNT")) {
      count = value();
      i += 2;
    } else if (base::is_word(a, "BLOCK")) {
      block = value();
      i += 2;
    } else if (base::is_word(a, "MAXCOUNT") || base::is_word(a, "MAXSIZE")) {
      const bool maxcount = base::is_word(a, "MAXCOUNT");
      std::optional<std::string_view> v;
      if (i + 1 < args.size()) v = args[i + 1];
      auto r = sx::ReadCaps::parse_positive(maxcount ? "MAXCOUNT" : "MAXSIZE", v);
      if (auto* e = std::get_if<std::string>(&r)) return err(*e);
      (maxcount ? caps.maxcount : caps.maxsize) = std::get<uint64_t>(r);
      i += 2;
    } else if (base::is_word(a, "CLAIM")) {
      if (i + 1 < args.size())
        return err("ERR The CLAIM option is only supported by XREADGROUP. You called XREAD instead.");
      i += 1;
    } else if (base::is_word(a, "STREAMS")) {
      streams_at = i + 1;
      break;
    } else {
      i += 1;
    }
  }
  if (const auto e = sx::ReadCaps::check_against_count(count.has_value(), caps.maxcount.value_or(0),
                                                       caps.maxcount.has_value(), count.value_or(0)))
    return err(*e);
  // Without STREAMS the list is empty and is refused below. Keys fill the first half and IDs the
  // second: `a b 0-0 $` gives n = 2 and pairs b with `$`.
  const std::size_t listed = streams_at <= args.size() ? args.size() - streams_at : 0;
  if (listed < 2 || listed % 2 != 0)
    return err("ERR Unbalanced 'xread' list of streams: for each stream key an ID, '+', or '$' must be specified.");
  const std::size_t n = listed / 2;
  const auto keys = args.subspan(streams_at, n);
  // A run after a wait goes on from the start IDs of the first run.
  namespace bl = ::velmor::blocking;
  std::optional<blocking_wait::ReadResume> resume;
  if (block)
    resume = blocking_wait::resume_read(
        ctx, keys, bl::Kind::kStream, block_deadline_us(base::clock::mono_us(), *block).value_or(bl::NO_DEADLINE));
  // Resolving `$` again after a wait would miss the entry that ended it: if `$` stood for 5-0 and
  // 6-0 arrives, a new lookup gives 6-0 and finds nothing later.
  const bool saved = resume && resume->resumed && resume->saved.size() == n;
  std::vector<StreamId> starts(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view t = utf8(args[streams_at + n + k]) ? args[streams_at + n + k] : std::string_view();
    if (saved) starts[k] = StreamId::parse(resume->saved[k]).value_or(StreamId{});
    else if (t == "$" || t == "+") starts[k] = resolve_special(ctx, keys[k], t == "+");
    else starts[k] = StreamId::parse(t).value_or(StreamId{});
  }
  std::vector<Reply> items;
  read_streams(ctx, items, keys, starts, count.value_or(UINT64_MAX), caps);
  if (!items.empty()) return wrap_stream_items(ctx.protocol, items);
  // Parking comes only after a read found nothing. The resolved start IDs are kept as text for the
  // next run, and the deadline is the one held in `resume`. If parking is declined, the null reply
  // goes out at once.
  if (block && !resume->answer_now) {
    std::vector<std::string> kept;
    kept.reserve(n);
    for (const StreamId& id : starts) kept.push_back(id.to_string());
    if (blocking_wait::park_read(ctx, keys, bl::Kind::kStream, resume->deadline_us, std::move(kept))) return Reply();
  }
  return resp::write::resp_null_array();
}

}  // namespace detail
}  // namespace velmor::commands::streams
