// Array writes and deletes: ARSET, ARMSET, ARINSERT, ARRING, ARNEXT, ARSEEK,
// ARDEL and ARDELRANGE.
#include <algorithm>
#include <string>

#include "commands/arrays/arrays_internal.h"

namespace velmor::commands::arrays::detail {

namespace {

namespace w = resp::write;

// The common ending of the write commands. The caller builds `done` before the outcome is looked
// at, and it is dropped unless the course is Done. A missing key answers 0, which reads as nothing
// removed or no cursor moved.
Reply course_reply(Course c, Reply done) {
  switch (c) {
    case Course::WrongType: return err(WRONGTYPE);
    case Course::Missing: return w::resp_integer(0);
    case Course::Done: break;
  }
  return done;
}

// ARRING's resize: keeps up to `k` values walking down from `start`, wrapping
// from position 0 to the highest, stopping at the first empty position, and
// rebuilds the array with them at 0.. oldest first, the cursor after them.
void rebuild_ring(ArrayInner& a, uint64_t start, uint64_t k) {
  // The array must hold at least one element here; ARRING checks that before it calls.
  const uint64_t highest = a.elements.last_position();
  std::vector<std::string> kept;  // newest first
  uint64_t p = start;
  // The bound k is what ends the walk when no position is empty, since the wrap would otherwise go
  // round forever.
  while (kept.size() < k) {
    const std::optional<std::string_view> v = a.elements.find(p);
    if (!v) break;
    // Owned copies, because the views point into the array that is replaced at the end.
    kept.emplace_back(*v);
    p = p == 0 ? highest : p - 1;
  }
  ArrayInner fresh;
  uint64_t pos = 0;
  // With length 4, cursor 2 and k 3 the walk from 1 keeps the values of 1, 0 and 3. Written back
  // in reverse, they land as 3, 0, 1 at positions 0 to 2, and the cursor is 3.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) fresh.set(pos++, *it);
  fresh.next_insert_index = kept.size();
  a = std::move(fresh);
}

}  // namespace

// Stores the values at consecutive positions from the index on. The reply counts the calls of set
// that returned true, not the values given.
Reply cmd_arset(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 4) return wrong_args("arset");
  auto index = parse_index_up_to(argv[2], MAX_POS);
  if (!index.ok()) return index.take_error();
  const uint64_t first = index.value();
  const uint64_t n = argv.size() - 3;
  // Written as a subtraction so that it cannot wrap: first is at most MAX_POS and n at least 1. At
  // first = MAX_POS one value passes (0 > 0 is false) and two are refused (1 > 0).
  if (n - 1 > MAX_POS - first) return err("ERR array index overflow");
  // The values are copied into the array under its lock, straight from the
  // request.
  const Argv values = argv.subspan(3);
  int64_t added = 0;
  const Course c = write_array(ctx, argv[1], true, [&](ArrayInner& a) {
    // Runs before the first set, with the inclusive range about to be filled; a single value skips
    // it.
    if (n > 1) a.promote_for_range(first, first + (n - 1));
    uint64_t p = first;
    for (std::string_view v : values) added += a.set(p++, v) ? 1 : 0;
  });
  return course_reply(c, w::resp_integer(added));
}

// The argument count must be even: name, key, then pairs. All indexes are parsed before the lock,
// so a bad one leaves the array as it was.
Reply cmd_armset(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 4 || argv.size() % 2 != 0) return wrong_args("armset");
  std::vector<std::pair<uint64_t, std::string_view>> pairs;
  pairs.reserve((argv.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < argv.size(); i += 2) {
    auto index = parse_index_up_to(argv[i], MAX_POS);
    if (!index.ok()) return index.take_error();
    pairs.emplace_back(index.value(), argv[i + 1]);
  }
  int64_t added = 0;
  const Course c = write_array(ctx, argv[1], true, [&](ArrayInner& a) {
    // Pairs are applied in argument order, so for a repeated position the last value stays.
    for (const auto& [p, v] : pairs) added += a.set(p, v) ? 1 : 0;
  });
  return course_reply(c, w::resp_integer(added));
}

// Appends at the insert cursor and replies with the position of the last value, not with a count.
Reply cmd_arinsert(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return wrong_args("arinsert");
  const Argv values = argv.subspan(2);
  const uint64_t n = values.size();
  bool overflow = false;
  uint64_t last = 0;
  const Course c = write_array(ctx, argv[1], true, [&](ArrayInner& a) {
    const uint64_t cur = a.next_insert_index;
    // The cursor is known only under the lock, so the overflow is found here and the flag carries
    // it out. The check covers all values before the first is stored: either all go in or none
    // does.
    if (cur == EXHAUSTED || n - 1 > MAX_POS - cur) {
      overflow = true;
      return;
    }
    if (n >= 2) a.promote_for_range(cur, cur + (n - 1));
    uint64_t p = cur;
    for (std::string_view v : values) {
      a.set(p, v);
      // The cursor follows each value, so after the loop it stands one past the last position
      // written.
      a.next_insert_index = p + 1;
      last = p++;
    }
  });
  if (c == Course::Done && overflow) return err("ERR insert index overflow");
  return course_reply(c, resp_unsigned(ctx.protocol, last));
}

// Treats the array as a ring of the given size: first rearranges what is stored if the size calls
// for it, then writes each value at the cursor modulo the size. Replies with the last position
// written.
Reply cmd_arring(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 4) return wrong_args("arring");
  auto count = parse_count(argv[2]);
  if (!count.ok()) return count.take_error();
  if (count.value() <= 0) return err("ERR ring size must be a positive integer");
  const uint64_t size = static_cast<uint64_t>(count.value());
  const Argv values = argv.subspan(3);
  uint64_t last = 0;
  const Course c = write_array(ctx, argv[1], true, [&](ArrayInner& a) {
    if (!a.elements.empty()) {
      const uint64_t len = length_of(a);
      const uint64_t cur = a.next_insert_index;
      if (size < len) {
        // Shrinking keeps the newest values, so the walk starts just below the cursor. A cursor of
        // 0 starts at the last position, and one past the end is folded back: cursor 10 with
        // length 4 starts at 9 % 4 = 1.
        rebuild_ring(a, cur == 0 ? len - 1 : (cur - 1) % len, size);
      } else if (size > len && cur != 0 && cur < len) {
        // Growing needs a rebuild only when the cursor is inside the array, where new values would
        // overwrite old ones instead of using the added room. With length 3, cursor 1 and size 5,
        // the values of 1, 2, 0 move to 0, 1, 2 and the next one goes to 3.
        rebuild_ring(a, cur - 1, len);
      }
    }
    for (std::string_view v : values) {
      // The stored cursor may equal the size, and the modulo turns that into 0: with size 3, a
      // cursor of 3 overwrites position 0.
      const uint64_t p = a.next_insert_index % size;
      a.set(p, v);
      a.next_insert_index = p + 1;
      last = p;
    }
  });
  return course_reply(c, w::resp_integer(static_cast<int64_t>(last)));
}

// Keeps three cases apart: a missing key answers 0, an exhausted cursor null, and otherwise the
// reply is the next position.
Reply cmd_arnext(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 2) return wrong_args("arnext");
  uint64_t cur = 0;
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) { cur = a.next_insert_index; });
  if (c == Course::WrongType) return err(WRONGTYPE);
  if (c == Course::Missing) return w::resp_integer(0);
  if (cur == EXHAUSTED) return w::resp_null_bulk();
  return resp_unsigned(ctx.protocol, cur);
}

// Unlike the other commands it accepts EXHAUSTED as an index; ARINSERT then refuses until the
// cursor is moved again. Replies 1, or 0 for a missing key.
Reply cmd_arseek(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 3) return wrong_args("arseek");
  auto index = parse_index_up_to(argv[2], EXHAUSTED);
  if (!index.ok()) return index.take_error();
  const Course c =
      write_array(ctx, argv[1], false, [&](ArrayInner& a) { a.next_insert_index = index.value(); });
  return course_reply(c, w::resp_integer(1));
}

Reply cmd_ardel(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return wrong_args("ardel");
  auto parsed = parse_positions(argv);
  if (!parsed.ok()) return parsed.take_error();
  std::vector<uint64_t> positions = std::move(parsed.value());
  int64_t removed = 0;
  const Course c = write_array(ctx, argv[1], false, [&](ArrayInner& a) {
    for (uint64_t p : positions) {
      // A position that is empty, or was given twice and is already gone, is skipped, so neither
      // the reply nor the slice's figures count it again.
      if (!a.elements.erase(p)) continue;
      a.shape_removed(a.slice_of(p), 1);
      ++removed;
    }
  });
  return course_reply(c, w::resp_integer(removed));
}

// Ranges include both ends, which may come in either order. They are removed one after another, so
// an element in two overlapping ranges is counted once.
Reply cmd_ardelrange(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 4 || argv.size() % 2 != 0) return wrong_args("ardelrange");
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve((argv.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < argv.size(); i += 2) {
    auto a = parse_index_up_to(argv[i], MAX_POS);
    if (!a.ok()) return a.take_error();
    auto b = parse_index_up_to(argv[i + 1], MAX_POS);
    if (!b.ok()) return b.take_error();
    ranges.emplace_back(std::min(a.value(), b.value()), std::max(a.value(), b.value()));
  }
  int64_t removed = 0;
  const Course c = write_array(ctx, argv[1], false, [&](ArrayInner& a) {
    for (auto [lo, hi] : ranges) {
      auto first = a.elements.lower_bound(lo);
      auto last = a.elements.upper_bound(hi);
      if (first == last) continue;
      // Removals per slice, counted a run at a time: the walk is ascending.
      std::vector<std::pair<uint64_t, uint32_t>> per_slice;
      int64_t n = 0;
      // The counting has to come before erase_range, since afterwards the positions are no longer
      // there to tell their slices.
      for (auto it = first; it != last; ++it) {
        const uint64_t slice = a.slice_of(it.position());
        // Elements in slices 0, 0 and 2 give the pairs (0, 2) and (2, 1), so each slice is
        // adjusted once per range.
        if (per_slice.empty() || per_slice.back().first != slice) per_slice.emplace_back(slice, 0);
        ++per_slice.back().second;
        ++n;
      }
      a.elements.erase_range(lo, hi);
      for (auto [slice, k] : per_slice) a.shape_removed(slice, k);
      removed += n;
    }
  });
  return course_reply(c, w::resp_integer(removed));
}

}  // namespace velmor::commands::arrays::detail
