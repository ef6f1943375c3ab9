// XINFO: STREAM (and its FULL form), GROUPS, CONSUMERS and HELP, with the
// figures they share (node count, idempotency figures, entries-read and lag).
#include <algorithm>
#include <array>

#include "base/names.h"
#include "base/text.h"
#include "commands/streams/streams_internal.h"

namespace velmor::commands::streams {

using namespace detail;
namespace sx = stream_extra;
using types::key_bytes::KeyBytes;

// Returns the encoded entries-read and lag values, so the FULL form and the GROUPS listing report
// the same figures. The lag tests depend on their order: each one assumes that those before it
// failed. A null goes out where the counters and the live length can't give a number.
std::pair<Reply, Reply> read_and_lag(uint8_t protocol, const StreamInner& s, const ConsumerGroup& g) {
  Reply read, lag;
  const bool known = g.entries_read != READ_UNKNOWN;
  if (known) write_u64(read, g.entries_read);
  else write_null(read, protocol);
  const uint64_t len = s.entries.size(), ea = s.entries_added, r = g.entries_read;
  const StreamId first = s.entries.empty() ? StreamId{} : s.entries.begin()->first;
  const StreamId last = s.last_id, md = s.max_deleted_id, d = g.last_delivered_id, none{};
  // An empty stream has to be settled first, or `len - 1` below would wrap. For a group inside the
  // live range, with 10 entries added, `entries_read` at 7 and the highest deleted ID below the
  // first live one, lag is 10 - 7 = 3. Had a live-range entry past the group's position been
  // deleted, the counter could not be used and the result would be null, unless the group stands
  // at the last ID.
  if (len == 0 || ea == 0) write_int(lag, 0);
  else if (d < first && md < first) write_u64(lag, len);
  else if (known && (md == none || md < first || md < d)) write_u64(lag, r > ea ? 0 : ea - r);
  else if (d == last) write_int(lag, 0);
  else if (d > last) write_null(lag, protocol);
  else if (md != none && md >= first) write_null(lag, protocol);
  else if (d == first) write_u64(lag, ea < len - 1 ? 0 : len - 1);
  else if (d < first) write_u64(lag, ea < len ? 0 : len);
  else write_null(lag, protocol);
  return {std::move(read), std::move(lag)};
}

// Sorts views of the names beside pointers into `s.groups`, so no group is copied. The result is
// valid only while the stream stays unchanged, so use it inside the read callback.
std::vector<const ConsumerGroup*> groups_in_order(const StreamInner& s) {
  std::vector<std::pair<std::string_view, const ConsumerGroup*>> named;
  named.reserve(s.groups.size());
  for (const auto& [name, g] : s.groups) named.emplace_back(name.view(), &g);
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const ConsumerGroup*> out;
  out.reserve(named.size());
  for (const auto& [name, g] : named) out.push_back(g);
  return out;
}

// The names are views into `g.seen`. Callers use them again to look up `g.active` and to match
// owners in the pending list.
std::vector<std::pair<std::string_view, uint64_t>> consumers_in_order(const ConsumerGroup& g) {
  std::vector<std::pair<std::string_view, uint64_t>> out;
  out.reserve(g.seen.size());
  for (const auto& [name, seen] : g.seen) out.emplace_back(name.view(), seen);
  std::sort(out.begin(), out.end());
  return out;
}

namespace detail {

namespace {

constexpr std::array<std::string_view, 6> HELP_LINES = {
    "CONSUMERS <key> <groupname>",
    "    Show consumers of <groupname>.",
    "GROUPS <key>",
    "    Show the stream consumer groups.",
    "STREAM <key> [FULL [COUNT <count>]",
    "    Show information about the stream.",
};

// The nodes the live entries would occupy under the node model.
uint64_t node_count(const StreamInner& s) {
  const uint64_t n = sx::node_max_entries();
  const uint64_t e = s.entries_added, len = s.entries.size();
  // Positions count all entries ever added, and the live ones are taken to be the last `len` of
  // them. If n were 100, with 250 added, 120 live and no recorded nodes, p would start at 130,
  // step 70 to 200, then 50 to 250, giving 2. An empty stream starts at p = e and gives 0.
  uint64_t p = len > e ? 0 : e - len, k = 0;
  while (p < e) {
    uint64_t step;
    if (s.nodes.empty()) {
      step = std::min(n - p % n, e - p);
    } else if (s.nodes.front() > p) {
      // Before the first recorded position, nodes are cut at multiples of n, and one also ends
      // where the recorded ones begin.
      step = std::min({n - p % n, s.nodes.front() - p, e - p});
    } else {
      // From the first recorded position on, only the recorded ones set the cuts, and the last
      // node runs to the end. The binary search needs `s.nodes` in ascending order.
      const auto next = std::upper_bound(s.nodes.begin(), s.nodes.end(), p);
      step = next == s.nodes.end() ? e - p : std::min(*next - p, e - p);
    }
    p += step == 0 ? 1 : step;
    ++k;
  }
  return k;
}

// The stream's own setting wins over the default `d0`, and the result is held within 1 to 86400: 0
// shows as 1 and 100000 as 86400.
uint64_t shown_duration(const StreamInner& s, uint64_t d0) {
  const uint64_t d = s.idmp_duration.value_or(d0);
  return d == 0 ? 1 : std::min<uint64_t>(d, 86400);
}
uint64_t shown_maxsize(const StreamInner& s, uint64_t m0) {
  const uint64_t m = s.idmp_maxsize.value_or(m0);
  return m == 0 ? 1 : std::min<uint64_t>(m, 10000);
}

// The pairs both STREAM forms start with, up to entries-added / recorded-first.
void stream_head(Reply& out, const StreamInner& s) {
  write_name(out, "length");
  write_u64(out, s.entries.size());
  const uint64_t k = node_count(s);
  write_name(out, "radix-tree-keys");
  write_u64(out, k);
  write_name(out, "radix-tree-nodes");
  write_u64(out, k + 1);
  write_name(out, "last-generated-id");
  write_id(out, s.last_id);
  write_name(out, "max-deleted-entry-id");
  write_id(out, s.max_deleted_id);
  write_name(out, "entries-added");
  write_u64(out, s.entries_added);
  write_name(out, "recorded-first-entry-id");
  write_id(out, s.entries.empty() ? StreamId{} : s.entries.begin()->first);
}

void idmp_figures(Reply& out, const StreamInner& s, uint64_t d0, uint64_t m0, uint64_t now) {
  const auto [pids, iids] = sx::idmp_tracked(s, d0, now);
  write_name(out, "idmp-duration");
  write_u64(out, shown_duration(s, d0));
  write_name(out, "idmp-maxsize");
  write_u64(out, shown_maxsize(s, m0));
  write_name(out, "pids-tracked");
  write_u64(out, pids);
  write_name(out, "iids-tracked");
  write_u64(out, iids);
  write_name(out, "iids-added");
  write_u64(out, s.iids_added);
  write_name(out, "iids-duplicates");
  write_u64(out, s.iids_duplicates);
}

void stream_record(Reply& out, uint8_t protocol, const StreamInner& s, uint64_t d0, uint64_t m0, uint64_t now) {
  // 16 is the 7 head pairs, `groups`, the 6 idempotency pairs and the two entry pairs. A count
  // that differs from the pairs written would break the reply's framing.
  write_record_header(out, protocol, 16);
  stream_head(out, s);
  write_name(out, "groups");
  write_u64(out, s.groups.size());
  idmp_figures(out, s, d0, m0, now);
  write_name(out, "first-entry");
  if (s.entries.empty()) write_null(out, protocol);
  else out += format_entry(s.entries.begin()->first, s.entries.begin()->second);
  write_name(out, "last-entry");
  if (s.entries.empty()) write_null(out, protocol);
  else out += format_entry(s.entries.rbegin()->first, s.entries.rbegin()->second);
}

// Delivery times below the limit are reported as 0. Both pending lists of the FULL form use this,
// so their rows agree.
uint64_t shown_time(uint64_t t) noexcept { return t < sx::NACK_STAMP_LIMIT ? 0 : t; }

// `c` limits three kinds of list separately: the entries, each group's pending rows and each
// consumer's pending rows. The counts beside them are not limited: with c = 10 and 25 pending
// entries, a group's `pel-count` is 25 while `pending` lists 10.
void stream_full(Reply& out, uint8_t protocol, const StreamInner& s, uint64_t c, uint64_t d0, uint64_t m0,
                 uint64_t now) {
  write_record_header(out, protocol, 15);
  stream_head(out, s);
  idmp_figures(out, s, d0, m0, now);
  write_name(out, "entries");
  const uint64_t shown = std::min<uint64_t>(c, s.entries.size());
  write_header(out, '*', shown);
  uint64_t i = 0;
  for (auto it = s.entries.begin(); i < shown; ++it, ++i) out += format_entry(it->first, it->second);
  write_name(out, "groups");
  const auto groups = groups_in_order(s);
  write_header(out, '*', groups.size());
  for (const ConsumerGroup* g : groups) {
    write_record_header(out, protocol, 8);
    write_name(out, "name");
    write_name(out, g->group_name.view());
    write_name(out, "last-delivered-id");
    write_id(out, g->last_delivered_id);
    auto [read, lag] = read_and_lag(protocol, s, *g);
    write_name(out, "entries-read");
    out += read;
    write_name(out, "lag");
    out += lag;
    write_name(out, "pel-count");
    write_u64(out, g->pending.size());
    uint64_t nacked = 0;
    // A pending entry with an empty consumer name counts as nacked, and it stays in the group's
    // pending list.
    for (const auto& [id, p] : g->pending) nacked += p.consumer.size() == 0 ? 1 : 0;
    write_name(out, "nacked-count");
    write_u64(out, nacked);
    write_name(out, "pending");
    const uint64_t rows = std::min<uint64_t>(c, g->pending.size());
    write_header(out, '*', rows);
    uint64_t r = 0;
    for (auto it = g->pending.begin(); r < rows; ++it, ++r) {
      out += "*4\r\n";
      write_id(out, it->first);
      write_name(out, it->second.consumer.view());
      write_u64(out, shown_time(it->second.delivery_time_ms));
      write_u64(out, it->second.delivery_count);
    }
    write_name(out, "consumers");
    const auto consumers = consumers_in_order(*g);
    write_header(out, '*', consumers.size());
    for (const auto& [name, seen] : consumers) {
      write_record_header(out, protocol, 5);
      write_name(out, "name");
      write_name(out, name);
      write_name(out, "seen-time");
      write_u64(out, seen);
      write_name(out, "active-time");
      const auto active = g->active.find(KeyBytes(name));
      if (active == g->active.end()) write_int(out, -1);
      else write_u64(out, active->second);
      // Rows are gathered aside because both counts must be written ahead of them and are known
      // only after the scan.
      Reply own;
      uint64_t owned = 0, listed = 0;
      // The scan goes on after `c` rows, since `owned` must count them all. The group's whole
      // pending list is walked once for each consumer.
      for (const auto& [id, p] : g->pending) {
        if (p.consumer.view() != name) continue;
        ++owned;
        if (listed < c) {
          own += "*3\r\n";
          write_id(own, id);
          write_u64(own, shown_time(p.delivery_time_ms));
          write_u64(own, p.delivery_count);
          ++listed;
        }
      }
      write_name(out, "pel-count");
      write_u64(out, owned);
      write_name(out, "pending");
      write_header(out, '*', listed);
      out += own;
    }
  }
}

void group_records(Reply& out, uint8_t protocol, const StreamInner& s) {
  const auto groups = groups_in_order(s);
  write_header(out, '*', groups.size());
  for (const ConsumerGroup* g : groups) {
    write_record_header(out, protocol, 6);
    write_name(out, "name");
    write_name(out, g->group_name.view());
    write_name(out, "consumers");
    write_u64(out, g->seen.size());
    write_name(out, "pending");
    write_u64(out, g->pending.size());
    write_name(out, "last-delivered-id");
    write_id(out, g->last_delivered_id);
    auto [read, lag] = read_and_lag(protocol, s, *g);
    write_name(out, "entries-read");
    out += read;
    write_name(out, "lag");
    out += lag;
  }
}

void consumer_records(Reply& out, uint8_t protocol, const ConsumerGroup& g, uint64_t now) {
  const auto consumers = consumers_in_order(g);
  write_header(out, '*', consumers.size());
  for (const auto& [name, seen] : consumers) {
    write_record_header(out, protocol, 4);
    write_name(out, "name");
    write_name(out, name);
    uint64_t pending = 0;
    for (const auto& [id, p] : g.pending) pending += p.consumer.view() == name ? 1 : 0;
    write_name(out, "pending");
    write_u64(out, pending);
    write_name(out, "idle");
    // A seen time later than `now` gives 0 instead of wrapping: with now = 5000, a consumer seen
    // at 4200 is idle for 800, one seen at 5100 for 0.
    write_u64(out, now > seen ? now - seen : 0);
    write_name(out, "inactive");
    const auto active = g.active.find(KeyBytes(name));
    if (active == g.active.end()) write_int(out, -1);
    else write_u64(out, now > active->second ? now - active->second : 0);
  }
}

}  // namespace

// Checks what it can without the key, then fills `out` in one read callback. Errors found in the
// callback replace `out` before any record is written. The lookup result is tested last, so an
// absent key or a wrong type is reported ahead of a bad FULL option or an unknown group.
Reply cmd_xinfo(CommandContext& ctx) {
  const Argv args = ctx.argv;
  Reply out;
  if (args.size() == 2 && args[1].size() == 4 && base::is_word(args[1], "HELP")) {
    help_reply(out, "XINFO", HELP_LINES);
    return out;
  }
  if (args.size() < 3) return arity_error("xinfo");
  const std::string_view sub = utf8(args[1]) ? args[1] : std::string_view();
  const bool stream = base::is_word(sub, "STREAM"), groups = base::is_word(sub, "GROUPS"),
             consumers = base::is_word(sub, "CONSUMERS");
  if (!stream && !groups && !consumers) {
    unknown_subcommand(out, "XINFO", args[1]);
    return out;
  }
  if (consumers && args.size() == 3) return arity_error("xinfo|consumers");
  const uint64_t d0 = sx::idmp_default_duration(ctx.services.options->stream_idmp_duration);
  const uint64_t m0 = sx::idmp_default_maxsize(ctx.services.options->stream_idmp_maxsize);
  // Read once, so that all idle times in a reply are measured from the same instant.
  const uint64_t now = now_ms();
  const Lookup l = with_stream_read(ctx, args[2], [&](const StreamInner& s) {
    if (stream && args.size() == 3) {
      stream_record(out, ctx.protocol, s, d0, m0, now);
    } else if (stream) {
      if (!base::is_word(args[3], "FULL")) {
        out = err(SYNTAX);
        return;
      }
      // Without COUNT, each list stops at 10. COUNT 0 lifts the limit by way of UINT64_MAX, and a
      // negative or unreadable number is refused. Only four arguments, or six with COUNT, are
      // accepted.
      uint64_t c = 10;
      if (args.size() == 6 && base::is_word(args[4], "COUNT")) {
        const auto v = utf8(args[5]) ? base::read_signed(args[5]) : std::nullopt;
        if (!v || *v < 0) {
          out = err(NOT_INTEGER);
          return;
        }
        c = *v == 0 ? UINT64_MAX : static_cast<uint64_t>(*v);
      } else if (args.size() != 4) {
        out = err(SYNTAX);
        return;
      }
      stream_full(out, ctx.protocol, s, c, d0, m0, now);
    } else if (groups) {
      group_records(out, ctx.protocol, s);
    } else {
      const auto g = s.groups.find(KeyBytes(args[3]));
      if (g == s.groups.end()) {
        out = err("NOGROUP No such consumer group");
        return;
      }
      consumer_records(out, ctx.protocol, g->second, now);
    }
  });
  if (l == Lookup::Absent) return err(resp::errors::NO_SUCH_KEY);
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return out;
}

}  // namespace detail
}  // namespace velmor::commands::streams
