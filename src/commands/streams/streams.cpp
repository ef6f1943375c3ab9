// Stream family: dispatch, the events judged from replies, XLEN, the HELP and
// subcommand replies, and the small steps the family's files share.
#include "commands/streams/streams.h"

#include "base/text.h"
#include "blocking/wait_table.h"
#include "commands/streams/streams_internal.h"
#include "replication/script_feed.h"

namespace velmor::commands::streams {

namespace detail {

// Routes each stream command to its handler and then works out the keyspace event from the reply
// bytes alone. handle calls run, which yields nothing for a name it does not list, and passes a
// present reply on to announce. The first bytes of a handler's reply therefore decide whether an
// event goes out, so changing a reply's shape can silence an event or add one. The other functions
// are small steps for IDs, group counters, reply text and effect recording that hold no state of
// their own.
void record_effect(std::span<const std::string> words) {
  // Only the views are allocated here; the bytes stay in the caller's strings, which must live
  // through the call.
  std::vector<std::string_view> views(words.begin(), words.end());
  replication::script_feed::CHANGED = true;
  replication::script_feed::effect_of_metadata(views);
}

// Passes a braced list on without building a vector. The span is good only during this call,
// because the list's backing array ends with the caller's full expression.
void record_effect(std::initializer_list<std::string_view> words) {
  replication::script_feed::CHANGED = true;
  replication::script_feed::effect_of_metadata(std::span<const std::string_view>(words.begin(), words.size()));
}

uint64_t now_ms() noexcept { return helpers::now_ms(); }

// The sequence carries into the milliseconds: 5-7 gives 5-8, and 5-MAX gives 6-0. Without the
// carry the sequence would wrap and the result would sort before its input.
std::optional<StreamId> next_id(StreamId id) noexcept {
  if (id.seq != UINT64_MAX) return StreamId{id.ms, id.seq + 1};
  if (id.ms != UINT64_MAX) return StreamId{id.ms + 1, 0};
  return std::nullopt;
}

// Counts by one while the group's counter is known and no deletion can lie ahead of it; otherwise
// works the count out again from where the ID stands in the stream.
void advance_entries_read(const StreamInner& s, ConsumerGroup& g, StreamId id) noexcept {
  const uint64_t len = s.entries.size();
  const StreamId first = s.entries.empty() ? StreamId{} : s.entries.begin()->first;
  const StreamId md = s.max_deleted_id;
  const StreamId none{};
  const StreamId ld = g.last_delivered_id;
  // Deletions cannot disturb the count if the stream is empty, nothing was deleted, the highest
  // deleted ID lies before the first live entry, or the group has already passed that ID.
  const bool nothing_deleted_after = len == 0 || md == none || first > md || ld > md;
  if (g.entries_read != READ_UNKNOWN && ld >= first && nothing_deleted_after) {
    g.entries_read += 1;
    return;
  }
  const uint64_t ea = s.entries_added;
  if (ea == 0) return;
  // The order of these cases matters: the ends of the stream are exact even after deletions, while
  // positions near the front are trusted only once no deletion can lie among the live entries.
  // With 10 entries added and 4 left, the last ID gives 10, an ID before the first gives 6 and the
  // first itself gives 7. An ID in the middle cannot be counted without a scan, so it becomes
  // unknown.
  if ((len == 0 && id <= s.last_id) || id == s.last_id) g.entries_read = ea;
  else if (id > s.last_id) g.entries_read = READ_UNKNOWN;
  else if (md != none && !(first > md)) g.entries_read = READ_UNKNOWN;
  else if (id < first) g.entries_read = ea - len;
  else if (id == first) g.entries_read = ea - len + 1;
  else g.entries_read = READ_UNKNOWN;
}

// Both names are cut at their first NUL byte, so a key of "a", NUL, "b" is shown as 'a'.
Reply nogroup_key_or_group(std::string_view key, std::string_view group) {
  return resp::write::resp_error_bytes("NOGROUP No such key '" + std::string(c_str(key)) + "' or consumer group '" +
                                       std::string(c_str(group)) + "'");
}

namespace {

Reply cmd_xlen(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return arity_error("xlen");
  uint64_t len = 0;
  const Lookup l = with_stream_read(ctx, ctx.argv[1], [&](const StreamInner& s) { len = s.entries.size(); });
  // An absent key is not singled out: the body never ran, so len is still 0 and that is the
  // answer.
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return resp::write::resp_integer(static_cast<int64_t>(len));
}

bool starts_with(std::string_view s, std::string_view p) noexcept { return s.substr(0, p.size()) == p; }

// Whether an integer array reply holds the element 1.
bool has_one(std::string_view reply) noexcept {
  // The CRLF in front makes this match a whole element, so :10 and :-1 do not count. For the first
  // element, that CRLF is the end of the array header.
  return reply.starts_with('*') && reply.find("\r\n:1\r\n") != std::string_view::npos;
}

// The stream event a finished command calls for, judged from its reply.
void announce(const CommandContext& ctx, std::string_view name, std::string_view reply) {
  if (events::KS_FLAGS.load(std::memory_order_relaxed) == 0) return;
  // Every name judged below has 4 to 7 letters, and the empty check is what allows reply[0] to be
  // read.
  if (name.size() < 4 || name.size() > 7 || reply.empty()) return;
  const bool ok = starts_with(reply, "+OK");
  const bool nonzero = reply[0] == ':' && !(reply.size() >= 4 && reply.substr(0, 4) == ":0\r\n");
  std::string_view event;
  std::size_t key_at = 1;
  if (name == "XADD") {
    // A null bulk means no entry was added, and an error starts with '-', so neither raises the
    // event.
    if (reply[0] == '$' && !starts_with(reply, "$-1")) event = "xadd";
  } else if (name == "XDEL") {
    if (nonzero) event = "xdel";
  } else if (name == "XTRIM") {
    if (nonzero) event = "xtrim";
  } else if (name == "XDELEX" || name == "XACKDEL") {
    if (has_one(reply)) event = "xdel";
  } else if (name == "XSETID") {
    if (ok) event = "xsetid";
  } else if (name == "XGROUP" && ctx.argv.size() > 1) {
    // XGROUP carries its subcommand first, which moves the key from argument 1 to argument 2.
    key_at = 2;
    const std::string_view sub = ctx.argv[1];
    if (base::is_word(sub, "CREATE") && ok) event = "xgroup-create";
    else if (base::is_word(sub, "SETID") && ok) event = "xgroup-setid";
    else if (base::is_word(sub, "DESTROY") && nonzero) event = "xgroup-destroy";
    else if (base::is_word(sub, "CREATECONSUMER") && nonzero) event = "xgroup-createconsumer";
  }
  if (!event.empty() && ctx.argv.size() > key_at) notify(ctx, event, ctx.argv[key_at]);
}

}  // namespace
}  // namespace detail

using namespace detail;

void help_reply(Reply& out, std::string_view container, std::span<const std::string_view> lines) {
  // The three extra elements are the template line, HELP and its description, so two lines give a
  // header of *5. Each line goes out as a simple string and must not contain CR or LF.
  write_header(out, '*', lines.size() + 3);
  out += '+';
  out.append(container).append(" <subcommand> [<arg> [value] [opt] ...]. Subcommands are:\r\n");
  for (std::string_view l : lines) out.append("+").append(l).append("\r\n");
  out += "+HELP\r\n+    Print this help.\r\n";
}

void unknown_subcommand(Reply& out, std::string_view container, std::string_view subcommand) {
  out += err("ERR unknown subcommand '" + base::to_utf8_lossy(subcommand) + "'. Try " + std::string(container) +
             " HELP.");
}

std::string_view c_str(std::string_view bytes) noexcept { return bytes.substr(0, bytes.find('\0')); }

void notify_xread_waiters(const CommandContext& ctx, std::string_view key) {
  blocking::wait_table::WaitTable& waiters = *ctx.services.waiters;
  if (!waiters.is_empty()) waiters.notify_signal(ctx.db, key);
}

// Each step is checked before it can overflow: the product against MAX / 1000, the sum against MAX
// - base. A negative clock counts as 0, so now -5 with a block of 2 ms gives 2000.
std::optional<int64_t> block_deadline_us(int64_t now_us, uint64_t block_ms) noexcept {
  if (block_ms == 0) return std::nullopt;
  constexpr uint64_t MAX = static_cast<uint64_t>(INT64_MAX);
  const uint64_t wait_us = block_ms > MAX / 1000 ? MAX : block_ms * 1000;
  const uint64_t base = now_us < 0 ? 0 : static_cast<uint64_t>(now_us);
  return static_cast<int64_t>(wait_us > MAX - base ? MAX : base + wait_us);
}

// The length picks a few candidates, so a name is compared with at most five words. Where a
// minimum argument count is tested here, the handler is entered with at least that many; the other
// handlers get the count unchecked.
MaybeReply run(CommandContext& ctx, std::string_view name) {
  switch (name.size()) {
    case 4:
      if (name_is(name, "XADD")) return cmd_xadd(ctx);
      if (name_is(name, "XLEN")) return cmd_xlen(ctx);
      if (name_is(name, "XDEL")) return ctx.argv.size() < 3 ? arity_error("xdel") : cmd_xdel(ctx);
      if (name_is(name, "XACK")) return cmd_xack(ctx);
      break;
    case 5:
      if (name_is(name, "XREAD")) return ctx.argv.size() < 4 ? arity_error("xread") : cmd_xread(ctx);
      if (name_is(name, "XTRIM")) return cmd_xtrim(ctx);
      if (name_is(name, "XNACK")) return cmd_xnack(ctx);
      if (name_is(name, "XINFO")) return cmd_xinfo(ctx);
      break;
    case 6:
      if (name_is(name, "XRANGE")) return ctx.argv.size() < 4 ? arity_error("xrange") : cmd_xrange(ctx, false);
      if (name_is(name, "XSETID")) return ctx.argv.size() < 3 ? arity_error("xsetid") : cmd_xsetid(ctx);
      if (name_is(name, "XGROUP")) return cmd_xgroup(ctx);
      if (name_is(name, "XCLAIM")) return cmd_xclaim(ctx);
      if (name_is(name, "XDELEX")) return ctx.argv.size() < 5 ? arity_error("xdelex") : cmd_xdelex(ctx);
      break;
    case 7:
      if (name_is(name, "XACKDEL")) return ctx.argv.size() < 4 ? arity_error("xackdel") : cmd_xackdel(ctx);
      if (name_is(name, "XCFGSET")) return ctx.argv.size() < 2 ? arity_error("xcfgset") : cmd_xcfgset(ctx);
      break;
    case 8:
      if (name_is(name, "XPENDING")) return ctx.argv.size() < 3 ? arity_error("xpending") : cmd_xpending(ctx);
      break;
    case 9:
      if (name_is(name, "XREVRANGE")) return ctx.argv.size() < 4 ? arity_error("xrevrange") : cmd_xrange(ctx, true);
      break;
    case 10:
      if (name_is(name, "XREADGROUP")) return cmd_xreadgroup(ctx);
      if (name_is(name, "XAUTOCLAIM")) return cmd_xautoclaim(ctx);
      break;
    case 11:
      if (name_is(name, "XIDMPRECORD")) return ctx.argv.size() != 5 ? arity_error("xidmprecord") : cmd_xidmprecord(ctx);
      break;
  }
  return std::nullopt;
}

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  MaybeReply reply = run(ctx, name);
  if (reply) announce(ctx, name, *reply);
  return reply;
}

}  // namespace velmor::commands::streams
