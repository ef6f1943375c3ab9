// List commands that address elements by position or by value: LINDEX, LSET,
// LRANGE, LTRIM, LINSERT, LREM and LPOS. Each holds the key's shard read lock
// while it works under the list's own lock.
#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "commands/lists/lists.h"
#include "commands/lists/lists_internal.h"
#include "keyspace/expiry.h"
#include "stats/stats.h"

namespace velmor::commands::lists::detail {

namespace {

namespace w = resp::write;

// cmd_lpos also gives this text when the value after RANK is missing or is not an integer.
constexpr std::string_view RANK_ZERO =
    "ERR RANK can't be zero: use 1 to start from the first match, 2 from the second ... or use negative to start "
    "from the end of the list";

// A position counted from the tail when negative; nothing when outside.
std::optional<std::size_t> position(int64_t index, std::size_t len) {
  // The sum is made in 128 bits so that a signed index and an unsigned length can be mixed without
  // wrapping. With len 5, -1 gives 4, -5 gives 0, and -6 gives -1, which is outside.
  const __int128 p = index < 0 ? static_cast<__int128>(index) + static_cast<__int128>(len) : index;
  // With len 0 this rejects every index, so callers need no separate check for an empty list.
  if (p < 0 || p >= static_cast<__int128>(len)) return std::nullopt;
  return static_cast<std::size_t>(p);
}

// The inclusive range [start, stop] of LRANGE/LTRIM after clamping, or
// nothing when it is empty.
std::optional<std::pair<std::size_t, std::size_t>> clamp_range(int64_t start, int64_t stop, std::size_t len) {
  const __int128 n = static_cast<__int128>(len);
  __int128 a = start, b = stop;
  // A start before the head is raised to 0; one past the tail is held at n, which lies above the
  // highest possible stop and so makes the range empty.
  if (a < 0) a = std::max<__int128>(a + n, 0);
  else a = std::min(a, n);
  // A stop before the head becomes -1, not 0, so that the range counts as empty instead of keeping
  // the first element. With len 5, 1 to -2 gives 1 to 3, while 0 to -10 gives a stop of -1 and
  // nothing.
  if (b < 0) b = std::max<__int128>(b + n, -1);
  else b = std::min(b, n - 1);
  // Past this check 0 <= a <= b < n holds, so both casts keep their values and callers may index
  // with either bound. An empty list ends here, as its stop is always -1.
  if (b < 0 || b < a) return std::nullopt;
  return std::pair{static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
}

// Both bounds of LRANGE/LTRIM, or the error reply.
helpers::Or<std::pair<int64_t, int64_t>> bounds(const CommandContext& ctx) {
  // The caller must have checked the argument count first. Both commands call this before looking
  // up the key, so a bad bound is reported even when the key is absent.
  const auto a = integer_arg(ctx.argv[2]);
  const auto b = integer_arg(ctx.argv[3]);
  if (!a || !b) return helpers::Or<std::pair<int64_t, int64_t>>::error(err(NOT_INTEGER));
  return std::pair{*a, *b};
}

}  // namespace

Reply cmd_lindex(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return arity_error("lindex");
  const auto index = integer_arg(ctx.argv[2]);
  if (!index) return err(NOT_INTEGER);
  const std::string_view key = ctx.argv[1];
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_list(r.map(), key);
  if (f.what != Found::What::List) {
    stats::record_miss();
    return f.what == Found::What::Other ? err(WRONGTYPE) : w::resp_null_bulk();
  }
  types::ReadGuard g(f.list->lock);
  const auto& items = f.list->value.items;
  const auto p = position(*index, items.size());
  // An index outside an existing list answers null like an absent key, but records neither a hit
  // nor a miss.
  if (!p) return w::resp_null_bulk();
  stats::record_hit();
  // The reply is built while both guards are still held, because the view points into the list's
  // own element.
  return w::resp_bulk(items[*p].view());
}

Reply cmd_lset(CommandContext& ctx) {
  if (ctx.argv.size() != 4) return arity_error("lset");
  const auto index = integer_arg(ctx.argv[2]);
  if (!index) return err(NOT_INTEGER);
  const std::string_view key = ctx.argv[1];
  {
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_list(r.map(), key);
    // Unlike LINDEX, a missing key is an error here: LSET never creates a list.
    if (f.what == Found::What::Absent) return err(resp::errors::NO_SUCH_KEY);
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    types::WriteGuard g(f.list->lock);
    auto& items = f.list->value.items;
    const auto p = position(*index, items.size());
    if (!p) return err("ERR index out of range");
    // The slot gets a new element instead of having its bytes rewritten, since element bytes are
    // shared and another handle may still refer to the old ones.
    items[*p] = types::ElemBytes(ctx.argv[3]);
  }
  notify(ctx, CLASS_LIST, "lset", key);
  return w::resp_simple("OK");
}

Reply cmd_lrange(CommandContext& ctx) {
  if (ctx.argv.size() != 4) return arity_error("lrange");
  auto b = bounds(ctx);
  if (!b.ok()) return b.take_error();
  const std::string_view key = ctx.argv[1];
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_list(r.map(), key);
  if (f.what != Found::What::List) {
    stats::record_miss();
    return f.what == Found::What::Other ? err(WRONGTYPE) : Reply("*0\r\n");
  }
  types::ReadGuard g(f.list->lock);
  const auto& items = f.list->value.items;
  const auto range = clamp_range(b.value().first, b.value().second, items.size());
  if (!range) return "*0\r\n";
  const auto first = items.begin() + static_cast<std::ptrdiff_t>(range->first);
  // The range's end is inclusive while iterators need one past it, hence the added 1. It stays
  // within the deque because clamp_range keeps the end below the size.
  const auto last = items.begin() + static_cast<std::ptrdiff_t>(range->second) + 1;
  // One buffer sized for the whole reply: the element bytes plus a bulk header each.
  std::size_t bytes = 16;
  // The elements are walked twice, once to measure and once to write; the read guard held across
  // both passes keeps them unchanged in between.
  for (auto it = first; it != last; ++it) bytes += it->size() + 16;
  Reply out;
  out.reserve(bytes);
  out += '*';
  // Both ends are included, so a range of 1 to 3 announces 3 elements. This number must match what
  // the loop below writes, or the client misreads the reply.
  w::push_decimal(out, range->second - range->first + 1);
  out += "\r\n";
  for (auto it = first; it != last; ++it) w::write_bulk(out, it->view());
  return out;
}

Reply cmd_ltrim(CommandContext& ctx) {
  if (ctx.argv.size() != 4) return arity_error("ltrim");
  auto b = bounds(ctx);
  if (!b.ok()) return b.take_error();
  const std::string_view key = ctx.argv[1];
  bool emptied = false;
  // The removed elements are released after the locks.
  types::ElemDeque removed;
  {
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_list(r.map(), key);
    if (f.what == Found::What::Absent) return w::resp_simple("OK");
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    types::WriteGuard g(f.list->lock);
    auto& items = f.list->value.items;
    const auto range = clamp_range(b.value().first, b.value().second, items.size());
    if (!range) {
      // Nothing is kept, so the whole deque is swapped out in one step, which keeps the time under
      // the lock short. The key itself stays in the map with an empty list.
      removed.swap(items);
      emptied = true;
    } else {
      // The tail is cut first because range->second counts from the current head; cutting the head
      // first would shift it. For [a b c d e] and 1 to 3, this drops e, then the next line drops
      // a, leaving [b c d].
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(range->second) + 1, items.end());
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(range->first));
    }
  }
  // An emptied list raises no "ltrim": the settle step removes it with "del".
  if (!emptied) notify(ctx, CLASS_LIST, "ltrim", key);
  return w::resp_simple("OK");
}

Reply cmd_linsert(CommandContext& ctx) {
  if (ctx.argv.size() != 5) return arity_error("linsert");
  const std::string_view where = ctx.argv[2];
  bool after;
  if (helpers::eq_nocase(where, "AFTER")) after = true;
  else if (helpers::eq_nocase(where, "BEFORE")) after = false;
  else return err(SYNTAX);
  const std::string_view key = ctx.argv[1];
  // An expired key is dealt with before the shard lock is taken, so that the insert is not made
  // into a list that is already dead.
  helpers::lazy_expire_key(ctx.services.store, ctx.db, key);
  int64_t len;
  {
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_list(r.map(), key);
    if (f.what == Found::What::Absent) return w::resp_integer(0);
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    types::WriteGuard g(f.list->lock);
    auto& items = f.list->value.items;
    const std::string_view pivot = ctx.argv[3];
    // Searches from the head and stops at the first equal element, so with repeated pivots only
    // the one nearest the head is used.
    auto it = std::find_if(items.begin(), items.end(), [&](const types::ElemBytes& e) { return e.view() == pivot; });
    // Returns -1 for a missing pivot, which the client can tell from the 0 of a missing key.
    // Neither raises an event or wakes a waiter.
    if (it == items.end()) return w::resp_integer(-1);
    // emplace inserts in front of the given position, so AFTER passes the next one. For [a b c]
    // and pivot b, the new element goes in front of c; after the last element the position is
    // end(), which is also valid.
    items.emplace(after ? it + 1 : it, ctx.argv[4]);
    len = static_cast<int64_t>(items.size());
  }
  signal_waiters(ctx, key);
  notify(ctx, CLASS_LIST, "linsert", key);
  return w::resp_integer(len);
}

Reply cmd_lrem(CommandContext& ctx) {
  if (ctx.argv.size() != 4) return arity_error("lrem");
  // The sign picks the direction and the magnitude the limit: 2 removes the first two matches from
  // the head, -2 the last two, and 0 every match. The lowest 64-bit value cannot be negated
  // directly, so the limit below adds one before negating and one after.
  const auto count = integer_arg(ctx.argv[2]);
  if (!count) return err(NOT_INTEGER);
  const std::string_view key = ctx.argv[1];
  const std::string_view value = ctx.argv[3];
  // How many to remove at most (0: all), with every negative count's magnitude.
  const uint64_t limit = *count < 0 ? static_cast<uint64_t>(-(*count + 1)) + 1 : static_cast<uint64_t>(*count);
  uint64_t removed = 0;
  {
    store::ShardRead r = shard(ctx, key).read();
    const Found f = find_list(r.map(), key);
    if (f.what == Found::What::Absent) return w::resp_integer(0);
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    types::WriteGuard g(f.list->lock);
    auto& items = f.list->value.items;
    auto matches = [&](const types::ElemBytes& e) { return e.view() == value; };
    // One compacting pass in the walk's direction: kept elements slide over
    // the removed ones, then the leftover end is cut.
    auto compact = [&](auto begin, auto end) {
      auto out = begin;
      for (auto it = begin; it != end; ++it) {
        // Once the limit is reached the element is no longer compared, and the rest are only moved
        // along. For [a b a c], value a and count 1, the first a is dropped and b, a, c slide
        // forward.
        if ((limit == 0 || removed < limit) && matches(*it)) {
          ++removed;
          continue;
        }
        // Until something has been removed both positions are the same, and the check avoids
        // moving an element onto itself.
        if (out != it) *out = std::move(*it);
        ++out;
      }
      return out;
    };
    if (*count >= 0) {
      auto keep_end = compact(items.begin(), items.end());
      items.erase(keep_end, items.end());
    } else {
      // Walking backwards packs the kept elements against the tail, so the leftover slots are at
      // the head. base() turns the reverse position into the first kept element: [a b a c] with
      // value a and count -1 becomes [a b c] after one slot is cut from the front.
      auto keep_end = compact(items.rbegin(), items.rend());
      items.erase(items.begin(), keep_end.base());
    }
  }
  if (removed > 0) notify(ctx, CLASS_LIST, "lrem", key);
  return w::resp_integer(static_cast<int64_t>(removed));
}

Reply cmd_lpos(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return arity_error("lpos");
  int64_t rank = 1;
  std::optional<uint64_t> count;
  uint64_t maxlen = 0;
  const std::size_t argc = ctx.argv.size();
  // A recognised option steps over its value too. Options may come in either order, and when one
  // is repeated the last value wins.
  for (std::size_t i = 3; i < argc;) {
    // A word that is not UTF-8 reads as empty, and unknown words are skipped.
    const std::string_view word = base::utf8::valid(ctx.argv[i]) ? ctx.argv[i] : std::string_view();
    if (helpers::eq_nocase(word, "RANK")) {
      const std::optional<int64_t> v = i + 1 < argc ? integer_arg(ctx.argv[i + 1]) : std::nullopt;
      if (!v || *v == 0) return err(RANK_ZERO);
      // The lowest 64-bit value has no positive counterpart, so it is refused as a rank.
      if (*v == INT64_MIN) return err("ERR value is out of range");
      rank = *v;
      i += 2;
    } else if (helpers::eq_nocase(word, "COUNT") || helpers::eq_nocase(word, "MAXLEN")) {
      std::optional<uint64_t> v;
      if (i + 1 < argc && base::utf8::valid(ctx.argv[i + 1])) v = helpers::parse_u64(ctx.argv[i + 1]);
      if (!v) return err(NOT_INTEGER);
      // The word is known to be COUNT or MAXLEN by now, so its length alone tells them apart.
      if (word.size() == 5) count = *v;
      else maxlen = *v;
      i += 2;
    } else {
      ++i;
    }
  }
  const std::string_view key = ctx.argv[1];
  const std::string_view element = ctx.argv[2];
  store::ShardRead r = shard(ctx, key).read();
  const Found f = find_list(r.map(), key);
  if (f.what != Found::What::List) {
    stats::record_miss();
    if (f.what == Found::What::Other) return err(WRONGTYPE);
    // With COUNT the client expects an array, so nothing found is an empty array; without it the
    // answer is null.
    return count ? Reply("*0\r\n") : w::resp_null_bulk();
  }
  // Counts finding the list, not the element: a search that matches nothing is still a hit.
  stats::record_hit();
  types::ReadGuard g(f.list->lock);
  const auto& items = f.list->value.items;
  const std::size_t len = items.size();
  // Without COUNT the search stops at one match; COUNT 0 asks for all of them.
  const uint64_t limit = !count ? 1 : (*count == 0 ? UINT64_MAX : *count);
  // MAXLEN bounds the elements looked at, not the matches; 0 or a value beyond the list means the
  // whole list.
  const std::size_t scan = (maxlen == 0 || maxlen > len) ? len : static_cast<std::size_t>(maxlen);
  // Matches to pass over before the first one reported: rank 1 gives 0, rank 3 gives 2, rank -1
  // gives 0 and rank -2 gives 1.
  uint64_t skip = rank > 0 ? static_cast<uint64_t>(rank) - 1 : static_cast<uint64_t>(-(rank + 1));
  std::vector<int64_t> found;
  for (std::size_t k = 0; k < scan && found.size() < limit; ++k) {
    // A negative rank walks from the tail, yet p still counts from the head. For [a b a c a],
    // element a, RANK -2 and COUNT 0, position 4 is skipped and the reply is 2, then 0. As k stays
    // below len, the subtraction cannot wrap.
    const std::size_t p = rank > 0 ? k : len - 1 - k;
    if (items[p].view() != element) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    found.push_back(static_cast<int64_t>(p));
  }
  if (!count) return found.empty() ? w::resp_null_bulk() : w::resp_integer(found[0]);
  Reply out = "*";
  w::push_decimal(out, found.size());
  out += "\r\n";
  for (int64_t p : found) w::write_integer(out, p);
  return out;
}

}  // namespace velmor::commands::lists::detail
