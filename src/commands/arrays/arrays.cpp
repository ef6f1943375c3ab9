// Array family: dispatch, the keyspace events judged from the reply, and the
// argument readers, reply forms and range walk the commands share.
#include "commands/arrays/arrays.h"

#include <cctype>

#include "base/text.h"
#include "commands/arrays/arrays_internal.h"
#include "events/keyspace_events.h"
#include "resp/errors.h"

namespace velmor::commands::arrays {

namespace detail {

namespace w = resp::write;

Reply wrong_args(std::string_view name) { return err(resp::errors::wrong_arity(base::ascii_lower(name))); }

// The bound decides whether 2^64-1 is accepted: with MAX_POS it is refused as an index, while a
// caller that takes cursors has to pass a higher `max`.
helpers::Or<uint64_t> parse_index_up_to(std::string_view arg, uint64_t max) {
  if (auto v = base::read_unsigned(arg, max)) return *v;
  return helpers::Or<uint64_t>::error(err(INVALID_INDEX));
}

// The first bad index ends the parse and its error becomes the result, so a caller gets either the
// whole list or none of it. Order and duplicates are kept as given.
helpers::Or<std::vector<uint64_t>> parse_positions(Argv argv) {
  std::vector<uint64_t> positions;
  // Needs at least two arguments: the subtraction is unsigned and would wrap below that, so
  // callers check the arity first.
  positions.reserve(argv.size() - 2);
  for (std::string_view arg : argv.subspan(2)) {
    auto index = parse_index_up_to(arg, MAX_POS);
    if (!index.ok()) return helpers::Or<std::vector<uint64_t>>::error(index.take_error());
    positions.push_back(index.value());
  }
  return positions;
}

helpers::Or<int64_t> parse_count(std::string_view arg) {
  if (auto v = base::read_signed(arg)) return *v;
  return helpers::Or<int64_t>::error(err(NOT_INTEGER));
}

// Writes only the header; the caller must append exactly `n` elements after it, or the client
// loses its place in the reply stream.
void write_header(Reply& out, char type, uint64_t n) {
  out += type;
  w::push_decimal(out, n);
  out += "\r\n";
}

void write_unsigned(Reply& out, uint8_t protocol, uint64_t v) {
  // A RESP integer is signed 64-bit, so casting a larger value would send a negative number. 2^63
  // therefore goes out as "(9223372036854775808" in RESP3 and as a 19-byte bulk string in RESP2.
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    w::write_integer(out, static_cast<int64_t>(v));
    return;
  }
  std::string digits;
  w::push_decimal(digits, v);
  if (protocol >= 3) {
    out += '(';
    out += digits;
    out += "\r\n";
  } else {
    w::write_bulk(out, digits);
  }
}

SpanWalk::SpanWalk(const ArrayInner::Elements& e, uint64_t first, uint64_t last, bool reverse)
    : reverse_(reverse) {
  // Both directions share the half-open range [lo, hi). With elements at 2, 5 and 9 and the span
  // 3..9, lo stands on 5 and hi past 9: ascending yields 5, 9 and descending 9, 5. Were `first`
  // above `last`, cur_ could start beyond end_ and never meet it.
  It lo = e.lower_bound(first);
  It hi = e.upper_bound(last);
  if (reverse) {
    cur_ = hi;
    end_ = lo;
  } else {
    cur_ = lo;
    end_ = hi;
  }
}

std::optional<std::pair<uint64_t, std::string_view>> SpanWalk::next() {
  if (done_ || cur_ == end_) {
    done_ = true;
    return std::nullopt;
  }
  if (reverse_) {
    // Descending, cur_ stands one past the next element to yield, so it steps before reading. The
    // end test above keeps it from stepping below the lowest element of the span.
    --cur_;
    return *cur_;
  }
  auto out = *cur_;
  ++cur_;
  return out;
}

}  // namespace detail

namespace {

using namespace detail;

constexpr uint32_t CLASS_ARRAY = 0x80000;

// The event of a finished command judged from its reply; nothing for a
// command that raises none here.
std::optional<std::string_view> event_of(std::string_view name, std::string_view reply) {
  if (name_is(name, "ARSET")) return "arset";
  if (name_is(name, "ARMSET")) return "armset";
  if (name_is(name, "ARINSERT")) return "arinsert";
  if (name_is(name, "ARRING")) return "arring";
  if (name_is(name, "ARSEEK")) return reply == ":1\r\n" ? std::optional<std::string_view>("arseek") : std::nullopt;
  // The "\r" pins the match to a count of exactly zero. After ARDEL, ":0\r\n" raises nothing and
  // ":3\r\n" raises "ardel".
  const bool removed_nothing = reply.starts_with(":0\r");
  if (name_is(name, "ARDEL")) return removed_nothing ? std::nullopt : std::optional<std::string_view>("ardel");
  if (name_is(name, "ARDELRANGE"))
    return removed_nothing ? std::nullopt : std::optional<std::string_view>("ardelrange");
  return std::nullopt;
}

// Raises the command's events. A key that is not valid UTF-8 raises them as
// well, with its bytes, like every other family's: a cache kept up to date by
// notifications must not miss changes to such keys.
void announce(const CommandContext& ctx, std::string_view name, std::string_view reply) {
  // Error replies begin with '-', so a refused command raises no event. The size test guards the
  // read of argv[1].
  if (reply.empty() || reply[0] == '-' || ctx.argv.size() < 2) return;
  const std::optional<std::string_view> event = event_of(name, reply);
  if (!event) return;
  const std::string_view key = ctx.argv[1];
  events::notify(ctx.services.events.get(), ctx.db, CLASS_ARRAY, *event, key);
  if (!name_is(name, "ARDEL") && !name_is(name, "ARDELRANGE")) return;
  // The reply carries only a count, so whether the key itself went is looked up afresh. The inner
  // scope drops the shard lock before "del" is raised, which follows the command's own event.
  bool present = false;
  {
    const store::ShardRead r = shard(ctx, key).read();
    present = r.map().get(key).has_value();
  }
  if (!present) events::notify(ctx.services.events.get(), ctx.db, events::GENERIC, "del", key);
}

}  // namespace

// A new command belongs under the case of its name's length; under another one it would never
// match.
MaybeReply run(CommandContext& ctx, std::string_view name) {
  // By length first, then by content.
  switch (name.size()) {
    case 4:
      if (name_is(name, "AROP")) return cmd_arop(ctx);
      break;
    case 5:
      if (name_is(name, "ARSET")) return cmd_arset(ctx);
      if (name_is(name, "ARGET")) return cmd_arget(ctx);
      if (name_is(name, "ARDEL")) return cmd_ardel(ctx);
      if (name_is(name, "ARLEN")) return cmd_arlen(ctx);
      break;
    case 6:
      if (name_is(name, "ARMSET")) return cmd_armset(ctx);
      if (name_is(name, "ARMGET")) return cmd_armget(ctx);
      if (name_is(name, "ARRING")) return cmd_arring(ctx);
      if (name_is(name, "ARNEXT")) return cmd_arnext(ctx);
      if (name_is(name, "ARSEEK")) return cmd_arseek(ctx);
      if (name_is(name, "ARSCAN")) return cmd_arscan(ctx);
      if (name_is(name, "ARGREP")) return cmd_argrep(ctx);
      if (name_is(name, "ARINFO")) return cmd_arinfo(ctx);
      break;
    case 7:
      if (name_is(name, "ARCOUNT")) return cmd_arcount(ctx);
      break;
    case 8:
      if (name_is(name, "ARINSERT")) return cmd_arinsert(ctx);
      break;
    case 10:
      if (name_is(name, "ARDELRANGE")) return cmd_ardelrange(ctx);
      if (name_is(name, "ARGETRANGE")) return cmd_argetrange(ctx);
      break;
    case 11:
      if (name_is(name, "ARLASTITEMS")) return cmd_arlastitems(ctx);
      break;
    default:
      break;
  }
  return std::nullopt;
}

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  MaybeReply reply = run(ctx, name);
  // With no flags set, this skips judging the reply and the extra shard read after a delete. By
  // now `run` has returned and its locks are gone, which `announce` relies on when it locks the
  // shard again.
  if (reply && events::KS_FLAGS.load(std::memory_order_relaxed) != 0) announce(ctx, name, *reply);
  return reply;
}

}  // namespace velmor::commands::arrays
