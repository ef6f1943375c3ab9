// CLUSTER family: the subcommands that read the keys of a slot
// (COUNTKEYSINSLOT, GETKEYSINSLOT, SLOT-STATS) and the key tests the slot
// commands make before they give slots away or empty the node.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/names.h"
#include "base/text.h"
#include "cluster/lock_order.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "commands/cluster/cluster_internal.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/slot_keys.h"
#include "store/store.h"

namespace velmor::commands::cluster::detail {

using cl::lock_order::Read;

namespace {

// ---- slot statistics -------------------------------------------------------------------------

// The ordering and length of an ORDERBY listing, or the refusal.
struct Ranking {
  // The defaults serve an ORDERBY without options: largest count first, and a limit equal to the
  // number of slots, which can cut nothing because a node owns at most that many.
  bool descending = true;
  uint64_t limit = cl::SLOTS;
};

// The caller has made sure of three arguments, so a size of exactly 3 means the metric is missing,
// and argv[3] exists past that test. Options follow in any order and a repeated one overwrites the
// earlier: "key-count LIMIT 5 DESC ASC" gives limit 5, ascending.
std::variant<Ranking, Reply> read_ranking(Argv argv) {
  if (argv.size() == 3) return w::resp_error("ERR syntax: CLUSTER SLOT-STATS ORDERBY metric [LIMIT n] [ASC | DESC]");
  if (!base::is_valid_utf8(argv[3])) return w::resp_error("ERR invalid metric");
  const std::string metric = base::ascii_lower(argv[3]);
  if (metric != "key-count")
    return w::resp_error("ERR ORDERBY metric '" + metric + "' not supported (use 'key-count')");
  Ranking r;
  for (std::size_t i = 4; i < argv.size(); ++i) {
    if (!base::is_valid_utf8(argv[i])) return w::resp_error(resp::errors::SYNTAX);
    const std::string token = upper(argv[i]);
    if (token == "ASC" || token == "DESC") {
      r.descending = token == "DESC";
    } else if (token == "LIMIT") {
      // The extra increment moves onto the value and the loop's own increment moves past it. A
      // trailing LIMIT is refused here, before argv[i] would be read beyond the end.
      if (++i == argv.size()) return w::resp_error("ERR LIMIT requires a value");
      const std::optional<uint64_t> n =
          base::is_valid_utf8(argv[i]) ? base::read_unsigned(argv[i], UINT64_MAX) : std::nullopt;
      if (!n) return w::resp_error("ERR invalid LIMIT");
      // Zero is accepted and leads to an empty listing; a limit above the number of owned slots
      // changes nothing.
      r.limit = *n;
    } else {
      return w::resp_error("ERR unexpected token '" + token + "'");
    }
  }
  return r;
}

// One row: the slot and its four figures, of which only the key count is
// measured. Appended to `out` in place: a full listing has 16384 rows.
void append_slot_stats_row(w::Frame& out, uint16_t slot, uint64_t keys) {
  // A row is a pair: the slot, then a flat array of names and values.
  out += "*2\r\n";
  w::write_integer(out, slot);
  // The 8 counts four names and four values: key-count plus the three of the loop below. A figure
  // added to the row must raise it by two, or clients lose their place in the reply.
  out += "*8\r\n";
  w::write_bulk(out, "key-count");
  w::write_integer(out, static_cast<int64_t>(keys));
  for (std::string_view unmeasured : {"cpu-usec", "network-bytes-in", "network-bytes-out"}) {
    w::write_bulk(out, unmeasured);
    w::write_integer(out, 0);
  }
}

}  // namespace

// Looks only at the database the connection has selected; keys of the same slot in other databases
// do not count.
bool db_has_slot_key(const CommandContext& ctx, uint16_t slot) {
  return store::slot_keys::count(store::db_of(ctx.services.store, ctx.db), slot) != 0;
}

// Stops at the first shard that holds anything. Each shard's read guard lasts only for its own
// test, so the answer is no snapshot of the whole store: a key written to a shard already passed
// is not seen.
bool any_key(const store::Store& store) {
  for (const store::Db& db : *store)
    for (const auto& shard : *db)
      if (!shard->read().map().empty()) return true;
  return false;
}

// ---- key lookups ---------------------------------------------------------------------------

Reply cmd_countkeysinslot(const CommandContext& ctx) {
  if (ctx.argv.size() != 3) return wrong_args("countkeysinslot");
  auto slot = parse_slot_arg(ctx.argv[2]);
  if (Reply* e = std::get_if<Reply>(&slot)) return std::move(*e);
  const uint16_t want = std::get<uint16_t>(slot);
  return w::resp_integer(static_cast<int64_t>(store::slot_keys::count(store::db_of(ctx.services.store, ctx.db), want)));
}

// The slot is checked before the count, so a request with both wrong gets the slot's error.
Reply cmd_getkeysinslot(const CommandContext& ctx) {
  if (ctx.argv.size() != 4) return wrong_args("getkeysinslot");
  auto slot = parse_slot_arg(ctx.argv[2]);
  if (Reply* e = std::get_if<Reply>(&slot)) return std::move(*e);
  const uint16_t want = std::get<uint16_t>(slot);
  const std::optional<int64_t> count = base::is_valid_utf8(ctx.argv[3]) ? base::read_signed(ctx.argv[3]) : std::nullopt;
  if (!count) return w::resp_error("ERR value is not an integer or out of range");
  // Needed before the cast to uint64_t below, which would turn -1 into 18446744073709551615 and
  // ask for every key of the slot.
  if (*count < 0) return w::resp_error("ERR Invalid slot or number of keys");
  std::vector<w::Frame> keys;
  if (*count == 0) return w::resp_array(std::move(keys));
  // The count is the client's number, not the number of keys present, so it reserves at most 64
  // places: asking for a billion keys costs no more up front than asking for 64.
  keys.reserve(static_cast<std::size_t>(std::min<int64_t>(*count, 64)));
  store::slot_keys::walk(store::db_of(ctx.services.store, ctx.db), want, static_cast<uint64_t>(*count),
                         [&](const store::entry::Entry& e) { keys.push_back(w::resp_bulk(e.key())); });
  return w::resp_array(std::move(keys));
}

// Key counts of the slots this node owns, from the counts the store keeps
// per slot. The arguments are all read first.
Reply cmd_slot_stats(const CommandContext& ctx, const ClusterState& s) {
  const Argv argv = ctx.argv;
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  if (argv.size() < 3) return wrong_args("slot-stats");
  if (!base::is_valid_utf8(argv[2])) return w::resp_error(resp::errors::SYNTAX);
  const std::string sub = upper(argv[2]);
  // Doubles as the choice of mode further down: set for SLOTSRANGE, empty for ORDERBY.
  std::optional<std::pair<uint16_t, uint16_t>> range;
  Ranking ranking;
  if (sub == "SLOTSRANGE") {
    if (argv.size() != 5) return w::resp_error("ERR syntax: CLUSTER SLOT-STATS SLOTSRANGE start-slot end-slot");
    auto a = parse_slot_arg(argv[3]);
    if (Reply* e = std::get_if<Reply>(&a)) return std::move(*e);
    auto b = parse_slot_arg(argv[4]);
    if (Reply* e = std::get_if<Reply>(&b)) return std::move(*e);
    const uint16_t first = std::get<uint16_t>(a);
    const uint16_t last = std::get<uint16_t>(b);
    // Equal bounds are a range of one slot: 5 5 is accepted, while 9 3 gives "ERR Invalid range
    // 9-3".
    if (last < first)
      return w::resp_error("ERR Invalid range " + std::to_string(first) + "-" + std::to_string(last));
    range = {first, last};
  } else if (sub == "ORDERBY") {
    auto r = read_ranking(argv);
    if (Reply* e = std::get_if<Reply>(&r)) return std::move(*e);
    ranking = std::get<Ranking>(r);
  } else {
    return w::resp_error("ERR Unknown subcommand '" + sub + "'");
  }

  // Copied before slots_lock is taken, the same order that cmd_nodes keeps.
  const NodeId me = s.my_node_id();
  // Ownership is copied out so that slots_lock is released before the store is asked for its
  // counts. A slot that changes hands in between is still listed by the copy.
  std::vector<bool> owned(cl::SLOTS, false);
  bool any = false;
  {
    Read sl(s.slots_lock);
    for (uint32_t i = 0; i < cl::SLOTS; ++i) {
      owned[i] = (*s.slots)[i] == me;
      any = any || owned[i];
    }
  }
  std::vector<uint64_t> counts(cl::SLOTS, 0);
  // A node without slots skips the store; rows then stays empty, so the zeros are never shown.
  if (any) counts = store::slot_keys::counts(store::db_of(ctx.services.store, ctx.db));
  std::vector<uint16_t> rows;
  if (range) {
    // Slots of the range that belong to other nodes are left out, not shown with a zero.
    for (uint32_t i = range->first; i <= range->second; ++i)
      if (owned[i]) rows.push_back(static_cast<uint16_t>(i));
  } else {
    for (uint32_t i = 0; i < cl::SLOTS; ++i)
      if (owned[i]) rows.push_back(static_cast<uint16_t>(i));
    // Ties go by slot number in both orders.
    std::stable_sort(rows.begin(), rows.end(), [&](uint16_t a, uint16_t b) {
      // Rows enter in slot order and the comparison is strict both ways, which is what keeps ties
      // in that order. With slots 3, 5 and 9 holding 7, 2 and 7 keys, descending gives 3, 9, 5 and
      // ascending 5, 3, 9; reversing one sorted list would swap 3 and 9.
      return ranking.descending ? counts[a] > counts[b] : counts[a] < counts[b];
    });
    // Cut only after sorting, so LIMIT keeps the first rows of the ranking and not the lowest
    // slots.
    if (rows.size() > ranking.limit) rows.resize(static_cast<std::size_t>(ranking.limit));
  }
  // The array header carries the row count, so rows must be final by now.
  w::Frame out = "*";
  w::push_decimal(out, rows.size());
  out += "\r\n";
  // A row with a five-digit slot and a five-digit key count takes 112 bytes; longer counts just
  // make the string grow.
  out.reserve(out.size() + rows.size() * 112);
  for (const uint16_t slot : rows) append_slot_stats_row(out, slot, counts[slot]);
  return out;
}

}  // namespace velmor::commands::cluster::detail
