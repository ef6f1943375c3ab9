/*
 * Rewrites an executed write, together with the reply it gave, into commands that have the same
 * effect when run again at another time. Control enters at commands_for_propagation, which passes
 * to dispatch; a switch on the row's feed column then picks a rewriter, and a Propagation carries
 * the result either as a view of the caller's words or as words it owns. Deadlines come from the
 * keyspace, while popped members, float results and sample timestamps come from the reply, so the
 * code has to run after the command. The shared state is two atomic hook pointers, plus the
 * recorded effects fetched through effects_take.
 */
#include "replication/script_feed.h"

#include <atomic>
#include <charconv>
#include <limits>

#include "base/names.h"
#include "command_table/table.h"
#include "command_context/context.h"
#include "replication/propagate.h"
#include "replication/state.h"

namespace velmor::replication::script_feed {

namespace {

using base::is_word;
using base::name_is;
using Argv = std::span<const std::string_view>;

// Both hooks start as null and may stay so. Without this one an imported command propagates
// nothing; without the next, ts_incrby_feed leaves the TIMESTAMP options as sent and still inserts
// its own.
std::atomic<ImportFeed> IMPORT_FEED{nullptr};
std::atomic<TimestampOptions> TIMESTAMP_OPTIONS{nullptr};

CommandList one(Command c) {
  CommandList out;
  out.push_back(std::move(c));
  return out;
}
CommandList verbatim_list(Argv argv) { return one(owned(argv)); }

template <class Int>
std::string decimal(Int v) {
  // 24 bytes hold any 64-bit integer (at most 20 characters with the sign), so to_chars cannot run
  // out of room. It writes no terminating zero, hence the length taken from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// An overflowing product has no zero operand, so comparing the two signs is enough to choose the
// limit. EX 9223372036854775807 times 1000 becomes the largest int64_t rather than wrapping into
// the past.
int64_t saturating_mul(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}
// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit was crossed.
int64_t saturating_add(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// The stored deadline when the key has one that reads as a signed value of 0
// or more; otherwise now plus the relative time (the relative time alone when
// the clock reads before the epoch: now is then 0).
int64_t anchored_deadline(const store::Store& store, uint64_t db, std::optional<std::string_view> key,
                          int64_t relative, uint64_t now_ms) {
  // The stored deadline comes first because the command has already run and this clock reading is
  // later than its own. If PX 100 ran at 1000 and stored 1100, recomputing at 1003 would send 1103
  // and the copies would disagree. A stored value above the int64_t range turns negative in the
  // cast and is passed over.
  if (key) {
    if (const auto stored = expiry_ms(store, db, *key); stored && static_cast<int64_t>(*stored) >= 0)
      return static_cast<int64_t>(*stored);
  }
  // Clamped before the cast, since a larger unsigned value would become a negative time.
  const int64_t now = now_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(now_ms);
  return saturating_add(now, relative);
}

// absolute_ttl_options, or none where it would give the command as sent.
std::optional<Command> ttl_rewrite(const store::Store& store, uint64_t db, Argv argv, std::size_t first,
                                   std::span<const std::string_view> valued, std::optional<std::string_view> key,
                                   uint64_t now_ms);

// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT: only a deadline that was set (reply 1)
// propagates, as the absolute deadline the key now holds, or as its deletion
// when the time given had passed.
CommandList expire_feed(const command_context::CommandContext& ctx, Argv argv, std::string_view reply) {
  if (argv.size() < 3) return {};
  // Any reply other than 1 means that no deadline was set, for example because the key is missing
  // or a condition such as NX was not met.
  if (parse_resp_integer(reply) != 1) return {};
  const std::string_view key = argv[1];
  // A time of zero or less has passed in the relative and the absolute forms alike, so EXPIRE k -1
  // becomes DEL k without a keyspace read. An unreadable time goes on to the lookup below.
  if (const auto v = integer_arg(argv[2]); v && *v <= 0) return one({"DEL", std::string(key)});
  if (const auto d = expiry_ms(ctx.services.store, ctx.db, key))
    return one({"PEXPIREAT", std::string(key), decimal(*d)});
  // The reply said the deadline was set, yet the key holds none: it is taken as gone, as after
  // EXPIREAT with a positive time that lies in the past.
  return one({"DEL", std::string(key)});
}

CommandList getex_feed(const command_context::CommandContext& ctx, Argv argv, std::string_view reply) {
  if (argv.size() < 3) return {};
  // The null replies of RESP2 ("$-1") and RESP3 ("_") mean there was no value to read, so nothing
  // changed.
  if ((reply.size() >= 3 && reply.starts_with("$-1")) || reply.starts_with('_')) return {};
  const std::string key(argv[1]);
  // The scan starts after the key, so a key that is itself named PERSIST is not taken for the
  // option.
  for (std::size_t i = 2; i < argv.size(); ++i)
    if (is_word(argv[i], "PERSIST")) return one({"PERSIST", key});
  if (const auto d = expiry_ms(ctx.services.store, ctx.db, key)) return one({"PEXPIREAT", key, decimal(*d)});
  // No deadline left: the key is either live without one (GETEX gave it none)
  // or gone because the deadline given had passed.
  bool live;
  {
    // The block ends the shard's read lock as soon as the answer is known. expiry_ms has taken and
    // released its own lock before this one.
    const store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
    live = r.map().get(key).has_value();
  }
  if (live) return verbatim_list(argv);
  return one({"DEL", key});
}

// MSETEX numkeys key value ... [options]: the options follow the pairs.
std::optional<Command> msetex_feed(const command_context::CommandContext& ctx, Argv argv, uint64_t now) {
  // Finds where the options begin, so that a key or value spelled "EX" is not read as one. MSETEX
  // 2 a 1 b 2 EX 10 gives 2 + 2 * 2 = 6, the index of EX. A count that overflows or reaches past
  // the arguments puts the start at the end, so no option is found and the command goes as sent.
  std::size_t first = 2;
  if (argv.size() > 1) {
    if (const auto n = integer_arg(argv[1]); n && *n > 0) {
      uint64_t pos;
      if (__builtin_mul_overflow(static_cast<uint64_t>(*n), 2u, &pos) || __builtin_add_overflow(pos, 2u, &pos) ||
          pos > argv.size())
        first = argv.size();
      else
        first = static_cast<std::size_t>(pos);
    }
  }
  // The first key's stored deadline serves for the whole command, because the rewritten form
  // carries one PXAT for all the pairs.
  std::optional<std::string_view> key;
  if (argv.size() > 2) key = argv[2];
  return ttl_rewrite(ctx.services.store, ctx.db, argv, first, {}, key, now);
}

// The rewrite the row names (its `feed` column); verbatim for every other.
Propagation dispatch(const command_context::CommandContext& ctx, const command_table::CommandRow& row, Argv argv,
                     std::string_view reply) {
  auto list = [](CommandList l) { return Propagation::of(std::move(l)); };
  auto effects = [] { return Propagation::of(effects_take()); };
  const store::Store& st = ctx.services.store;
  using command_table::Feed;
  switch (row.facts.feed) {
    case Feed::as_sent:
      break;
    case Feed::nothing:
      return {};
    case Feed::set_deadline: {
      // These options are followed by a value that may look like an option: in SET k v IFEQ EX the
      // last word is the value to compare with, not a time option.
      static constexpr std::string_view VALUED[] = {"IFEQ", "IFNE", "IFDEQ", "IFDNE"};
      // Three words leave no room for options, so the scan and the clock reading are skipped.
      if (argv.size() <= 3) return Propagation::verbatim(argv);  // the plain SET of most writes
      if (auto c = ttl_rewrite(st, ctx.db, argv, 3, VALUED, argv[1], unix_ms())) return list(one(std::move(*c)));
      return Propagation::verbatim(argv);
    }
    case Feed::setex:
      return list(setex_feed(st, ctx.db, argv, false, unix_ms()));
    case Feed::psetex:
      return list(setex_feed(st, ctx.db, argv, true, unix_ms()));
    case Feed::msetex:
      if (auto c = msetex_feed(ctx, argv, unix_ms())) return list(one(std::move(*c)));
      return Propagation::verbatim(argv);
    case Feed::getex:
      return list(getex_feed(ctx, argv, reply));
    case Feed::expire:
      return list(expire_feed(ctx, argv, reply));
    case Feed::restore: {
      // What RESTORE recorded follows it: the deletion of the fields, or of
      // the key, that were already due when it ran.
      CommandList out = restore_feed(st, ctx.db, argv, unix_ms());
      for (Command& c : effects_take()) out.push_back(std::move(c));
      return list(std::move(out));
    }
    case Feed::float_result:
      return list(incrbyfloat_feed(argv, reply));
    case Feed::popped:
      return list(spop_feed(argv, reply));
    case Feed::plain_pop:
      return list(blocking_pop_feed(row.name, argv, reply));
    case Feed::plain_move: {
      // The plain command keeps as many words as it takes.
      const command_table::CommandRow* plain = command_table::find_command(row.facts.plain);
      // The arity counts the command's name. With an arity of 5, BLMOVE a b LEFT RIGHT 0 keeps its
      // first five words and so loses the timeout. blocking_move_feed caps the number at the words
      // present.
      const std::size_t keep = plain != nullptr ? static_cast<std::size_t>(plain->arity) : argv.size();
      return list(blocking_move_feed(argv, reply, row.facts.plain, keep));
    }
    case Feed::lmovem:
      return list(lmovem_feed(row.name, argv, reply));
    case Feed::ts_add:
      // "*" for the timestamp gives way to the one the series took; any
      // other command goes as it came.
      if (argv.size() >= 3 && argv[2] == "*")
        if (const auto t = parse_resp_integer(reply)) return Propagation::with_word(argv, 2, decimal(*t));
      return Propagation::verbatim(argv);
    case Feed::ts_madd:
      return list(ts_madd_feed(argv, reply));
    case Feed::ts_incrby:
      return list(ts_incrby_feed(argv, reply));
    case Feed::effects:
      return effects();
    case Feed::trim:
      // XTRIM key MAXLEN ~ 1000 has the "~" at index 3. How much an approximate trim removes
      // depends on the stream's internal layout, so the recorded effects are sent in place of the
      // command.
      if (argv.size() > 3 && argv[3] == "~") return effects();
      return Propagation::verbatim(argv);
    case Feed::script_cache:
      if (held_back(*ctx.services.repl, ctx.replicated)) return {};
      return Propagation::verbatim(argv);
    case Feed::imported: {
      // The acquire load pairs with the release store in set_import_feed.
      const ImportFeed feed = IMPORT_FEED.load(std::memory_order_acquire);
      if (feed == nullptr) return {};
      return list(feed(ctx.client_id, argv));
    }
  }
  return Propagation::verbatim(argv);
}

}  // namespace

// --- Propagation ---------------------------------------------------------------

Propagation Propagation::verbatim(Argv argv) {
  Propagation p;
  p.spans_.push_back(argv);
  return p;
}

Propagation Propagation::of(CommandList commands) {
  Propagation p;
  // From here on owned_ must not change: the views point into its strings, and each span points
  // into the word array of one entry of views_. A word added or replaced later would leave them
  // dangling.
  p.owned_ = std::move(commands);
  p.views_.reserve(p.owned_.size());
  p.spans_.reserve(p.owned_.size());
  for (const Command& c : p.owned_) {
    p.views_.emplace_back(c.begin(), c.end());
    p.spans_.emplace_back(p.views_.back());
  }
  return p;
}

Propagation Propagation::with_word(Argv argv, std::size_t at, std::string word) {
  Propagation p;
  // The word moves to its heap slot before a view of it is taken. For TS.ADD k * 5 with at = 2 and
  // word "1700", the views read TS.ADD k 1700 5, and three of them still point at the caller's
  // words.
  p.word_ = std::make_unique<std::string>(std::move(word));
  p.views_.emplace_back(argv.begin(), argv.end());
  p.views_.back()[at] = *p.word_;
  p.spans_.emplace_back(p.views_.back());
  return p;
}

// Copies every word, so the result may outlive both this object and the argument vector it views.
CommandList Propagation::words() const {
  CommandList out;
  for (const auto& s : spans_) out.emplace_back(s.begin(), s.end());
  return out;
}

// --- Entry point ----------------------------------------------------------------

Propagation commands_for_propagation(const command_context::CommandContext& ctx, const command_table::CommandRow* row,
                                     Argv argv, std::string_view reply) {
  if (argv.empty()) return {};
  if (row == nullptr) return Propagation::verbatim(argv);
  return dispatch(ctx, *row, argv, reply);
}

void set_import_feed(ImportFeed feed) noexcept { IMPORT_FEED.store(feed, std::memory_order_release); }
void set_timestamp_options(TimestampOptions reader) noexcept {
  TIMESTAMP_OPTIONS.store(reader, std::memory_order_release);
}

// --- Deadlines ------------------------------------------------------------------

std::optional<uint64_t> expiry_ms(const store::Store& store, uint64_t db, std::string_view key) {
  // The database number is checked before a shard is looked up with it; one out of range reads as
  // having no deadline.
  if (db >= store->size()) return std::nullopt;
  const store::ShardRead r = store::shard_for(store, db, key).read();
  const auto found = r.map().peek_expiring(key);
  if (!found) return std::nullopt;
  return found->second;
}

// Always hands back an owned command. dispatch calls ttl_rewrite directly instead, so that a SET
// without a time option can go as a view with no copy.
Command absolute_ttl_options(const store::Store& store, uint64_t db, Argv argv, std::size_t first,
                             std::span<const std::string_view> valued, std::optional<std::string_view> key,
                             uint64_t now_ms) {
  if (std::optional<Command> c = ttl_rewrite(store, db, argv, first, valued, key, now_ms)) return std::move(*c);
  return owned(argv);
}

namespace {

// Gathers the positions of the time options, computes the deadline from the last one, then copies
// the command without any of them and appends PXAT. With first = 3, now 5000 and no stored
// deadline, SET k v EX 10 NX becomes SET k v NX PXAT 15000.
std::optional<Command> ttl_rewrite(const store::Store& store, uint64_t db, Argv argv, std::size_t first,
                                   std::span<const std::string_view> valued, std::optional<std::string_view> key,
                                   uint64_t now_ms) {
  // Positions of the EX, PX, EXAT and PXAT options found.
  std::vector<std::size_t> found;
  for (std::size_t i = first; i < argv.size();) {
    const std::string_view a = argv[i];
    if (is_word(a, "EX") || is_word(a, "PX") || is_word(a, "EXAT") || is_word(a, "PXAT")) {
      found.push_back(i);
      // Steps over the option's value as well, so the positions found are at least two apart and
      // their word pairs never overlap.
      i += 2;
      continue;
    }
    bool takes_value = false;
    for (const std::string_view v : valued) takes_value = takes_value || is_word(a, v);
    i += takes_value ? 2 : 1;
  }
  if (found.empty()) return std::nullopt;
  const std::size_t last = found.back();
  // Only the last option can lack its value; an earlier one is followed by its value before the
  // next option found.
  if (last + 1 >= argv.size()) return std::nullopt;
  const std::optional<int64_t> v = integer_arg(argv[last + 1]);
  if (!v) return std::nullopt;
  const std::string_view opt = argv[last];
  int64_t deadline;
  // EX and EXAT count seconds and are scaled to milliseconds. The absolute forms use neither the
  // clock nor the stored deadline.
  if (is_word(opt, "EX")) deadline = anchored_deadline(store, db, key, saturating_mul(*v, 1000), now_ms);
  else if (is_word(opt, "PX")) deadline = anchored_deadline(store, db, key, *v, now_ms);
  else if (is_word(opt, "EXAT")) deadline = saturating_mul(*v, 1000);
  else deadline = *v;

  Command out;
  // Each option found takes two words away and PXAT with its deadline adds two. The subtraction
  // cannot wrap, because the pairs are disjoint and lie within argv.
  out.reserve(argv.size() + 2 - 2 * found.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (next < found.size() && i == found[next]) {
      ++i;  // the option's value goes with it
      ++next;
      continue;
    }
    out.emplace_back(argv[i]);
  }
  out.emplace_back("PXAT");
  out.push_back(decimal(deadline));
  return out;
}

}  // namespace

CommandList setex_feed(const store::Store& store, uint64_t db, Argv argv, bool milliseconds, uint64_t now_ms) {
  if (argv.size() != 4) return verbatim_list(argv);
  const std::optional<int64_t> v = integer_arg(argv[2]);
  if (!v) return verbatim_list(argv);
  const int64_t relative = milliseconds ? *v : saturating_mul(*v, 1000);
  // SETEX puts the time before the value and SET the value before the options, so argv[3] moves
  // ahead. SETEX k 10 v at 5000 with no stored deadline gives SET k v PXAT 15000.
  const int64_t deadline = anchored_deadline(store, db, argv[1], relative, now_ms);
  return one({"SET", std::string(argv[1]), std::string(argv[3]), "PXAT", decimal(deadline)});
}

CommandList restore_feed(const store::Store& store, uint64_t db, Argv argv, uint64_t now_ms) {
  // Options start at index 4, after key, ttl and payload, so a payload that spells ABSTTL is not
  // matched. With the option present the ttl is already absolute.
  if (argv.size() >= 5)
    for (std::size_t i = 4; i < argv.size(); ++i)
      if (is_word(argv[i], "ABSTTL")) return verbatim_list(argv);
  if (argv.size() <= 2) return verbatim_list(argv);
  const std::optional<int64_t> ttl = integer_arg(argv[2]);
  // A ttl of 0 means no expiry; making it absolute would give the key a deadline it does not have.
  if (!ttl || *ttl <= 0) return verbatim_list(argv);
  // The other options stay in place: RESTORE k 500 payload REPLACE at 1000, with no stored
  // deadline, becomes RESTORE k 1500 payload REPLACE ABSTTL.
  Command out = owned(argv);
  out[2] = decimal(anchored_deadline(store, db, argv[1], *ttl, now_ms));
  out.emplace_back("ABSTTL");
  return one(std::move(out));
}

// --- Reply-driven rows ------------------------------------------------------------

CommandList incrbyfloat_feed(Argv argv, std::string_view reply) {
  if (argv.size() != 3) return {};
  std::string_view value;
  if (const BulkRead b = parse_bulk(reply); b.kind == BulkRead::Kind::bulk) {
    value = b.bytes;
  } else if (reply.size() >= 3 && reply[0] == ',' && reply.ends_with("\r\n")) {
    // A RESP3 double: dropping the comma and the final CR LF takes three bytes, so ",3.5\r\n" of
    // six bytes yields "3.5".
    value = reply.substr(1, reply.size() - 3);
  } else {
    return {};
  }
  // KEEPTTL is needed because a plain SET clears the key's deadline, which INCRBYFLOAT leaves
  // alone.
  return one({"SET", std::string(argv[1]), std::string(value), "KEEPTTL"});
}

CommandList spop_feed(Argv argv, std::string_view reply) {
  if (argv.size() < 2 || reply.empty()) return {};
  const std::string key(argv[1]);
  // SPOP without a count answers with one bulk string; with a count it answers with an array or
  // set, read below.
  if (reply[0] == '$') {
    const BulkRead b = parse_bulk(reply);
    if (b.kind != BulkRead::Kind::bulk) return {};
    return one({"SREM", key, std::string(b.bytes)});
  }
  if (reply[0] != '*' && reply[0] != '~') return {};
  // A set reply (RESP3) has the array's header form under another type byte.
  std::string header_probe(reply.substr(0, std::min<std::size_t>(reply.find("\r\n"), reply.size())));
  // Only the header line is copied, not the whole reply. Changing its first byte keeps its length,
  // so h->length is also the offset of the first member in the original: "~2\r\n" is probed as
  // "*2\r\n" and members start at byte 4.
  if (header_probe.empty()) return {};
  header_probe[0] = '*';
  header_probe += "\r\n";
  const std::optional<ArrayHeader> h = array_header(header_probe);
  if (!h || h->count == 0) return {};
  Command out{"SREM", key};
  std::string_view rest = reply.substr(h->length);
  for (uint64_t i = 0; i < h->count; ++i) {
    const BulkRead b = parse_bulk(rest);
    if (b.kind != BulkRead::Kind::bulk) return {};
    out.emplace_back(b.bytes);
    rest.remove_prefix(b.used);
  }
  return one(std::move(out));
}

CommandList blocking_pop_feed(std::string_view upper, Argv argv, std::string_view reply) {
  const std::optional<ArrayHeader> h = array_header(reply);
  if (!h) {
    // A null reply means the wait ended with nothing popped. Any other reply that is not an array
    // goes out as the command was sent.
    if (reply.empty() || (reply.size() >= 3 && reply.starts_with("*-1")) || reply.starts_with('_')) return {};
    return verbatim_list(argv);
  }
  // A pop answers with the key first and what was taken after it; fewer elements mean there is no
  // pop to reproduce.
  if (h->count < 2) return {};
  const std::string_view rest = reply.substr(h->length);
  const BulkRead key = parse_bulk(rest);
  if (key.kind != BulkRead::Kind::bulk) return verbatim_list(argv);
  // A pop of one direction names its plain pop in its row.
  if (const command_table::CommandRow* row = command_table::find_command(upper); row && !row->facts.plain.empty())
    return one({std::string(row->facts.plain), std::string(key.bytes)});
  // BLMPOP / BZMPOP timeout numkeys key ... direction [COUNT n]
  if (argv.size() < 3) return verbatim_list(argv);
  // One leading plus is dropped, and a minus or a second sign then makes the count unreadable:
  // "+2" counts as 2, "+-2" does not. The number is therefore not negative when it is cast to
  // unsigned below.
  std::string_view nk = argv[2];
  if (!nk.empty() && nk[0] == '+') nk.remove_prefix(1);
  const std::optional<int64_t> numkeys =
      !nk.empty() && nk[0] != '-' && nk[0] != '+' ? integer_arg(nk) : std::nullopt;
  if (!numkeys) return verbatim_list(argv);
  // The direction follows the name, timeout, numkeys and the keys: in BLMPOP 0 2 a b LEFT COUNT 10
  // it stands at 2 + 3 = 5.
  uint64_t at;
  if (__builtin_add_overflow(static_cast<uint64_t>(*numkeys), 3u, &at) || at >= argv.size())
    return verbatim_list(argv);
  const std::string_view dir = argv[at];
  std::string_view plain;
  if (is_word(dir, "LEFT")) plain = "LPOP";
  else if (is_word(dir, "RIGHT")) plain = "RPOP";
  else if (is_word(dir, "MIN")) plain = "ZPOPMIN";
  else if (is_word(dir, "MAX")) plain = "ZPOPMAX";
  else return verbatim_list(argv);
  const std::optional<ArrayHeader> popped = array_header(rest.substr(key.used));
  if (!popped) return verbatim_list(argv);
  if (popped->count == 0) return {};
  // The count is what the reply shows was popped, not the COUNT asked for: if COUNT 10 found three
  // elements in a, this sends LPOP a 3.
  return one({std::string(plain), std::string(key.bytes), decimal(popped->count)});
}

CommandList blocking_move_feed(Argv argv, std::string_view reply, std::string_view plain, std::size_t keep) {
  // A bulk reply is the element that moved; anything else, such as the null of a timeout, means no
  // move. Both argv and keep must be non-empty, since out[0] is written below.
  if (parse_bulk(reply).kind != BulkRead::Kind::bulk) return {};
  Command out(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(std::min(keep, argv.size())));
  out[0] = std::string(plain);
  return one(std::move(out));
}

CommandList lmovem_feed(std::string_view upper, Argv argv, std::string_view reply) {
  if (reply.empty() || reply[0] != '*' || reply.starts_with("*0\r\n") ||
      (reply.size() >= 3 && reply.starts_with("*-1")))
    return {};
  // LMOVEM has no timeout to drop, and with fewer than six words there is none at index 5.
  if (name_is(upper, "LMOVEM") || argv.size() < 6) return verbatim_list(argv);
  Command out;
  out.reserve(argv.size() - 1);
  for (std::size_t i = 0; i < argv.size(); ++i)
    if (i != 5) out.emplace_back(argv[i]);
  out[0] = "LMOVEM";
  return one(std::move(out));
}

// dispatch makes the same replacement through Propagation::with_word, without copying the words;
// the two should stay in step.
CommandList ts_add_feed(Argv argv, std::string_view reply) {
  Command out = owned(argv);
  if (argv.size() >= 3 && argv[2] == "*")
    if (const auto t = parse_resp_integer(reply)) out[2] = decimal(*t);
  return one(std::move(out));
}

// Walks the reply's lines in step with the key, timestamp, value triples. TS.MADD a * 5 b 100 6
// answered by ":1700" and an error line becomes TS.MADD a 1700 5.
CommandList ts_madd_feed(Argv argv, std::string_view reply) {
  if (reply.empty() || argv.empty() || reply[0] != '*') return verbatim_list(argv);
  // The first line is the array header; the lines after it answer one sample each.
  const std::size_t lf = reply.find('\n');
  std::string_view rest = lf == std::string_view::npos ? std::string_view() : reply.substr(lf + 1);
  Command out{std::string(argv[0])};
  bool last = false;
  for (std::size_t g = 1; g < argv.size() && !last; g += 3) {
    const std::size_t n = std::min<std::size_t>(3, argv.size() - g);
    std::string_view line;
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      line = rest;
      rest = {};
      last = true;
    } else {
      line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
    }
    if (!line.empty() && line[0] == '-') continue;  // that sample failed
    if (!line.empty() && line[0] == ':' && n == 3) {
      // Lines are split at LF alone, so the CR is still at the end and must be trimmed before the
      // number is read.
      std::string_view t = line.substr(1);
      constexpr std::string_view blanks = " \t\r\n\f";
      while (!t.empty() && blanks.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
      while (!t.empty() && blanks.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
      out.emplace_back(argv[g]);
      if (const auto v = integer_arg(t)) out.push_back(decimal(*v));
      else out.emplace_back(t);
      out.emplace_back(argv[g + 2]);
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(argv[g + i]);
  }
  // Just the name is left when every sample failed, so nothing was stored.
  if (out.size() == 1) return {};
  return one(std::move(out));
}

CommandList ts_incrby_feed(Argv argv, std::string_view reply) {
  const std::optional<int64_t> t = parse_resp_integer(reply);
  if (!t) return verbatim_list(argv);
  Command out = owned(argv);
  const std::string stamp = decimal(*t);
  if (argv.size() > 2) {
    // The reader sees the words from index 3 on, so its position p is out[3 + p] and the value
    // after it out[3 + p + 1]. For TS.INCRBY k 5 TIMESTAMP *, p is 0 and out[4] takes the stamp.
    const TimestampOptions reader = TIMESTAMP_OPTIONS.load(std::memory_order_acquire);
    std::optional<std::vector<std::size_t>> at;
    if (reader != nullptr) at = reader(argv.subspan(3));
    if (at)
      for (const std::size_t p : *at)
        if (3 + p + 1 < out.size()) out[3 + p + 1] = stamp;
  }
  // Inserted after the overwriting above, because two new words at index 3 would shift those
  // positions. The example ends as TS.INCRBY k 5 timestamp 1700 TIMESTAMP 1700, where both carry
  // the same stamp, so it does not matter which one the parser uses.
  const std::size_t insert_at = std::min<std::size_t>(3, out.size());
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), {"timestamp", stamp});
  return one(std::move(out));
}

}  // namespace velmor::replication::script_feed
