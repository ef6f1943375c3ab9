// XREADGROUP: parsing, the delivery pass (claims, new entries, history) and
// the effects that stand for it on replicas and in the log.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/names.h"
#include "base/text.h"
#include "blocking/slot.h"
#include "blocking/wait_table.h"
#include "commands/streams/streams_internal.h"
#include "replication/script_feed.h"
#include "replication/state.h"

namespace velmor::commands::streams::detail {

namespace sx = stream_extra;
using types::key_bytes::KeyBytes;

namespace {

// Reads stream entries on behalf of a group's consumer and, with BLOCK, waits for them.
// cmd_xreadgroup parses the options and IDs, then serve_group_read runs run_xreadgroup_delivery
// once, registers the call in the wait table, runs it again and parks if there is still nothing. A
// parked call later runs from the top, and the ticket and deadline in its saved block state carry
// it on. Each delivery pass alters the group under the stream's write lock and records effects
// that describe those changes. The options hold views into the arguments, so they must not outlive
// them.
struct GroupReadOptions {
  std::optional<uint64_t> claim;  // min-idle-time
  // Unlike count, these limits span all the streams of the call.
  sx::ReadCaps caps;
  std::string_view group;
  std::string_view consumer;
  // UINT64_MAX means no limit.
  uint64_t count = UINT64_MAX;  // per stream
  bool noack = false;
  // Unset means answer at once; a zero still makes this a blocking read.
  std::optional<uint64_t> block;
};

// Keeps a count within the signed 64-bit range: UINT64_MAX becomes INT64_MAX.
uint64_t clamp63(uint64_t v) noexcept { return std::min<uint64_t>(v, INT64_MAX); }

// The four-element item of a CLAIM read: ID, fields, idle, delivery count.
Reply format_claimed_entry(StreamId id, const StreamEntry& entry, uint64_t idle, uint64_t count) {
  // The header promises four elements, so the writes below must stay in step with it, as must
  // r.items() with what r.next() yields.
  types::StreamEntry::Reader r(entry);
  Reply out = "*4\r\n";
  write_id(out, id);
  write_header(out, '*', r.items());
  while (const auto item = r.next()) resp::write::write_bulk(out, *item);
  write_u64(out, clamp63(idle));
  write_u64(out, clamp63(count));
  return out;
}

// A missing key and a missing group get the same text.
Reply nogroup_error(std::string_view key, std::string_view group) {
  return resp::write::resp_error_bytes("NOGROUP No such key '" + std::string(c_str(key)) + "' or consumer group '" +
                                       std::string(c_str(group)) + "' in XREADGROUP with GROUP option");
}

// A claim effect recorded without marking the dataset changed (history reads).
void record_unmarked(const std::vector<std::string>& words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  replication::script_feed::effect_of_metadata(views);
}

// The parsed command, or the error reply.
std::variant<GroupReadOptions, Reply> parse(Argv args, std::size_t& streams_at) {
  // The caller must have checked that args[1] to args[3] exist. On success streams_at is the index
  // of the first key; on an error it may be left as it was.
  GroupReadOptions o;
  if (!(utf8(args[1]) && base::is_word(args[1], "GROUP"))) return err(SYNTAX);
  o.group = args[2];
  o.consumer = args[3];
  bool count_given = false;
  std::size_t i = 4;
  for (;;) {
    // Running out of words before STREAMS is a syntax error.
    if (i >= args.size()) return err(SYNTAX);
    const std::string_view a = utf8(args[i]) ? args[i] : std::string_view();
    const bool has_value = i + 1 < args.size();
    const std::optional<int64_t> read =
        has_value && utf8(args[i + 1]) ? base::read_signed(args[i + 1]) : std::nullopt;
    const bool integer = read.has_value();
    const int64_t value = integer ? *read : 0;
    if (base::is_word(a, "STREAMS")) {
      streams_at = i + 1;
      break;
    } else if (base::is_word(a, "COUNT")) {
      if (!has_value) return err(SYNTAX);
      if (!integer) return err(NOT_INTEGER);
      // COUNT 0 or a negative COUNT lifts the limit and is treated below as if COUNT had not been
      // given.
      count_given = value >= 1;
      o.count = count_given ? static_cast<uint64_t>(value) : UINT64_MAX;
      i += 2;
    } else if (base::is_word(a, "BLOCK")) {
      if (!has_value) return err(SYNTAX);
      if (!integer) return err("ERR timeout is not an integer or out of range");
      if (value < 0) return err("ERR timeout is negative");
      o.block = static_cast<uint64_t>(value);
      i += 2;
    } else if (base::is_word(a, "NOACK")) {
      o.noack = true;
      i += 1;
    } else if (base::is_word(a, "CLAIM")) {
      // A missing value gets the integer error here, not the syntax error that COUNT and BLOCK
      // give.
      const auto v = has_value && utf8(args[i + 1]) ? sx::strict_integer(args[i + 1]) : std::nullopt;
      if (!v) return err("ERR min-idle-time is not an integer or out of range");
      if (*v < 0) return err("ERR min-idle-time must be a positive integer");
      o.claim = static_cast<uint64_t>(*v);
      i += 2;
    } else if (base::is_word(a, "MAXCOUNT") || base::is_word(a, "MAXSIZE")) {
      const bool maxcount = base::is_word(a, "MAXCOUNT");
      std::optional<std::string_view> v;
      // An absent value is passed on as nullopt, which leaves the choice of error to
      // parse_positive.
      if (has_value) v = args[i + 1];
      auto r = sx::ReadCaps::parse_positive(maxcount ? "MAXCOUNT" : "MAXSIZE", v);
      if (auto* e = std::get_if<std::string>(&r)) return err(*e);
      (maxcount ? o.caps.maxcount : o.caps.maxsize) = std::get<uint64_t>(r);
      i += 2;
    } else {
      return err(SYNTAX);
    }
  }
  // Compared after the loop because COUNT and MAXCOUNT may come in either order.
  if (const auto e = sx::ReadCaps::check_against_count(count_given, o.caps.maxcount.value_or(0),
                                                       o.caps.maxcount.has_value(), o.count))
    return err(*e);
  return o;
}

// One delivery pass over the keys: the per-stream items, or the error reply.
// A failing pass changes nothing.
std::variant<std::vector<Reply>, Reply> run_xreadgroup_delivery(CommandContext& ctx, Argv keys,
                                                                 std::span<const std::optional<StreamId>> ids,
                                                                 const GroupReadOptions& o) {
  // One clock reading serves the whole pass, so its deliveries share a single delivery time.
  const uint64_t now = now_ms();
  std::vector<types::VelmorValue> held;
  held.reserve(keys.size());
  const KeyBytes group_name(o.group);
  // All keys are checked before the second loop changes any of them: a bad third key must not
  // leave entries of the first two marked as delivered. The second loop works on the values kept
  // in held and does not look the keys up again.
  for (std::string_view key : keys) {
    store::ShardRead r = shard(ctx, key).read();
    const auto v = r.map().get(key);
    if (!v) return nogroup_error(key, o.group);
    if (v->kind() != types::Kind::Stream) return err(WRONGTYPE);
    auto& obj = v->value().object<StreamInner>();
    types::ReadGuard g(obj.lock);
    if (!obj.value.groups.contains(group_name)) return nogroup_error(key, o.group);
    held.push_back(v->value());
  }

  std::vector<Reply> items;
  std::vector<std::string_view> created;
  // Both totals run across the streams; the count for one stream is the local here.
  uint64_t delivered = 0, bytes = 0;
  bool capped = false;
  const KeyBytes owner(o.consumer);
  // Whether the item fits the call's MAXSIZE; the first item always does.
  auto admit = [&](const Reply& item) {
    if (capped) return false;
    if (o.caps.maxsize && delivered >= 1) {
      // The sum saturates if it would wrap. With MAXSIZE 100, a first item of 150 bytes is
      // admitted, then one of 20 makes 170 and is refused. From then on capped ends the pass for
      // the later streams too.
      const uint64_t sum = bytes + item.size() < bytes ? UINT64_MAX : bytes + item.size();
      if (sum > *o.caps.maxsize) {
        capped = true;
        return false;
      }
    }
    return true;
  };
  // Call it after admit has accepted the item; the size has to be read before the move.
  auto take = [&](std::vector<Reply>& entries, Reply&& item) {
    ++delivered;
    bytes += item.size();
    entries.push_back(std::move(item));
  };
  // With COUNT 2 and MAXCOUNT 3 over two full streams, the first gives 2 entries and the second
  // gives 1.
  auto full = [&](uint64_t here) {
    return capped || here >= o.count || (o.caps.maxcount && delivered >= *o.caps.maxcount);
  };

  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::string_view key = keys[k];
    auto& obj = held[k].object<StreamInner>();
    types::WriteGuard lock(obj.lock);
    StreamInner& s = obj.value;
    const auto gi = s.groups.find(group_name);
    // The locks were released between the loops, so the group may have been destroyed meanwhile;
    // its stream is then passed over.
    if (gi == s.groups.end()) continue;
    ConsumerGroup& g = gi->second;
    // The consumer comes into being even if the pass delivers nothing, so its creation is recorded
    // as an effect of its own.
    if (!g.seen.contains(owner)) {
      g.record_seen(o.consumer, now, false);
      created.push_back(key);
      record_effect({"XGROUP", "CREATECONSUMER", key, o.group, o.consumer});
    } else {
      g.record_seen(o.consumer, now, false);
    }
    std::vector<Reply> entries;
    uint64_t here = 0;
    // No ID stands for ">": first the claims, if asked for, then new entries. Both draw on the
    // same limits, so with COUNT 5 three claims leave room for two new entries.
    if (!ids[k]) {
      if (o.claim && !s.entries.empty()) {
        // Gathered from the pending records of all consumers, then sorted by delivery time and ID,
        // oldest first. At time 10000 with CLAIM 3000, records from 2000 and 5000 qualify, and one
        // from 8000, idle for 2000, does not.
        std::vector<std::pair<uint64_t, StreamId>> candidates;
        for (const auto& [id, pel] : g.pending) {
          const uint64_t idle = now > pel.delivery_time_ms ? now - pel.delivery_time_ms : 0;
          if (idle >= *o.claim) candidates.emplace_back(pel.delivery_time_ms, id);
        }
        std::sort(candidates.begin(), candidates.end());
        for (const auto& [time, id] : candidates) {
          if (full(here)) break;
          const auto entry = s.entries.find(id);
          // A record whose stream entry is gone is passed over and stays pending; only the history
          // branch below drops it.
          if (entry == s.entries.end()) continue;
          types::PelEntry& p = g.pending.find(id)->second;
          // A delivery time below NACK_STAMP_LIMIT is reported as idle 0, although the selection
          // above took its full age.
          const uint64_t idle = p.delivery_time_ms < sx::NACK_STAMP_LIMIT ? 0
                                : now > p.delivery_time_ms      ? now - p.delivery_time_ms
                                                                : 0;
          // Built before the record changes, so the client sees the idle time and delivery count
          // from before this claim.
          Reply item = format_claimed_entry(id, entry->second, idle, p.delivery_count);
          // Tested before the record is touched, so that an entry that does not fit keeps its
          // owner and delivery time.
          if (!admit(item)) break;
          p.consumer = owner;
          p.delivery_time_ms = now;
          p.delivery_count = bumped(p.delivery_count);
          // The effect carries the new time and count, so it must follow the assignments.
          record_effect(sx::claim_effect(key, o.group, o.consumer, id, now, p.delivery_count));
          take(entries, std::move(item));
          ++here;
        }
      }
      bool moved = false;
      // The bound is exclusive: after a last delivered ID of 5-0, reading starts at the first
      // entry above 5-0.
      for (auto it = s.entries.upper_bound(g.last_delivered_id); it != s.entries.end(); ++it) {
        if (full(here)) break;
        // Under CLAIM, new entries take the four-element form too, with zeros, so the items of one
        // reply have the same shape.
        Reply item = o.claim ? format_claimed_entry(it->first, it->second, 0, 0) : format_entry(it->first, it->second);
        if (!admit(item)) break;
        if (!o.noack) {
          // The group may have been moved back by SETID, in which case an entry can still be
          // pending; the new record replaces the old one and its count restarts at 1. NOACK skips
          // this step for new entries, while claimed ones above stay pending regardless.
          g.pending.insert_or_assign(it->first, types::PelEntry{owner, now, 1});
          record_effect(sx::claim_effect(key, o.group, o.consumer, it->first, now, 1));
        }
        advance_entries_read(s, g, it->first);
        g.last_delivered_id = it->first;
        moved = true;
        take(entries, std::move(item));
        ++here;
      }
      if (moved) {
        // One SETID sums up the whole run of new entries. With NOACK it is the only effect they
        // leave. An unknown counter is written as -1, the form entries_read_arg accepts.
        const std::string read = g.entries_read == READ_UNKNOWN ? "-1" : std::to_string(g.entries_read);
        record_effect({"XGROUP", "SETID", key, o.group, g.last_delivered_id.to_string(), "ENTRIESREAD", read});
      }
    } else {
      // A pending entry whose stream entry is gone (trimmed, deleted) is
      // reported as its ID and a null, once, and leaves the list, as XCLAIM
      // and XAUTOCLAIM drop one they meet: the XACK recorded for it gives a
      // replica and a replay of the log the same list, where a claim of it
      // would only be dropped there.
      std::vector<std::string> dropped;
      // History starts strictly after the given ID and covers this consumer's records; those of
      // others are stepped over without counting towards the limits.
      for (auto it = g.pending.upper_bound(*ids[k]); it != g.pending.end() && !full(here);) {
        types::PelEntry& p = it->second;
        if (!(p.consumer == owner)) {
          ++it;
          continue;
        }
        const auto entry = s.entries.find(it->first);
        Reply item;
        if (entry != s.entries.end()) {
          item = format_entry(it->first, entry->second);
        } else {
          item = "*2\r\n";
          write_id(item, it->first);
          write_null(item, ctx.protocol);
        }
        // Comes before the erase, so that a vanished entry that does not fit stays pending and can
        // be reported by a later read.
        if (!admit(item)) break;
        if (entry == s.entries.end()) {
          // The ID text is taken first because the erase destroys the record; p must not be used
          // after it.
          dropped.push_back(it->first.to_string());
          it = g.pending.erase(it);
        } else {
          // Reading history also counts as a delivery: it resets the idle time that CLAIM
          // measures.
          p.delivery_time_ms = now;
          p.delivery_count = bumped(p.delivery_count);
          record_unmarked(sx::claim_effect(key, o.group, o.consumer, it->first, now, p.delivery_count));
          ++it;
        }
        take(entries, std::move(item));
        ++here;
      }
      if (!dropped.empty()) {
        // All dropped IDs go into a single XACK, recorded after the loop.
        std::vector<std::string> ack = {"XACK", std::string(key), std::string(o.group)};
        ack.insert(ack.end(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
        record_effect(ack);
      }
    }
    // The true flag is passed only when something was delivered; the calls above pass false for a
    // mere visit.
    if (!entries.empty()) g.record_seen(o.consumer, now, true);
    // A history read lists its stream even with no entries. That makes items non-empty, so the
    // call is answered and does not go on to wait.
    if (!entries.empty() || ids[k]) stream_result_items(items, ctx.protocol, key, entries);
  }
  // Sent after the loop, when the stream locks of the pass have been released.
  for (std::string_view key : created) notify(ctx, "xgroup-createconsumer", key);
  return items;
}

// The keys once each, in their first order.
std::vector<std::string_view> distinct_keys(Argv keys) {
  std::vector<std::string_view> out;
  out.reserve(keys.size());
  for (std::string_view k : keys)
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  return out;
}

// Runs the delivery passes of a call and, with BLOCK, its wait in the
// group-reads line: first come, first served per key. A waiter keeps its
// ticket (hence its place) across its runs; a run that delivers, fails or
// gives up leaves every line and wakes the next waiter of each key.
Reply serve_group_read(CommandContext& ctx, Argv keys, std::span<const std::optional<StreamId>> ids,
                       const GroupReadOptions& o) {
  namespace bl = ::velmor::blocking;
  namespace wt = ::velmor::blocking::wait_table;
  bl::BlockingSlot* slot = ctx.blocking;
  // A saved ticket marks a call that has waited before; without one this is its first run.
  std::optional<bl::BlockState> saved = slot != nullptr ? slot->take_state(bl::Kind::kGroup) : std::nullopt;
  std::shared_ptr<wt::Ticket> ticket;
  if (saved) ticket = std::move(saved->ticket);
  const bool resumed = ticket != nullptr;
  wt::WaitTable& table = *ctx.services.waiters;
  const uint64_t db = ctx.db;
  // A key named twice must be queued once, so "a b a" becomes a and b. Without BLOCK the list
  // stays empty.
  const std::vector<std::string_view> distinct = o.block ? distinct_keys(keys) : std::vector<std::string_view>();
  // Does nothing before a ticket exists. Otherwise the call gives up its place first and then
  // wakes the next waiter, which may find entries this call did not take.
  auto leave = [&] {
    if (ticket == nullptr) return;
    for (std::string_view k : distinct) {
      table.dequeue_in(wt::Line::kGroupReads, db, k, ticket->id());
      table.wake_next_in(wt::Line::kGroupReads, db, k, ticket->id());
    }
  };
  // What a pass gave: the reply when it ends the call.
  auto answer = [&](std::variant<std::vector<Reply>, Reply>& result) -> std::optional<Reply> {
    if (auto* e = std::get_if<Reply>(&result)) return std::move(*e);
    std::vector<Reply>& items = std::get<std::vector<Reply>>(result);
    // No items is not an end: the caller goes on to wait or to give up.
    if (!items.empty()) return wrap_stream_items(ctx.protocol, items);
    return std::nullopt;
  };
  auto give_up = [&] {
    leave();
    return resp::write::resp_null_array();
  };
  // Checked before the delivery pass, so that a cancelled call does not take entries.
  if (resumed && slot->cancelled) return give_up();

  auto first = run_xreadgroup_delivery(ctx, keys, ids, o);
  if (std::optional<Reply> r = answer(first)) {
    leave();
    return std::move(*r);
  }
  if (!resumed && !o.block) return resp::write::resp_null_array();

  const int64_t now = base::clock::mono_us();
  // A resumed call keeps its first deadline, so wake-ups do not extend the wait: woken 3000 ms
  // into BLOCK 5000, it has 2000 ms left.
  const int64_t deadline =
      resumed ? saved->deadline_us : block_deadline_us(now, o.block.value_or(0)).value_or(bl::NO_DEADLINE);
  if (resumed && slot->woken == bl::Woken::kNoKey) {
    // Without CLAIM nothing but a write can bring entries. With it, the wait
    // may have ended early for an entry growing claimable: any other end
    // (CLIENT UNBLOCK, the table cleared) before that time is final too.
    const int64_t claim_at = !saved->saved.empty() ? std::stoll(saved->saved.front()) : 0;
    if (!o.claim || claim_at == 0 || now < claim_at) return give_up();
  }
  // Follows the first pass, so a call that runs at its deadline still gets what is there.
  if (deadline != bl::NO_DEADLINE && now >= deadline) return give_up();
  if (slot == nullptr || !slot->armed) return give_up();

  // Made only once the call is known to be able to wait. A resumed call queues again below with
  // its old ticket.
  if (!resumed) ticket = table.new_ticket();
  std::vector<std::pair<std::string, wt::WakeReceiver>> receivers;
  receivers.reserve(distinct.size());
  for (std::string_view k : distinct)
    receivers.emplace_back(std::string(k), table.enqueue_in(wt::Line::kGroupReads, db, k, ticket));

  // A write between the first pass and the registration woke nobody.
  auto second = run_xreadgroup_delivery(ctx, keys, ids, o);
  if (std::optional<Reply> r = answer(second)) {
    leave();
    return std::move(*r);
  }
  // This call was woken but took nothing, so it passes the wake-up on; otherwise those behind it
  // could sleep on while entries they can use are there.
  if (resumed)
    for (std::string_view k : distinct) table.wake_next_in(wt::Line::kGroupReads, db, k, ticket->id());

  int64_t wait_until = deadline;
  int64_t claim_at = 0;
  if (o.claim) {
    if (const std::optional<uint64_t> due_ms = next_claimable_in(ctx, keys, o.group, *o.claim)) {
      // Milliseconds to microseconds, 1500 to 1500000, held at the maximum where the product would
      // overflow.
      const uint64_t due_us = *due_ms > UINT64_MAX / 1000 ? UINT64_MAX : *due_ms * 1000;
      claim_at = bl::deadline_after(base::clock::mono_us(), due_us);
      // The wait ends at the earlier of the two times, so an entry that becomes claimable is
      // picked up without a write.
      wait_until = std::min(wait_until, claim_at);
    }
  }
  std::vector<std::string> keep;
  if (claim_at != 0) keep.push_back(std::to_string(claim_at));
  // The state keeps the BLOCK deadline, not wait_until: an early end for a claim must not shorten
  // the whole wait. The claim time travels beside it for the check at the next run.
  bl::BlockState state{bl::Kind::kGroup, ticket, deadline, std::move(keep)};
  const uint64_t role = ctx.services.repl->replica_starts.load(std::memory_order_acquire);
  // If parking fails, the call must leave the lines it has just joined, which give_up does.
  if (!bl::park_with_state(slot, std::move(receivers), std::move(state), wait_until, role)) return give_up();
  ticket->parks_in(db, distinct, wt::Line::kGroupReads);
  // Empty because the call is now parked; its answer comes from a later run.
  return Reply();
}

}  // namespace

Reply cmd_xreadgroup(CommandContext& ctx) {
  // One effect list for the whole call, so that a consumer created by a
  // first pass still reaches replicas when a later pass delivers nothing.
  replication::script_feed::effects_begin_if_read(ctx);
  const Argv args = ctx.argv;
  // Seven words is the shortest full form, with one key and one ID; parse relies on this when it
  // reads args[1] to args[3].
  if (args.size() < 7) return arity_error("xreadgroup");
  std::size_t streams_at = args.size();
  auto parsed = parse(args, streams_at);
  if (auto* e = std::get_if<Reply>(&parsed)) return std::move(*e);
  const GroupReadOptions& o = std::get<GroupReadOptions>(parsed);
  // The first half are keys, the second half their IDs. "STREAMS a b 0 >" lists 4 words, so n is
  // 2, a reads its history from 0 and b reads new entries.
  const std::size_t listed = args.size() - streams_at;
  if (listed < 2 || listed % 2 != 0)
    return err("ERR Unbalanced 'xreadgroup' list of streams: for each stream key an ID or '>' must be specified.");
  const std::size_t n = listed / 2;
  std::vector<std::optional<StreamId>> ids(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view t = args[streams_at + n + k];
    // The ID stays unset, which the delivery pass takes as a request for new entries.
    if (t == ">") continue;
    if (t == "$") return err("ERR The $ ID is meaningless in the context of XREADGROUP");
    ids[k] = id_arg(t);
    if (!ids[k]) return err(BAD_ID);
  }
  const Argv keys = args.subspan(streams_at, n);
  return serve_group_read(ctx, keys, ids, o);
}

}  // namespace velmor::commands::streams::detail
