// Moves between lists: LMOVE, RPOPLPUSH and LMOVEM, and the move routine the
// blocking forms share.
//
// A move between two keys is atomic to every reader: both shards' write locks
// (ascending, one hold when both keys share a shard) and both lists' locks
// (by address, the one global order for holding two value locks) are held
// from the type checks through the pop, the placing, the creation of an
// absent destination and the removal of an emptied source. So a reader never
// finds the elements in neither list or in both, and the destination's type
// cannot change between the check and the placing: nothing is ever put back.
#include <algorithm>
#include <cassert>
#include <functional>
#include <utility>

#include "commands/lists/lists.h"
#include "commands/lists/lists_internal.h"
#include "commands/strings/strings.h"
#include "keyspace/expiry.h"

namespace velmor::commands::lists {

namespace {

using namespace detail;

// Pops `n` elements from `end`, in pop order. REQUIRES: n <= size, the list's
// lock held exclusively.
std::vector<types::ElemBytes> pop_block(types::ListInner& list, std::size_t n, End end) {
  std::vector<types::ElemBytes> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (end == End::Left) {
      out.push_back(std::move(list.items.front()));
      list.items.pop_front();
    } else {
      out.push_back(std::move(list.items.back()));
      list.items.pop_back();
    }
  }
  return out;
}

// One-by-one moves onto the left end, and bulk moves off the right end,
// arrive reversed with respect to the pop order.
void destination_order(std::vector<types::ElemBytes>& popped, const MoveSpec& spec) {
  if ((spec.one_by_one && spec.to == End::Left) || (!spec.one_by_one && spec.from == End::Right))
    std::reverse(popped.begin(), popped.end());
}

// Places the block at `end` keeping its order (at the left, its first element
// becomes the new head). Each placed element is a new handle on the same bytes.
void place(types::ListInner& list, const std::vector<types::ElemBytes>& elements, End end) {
  if (end == End::Right) {
    list.items.insert(list.items.end(), elements.begin(), elements.end());
  } else {
    list.items.insert(list.items.begin(), elements.begin(), elements.end());
  }
}

// Whether the list holds enough for the request: something, and all `count`
// when exactly is asked. How many to pop.
std::size_t wanted(const types::ListInner& list, const MoveSpec& spec) {
  const std::size_t len = list.items.size();
  if (len == 0 || (spec.exactly && len < spec.count)) return 0;
  return spec.count < len ? static_cast<std::size_t>(spec.count) : len;
}

// Two value locks held exclusively at once, taken in address order.
class VELMOR_SCOPED_CAPABILITY BothLocked {
 public:
  // REQUIRES: a and b are different locks (two keys never share a value).
  // The order is chosen at run time, which the lock analysis cannot follow.
  BothLocked(types::RwLock& a, types::RwLock& b) VELMOR_ACQUIRE(a, b) VELMOR_NO_THREAD_SAFETY_ANALYSIS
      : first_(std::less<>{}(&a, &b) ? a : b), second_(std::less<>{}(&a, &b) ? b : a) {
    assert(&a != &b);
    first_.lock();
    second_.lock();
  }
  ~BothLocked() VELMOR_RELEASE() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    second_.unlock();
    first_.unlock();
  }
  BothLocked(const BothLocked&) = delete;
  BothLocked& operator=(const BothLocked&) = delete;

 private:
  types::RwLock& first_;
  types::RwLock& second_;
};

void expire_before_write(const CommandContext& ctx, std::string_view key) {
  if (helpers::is_expired(ctx.services.store, ctx.db, key))
    helpers::delete_key_if_expired(ctx.services.store, ctx.db, key);
}

MoveResult move_within(CommandContext& ctx, std::string_view key, const MoveSpec& spec) {
  Moved moved;
  {
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_list(r.map(), key);
    if (f.what == Found::What::Absent) return std::monostate{};
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    types::WriteGuard g(f.list->lock);
    types::ListInner& list = f.list->value;
    const std::size_t n = wanted(list, spec);
    if (n == 0) return std::monostate{};
    moved.elements = pop_block(list, n, spec.from);
    destination_order(moved.elements, spec);
    place(list, moved.elements, spec.to);
  }
  signal_waiters(ctx, key);
  return moved;
}

}  // namespace

std::optional<End> parse_end(std::string_view word) noexcept {
  if (helpers::eq_nocase(word, "LEFT")) return End::Left;
  if (helpers::eq_nocase(word, "RIGHT")) return End::Right;
  return std::nullopt;
}

helpers::Or<MoveSpec> parse_spec(std::string_view from, std::string_view to, Argv rest) {
  using R = helpers::Or<MoveSpec>;
  MoveSpec spec;
  const auto f = parse_end(from);
  const auto t = parse_end(to);
  if (!f || !t) return R::error(err(SYNTAX));
  spec.from = *f;
  spec.to = *t;
  if (rest.empty()) return spec;
  if (rest.size() != 3) return R::error(err(SYNTAX));
  if (helpers::eq_nocase(rest[0], "EXACTLY")) spec.exactly = true;
  else if (!helpers::eq_nocase(rest[0], "COUNT")) return R::error(err(SYNTAX));
  const std::optional<int64_t> n = helpers::parse_utf8(rest[1]) ? integer_arg(rest[1]) : std::nullopt;
  if (!n || *n < 1) return R::error(err("ERR count should be greater than 0"));
  spec.count = static_cast<uint64_t>(*n);
  if (helpers::eq_nocase(rest[2], "BULK")) spec.one_by_one = false;
  else if (!helpers::eq_nocase(rest[2], "OBO")) return R::error(err(SYNTAX));
  return spec;
}

MoveResult move_elements(CommandContext& ctx, std::string_view source, std::string_view destination,
                         const MoveSpec& spec) {
  expire_before_write(ctx, source);
  if (source == destination) return move_within(ctx, source, spec);
  expire_before_write(ctx, destination);

  Moved moved;
  // Released after every lock: a removed source entry, and a dead entry the
  // new destination replaced.
  std::optional<store::shard_map::Taken> removed_source;
  std::optional<store::shard_map::Taken> replaced;
  {
    const std::string_view keys[] = {source, destination};
    strings::WriteShards held = strings::WriteShards::lock(store::db_of(ctx.services.store, ctx.db), keys);
    store::shard_map::ShardMap& src_map = held.map(source);
    store::shard_map::ShardMap& dst_map = held.map(destination);
    const Found src = find_list(src_map, source);
    if (src.what == Found::What::Absent) return std::monostate{};
    if (src.what == Found::What::Other) return err(WRONGTYPE);
    const Found dst = find_list(dst_map, destination);
    if (dst.what == Found::What::Other) return err(WRONGTYPE);

    types::ListInner& from = src.list->value;
    if (dst.what == Found::What::List) {
      BothLocked locks(src.list->lock, dst.list->lock);
      const std::size_t n = wanted(from, spec);
      if (n == 0) return std::monostate{};
      moved.elements = pop_block(from, n, spec.from);
      destination_order(moved.elements, spec);
      place(dst.list->value, moved.elements, spec.to);
      moved.source_deleted = from.items.empty();
    } else {
      // The new destination is private until stored: filled without its lock.
      types::VelmorValue fresh = types::VelmorValue::new_list();
      {
        types::WriteGuard g(src.list->lock);
        const std::size_t n = wanted(from, spec);
        if (n == 0) return std::monostate{};
        moved.elements = pop_block(from, n, spec.from);
        destination_order(moved.elements, spec);
        place(fresh.object<types::ListInner>().unpublished(), moved.elements, spec.to);
        moved.source_deleted = from.items.empty();
      }
      replaced = dst_map.insert(destination, std::move(fresh));
    }
    // Still under both shard locks: no reader sees the emptied source.
    if (moved.source_deleted) removed_source = src_map.remove(source);
  }
  signal_waiters(ctx, destination);
  return moved;
}

std::variant<std::monostate, Reply, types::ElemBytes> move_one(CommandContext& ctx, std::string_view source,
                                                               std::string_view destination, End from, End to) {
  MoveSpec spec;
  spec.from = from;
  spec.to = to;
  MoveResult r = move_elements(ctx, source, destination, spec);
  if (auto* e = std::get_if<Reply>(&r)) return std::move(*e);
  auto* m = std::get_if<Moved>(&r);
  if (m == nullptr) return std::monostate{};
  notify(ctx, CLASS_LIST, to == End::Left ? "lpush" : "rpush", destination);
  notify(ctx, CLASS_LIST, from == End::Left ? "lpop" : "rpop", source);
  if (m->source_deleted) notify(ctx, CLASS_GENERIC, "del", source);
  return std::move(m->elements.front());
}

namespace detail {

namespace {

Reply single_move_reply(std::variant<std::monostate, Reply, types::ElemBytes>&& r) {
  if (auto* e = std::get_if<Reply>(&r)) return std::move(*e);
  if (auto* m = std::get_if<types::ElemBytes>(&r)) return resp::write::resp_bulk(m->view());
  return resp::write::resp_null_bulk();
}

}  // namespace

Reply cmd_lmove(CommandContext& ctx) {
  if (ctx.argv.size() != 5) return arity_error("lmove");
  const auto from = parse_end(ctx.argv[3]);
  const auto to = parse_end(ctx.argv[4]);
  if (!from || !to) return err(SYNTAX);
  return single_move_reply(move_one(ctx, ctx.argv[1], ctx.argv[2], *from, *to));
}

Reply cmd_rpoplpush(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return arity_error("rpoplpush");
  return single_move_reply(move_one(ctx, ctx.argv[1], ctx.argv[2], End::Right, End::Left));
}

Reply cmd_lmovem(CommandContext& ctx) {
  if (ctx.argv.size() < 5) return arity_error("lmovem");
  helpers::Or<MoveSpec> spec = parse_spec(ctx.argv[3], ctx.argv[4], ctx.argv.subspan(5));
  if (!spec.ok()) return spec.take_error();
  const std::string_view source = ctx.argv[1];
  const std::string_view destination = ctx.argv[2];
  MoveResult r = move_elements(ctx, source, destination, spec.value());
  if (auto* e = std::get_if<Reply>(&r)) return std::move(*e);
  auto* m = std::get_if<Moved>(&r);
  if (m == nullptr) return spec.value().exactly ? resp::write::resp_null_array() : Reply("*0\r\n");
  notify(ctx, CLASS_LIST, "lmovem", source);
  notify(ctx, CLASS_LIST, "lmovem", destination);
  if (m->source_deleted) notify(ctx, CLASS_GENERIC, "del", source);
  Reply out;
  write_elements(out, m->elements, m->elements.size());
  return out;
}

}  // namespace detail

}  // namespace velmor::commands::lists
