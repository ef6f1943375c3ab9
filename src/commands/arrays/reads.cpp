// Array reads: ARGET, ARMGET, ARGETRANGE, ARCOUNT, ARLEN, ARLASTITEMS, ARSCAN
// and ARINFO.
#include <algorithm>

#include "commands/arrays/arrays_internal.h"

namespace velmor::commands::arrays::detail {

namespace {

namespace w = resp::write;

// ARGETRANGE answers for absent positions too, so its span is bounded.
constexpr uint64_t MAX_RANGE_ITEMS = 1000000;

}  // namespace

// The reply stays empty both for a missing key and for a position that holds nothing, so one test
// after the locks answers null for both. A stored empty string still writes its bulk header, so it
// is not taken for an absent one.
Reply cmd_arget(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 3) return wrong_args("arget");
  auto index = parse_index_up_to(argv[2], MAX_POS);
  if (!index.ok()) return index.take_error();
  // The element is encoded under the locks: its bytes live in the array.
  Reply out;
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) {
    if (auto item = a.elements.find(index.value())) w::write_bulk(out, *item);
  });
  if (c == Course::WrongType) return err(WRONGTYPE);
  // A whole null: the pipeline gives a RESP3 client its own.
  if (out.empty()) return w::resp_null_bulk();
  return out;
}

// Answers one item per position asked for, so a position given twice is answered twice. All
// positions are parsed before the locks, and a bad one ends the command before the array is read.
Reply cmd_armget(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return wrong_args("armget");
  auto parsed = parse_positions(argv);
  if (!parsed.ok()) return parsed.take_error();
  std::vector<uint64_t> positions = std::move(parsed.value());
  const std::string_view nil = nil_element(ctx.protocol);
  Reply out;
  // The header promises one item per argument, so the callback and the missing-key path below must
  // each append exactly that many.
  write_header(out, '*', positions.size());
  // Items are encoded under the locks, in argument order.
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) {
    for (uint64_t p : positions) {
      if (auto item = a.elements.find(p)) w::write_bulk(out, *item);
      else out += nil;
    }
  });
  if (c == Course::WrongType) return err(WRONGTYPE);
  // The callback does not run for a missing key, so its nils are added here.
  if (c == Course::Missing) {
    for (std::size_t i = 0; i < positions.size(); ++i) out += nil;
  }
  return out;
}

// Replies with one item for each position between the two ends, both included. The ends may come
// in either order and the reply follows it: 5 then 2 answers positions 5, 4, 3, 2.
Reply cmd_argetrange(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 4) return wrong_args("argetrange");
  auto start = parse_index_up_to(argv[2], MAX_POS);
  if (!start.ok()) return start.take_error();
  auto end = parse_index_up_to(argv[3], MAX_POS);
  if (!end.ok()) return end.take_error();
  const uint64_t lo = std::min(start.value(), end.value());
  const uint64_t hi = std::max(start.value(), end.value());
  // The test is on the difference, before 1 is added: 999999 passes and gives a span of 1000000,
  // the largest allowed.
  if (hi - lo >= MAX_RANGE_ITEMS) return err("ERR range exceeds maximum of 1000000 items");
  const uint64_t span = hi - lo + 1;
  const bool reverse = end.value() < start.value();
  const std::string_view nil = nil_element(ctx.protocol);
  Reply out;
  write_header(out, '*', span);
  // Items are encoded under the locks, in reply order, with a nil for each
  // position the walk skips.
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) {
    SpanWalk walk = existing_in_span(a.elements, lo, hi, reverse);
    uint64_t written = 0;
    while (auto e = walk.next()) {
      // The item's place in the reply, counted from 0. Walking down from hi 5 to lo 2, an element
      // at 4 has place 1, so one nil for position 5 goes out before it.
      const uint64_t at = reverse ? hi - e->first : e->first - lo;
      for (; written < at; ++written) out += nil;
      w::write_bulk(out, e->second);
      ++written;
    }
    // Fills the places after the last element found, or the whole reply when the span holds none;
    // without it the reply would be shorter than its header says.
    for (; written < span; ++written) out += nil;
  });
  if (c == Course::WrongType) return err(WRONGTYPE);
  if (c == Course::Missing) {
    out.reserve(out.size() + span * nil.size());
    for (uint64_t i = 0; i < span; ++i) out += nil;
  }
  return out;
}

// A missing key leaves n at 0 and is answered like an empty array.
Reply cmd_arcount(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 2) return wrong_args("arcount");
  uint64_t n = 0;
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) { n = a.elements.size(); });
  if (c == Course::WrongType) return err(WRONGTYPE);
  return w::resp_integer(static_cast<int64_t>(n));
}

// The length comes from length_of, not from the number of elements that ARCOUNT gives. A missing
// key answers 0.
Reply cmd_arlen(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 2) return wrong_args("arlen");
  uint64_t len = 0;
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) { len = length_of(a); });
  if (c == Course::WrongType) return err(WRONGTYPE);
  return resp_unsigned(ctx.protocol, len);
}

// Walks down from the insert cursor over as many positions as asked for, capped by the number of
// elements. Empty positions use up that number too: with elements at 0, 1 and 5, the cursor at 6
// and a count of 3, it visits 5, 4 and 3 and replies nil, nil, value, or value, nil, nil with REV.
Reply cmd_arlastitems(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 3 && argv.size() != 4) return wrong_args("arlastitems");
  auto count = parse_count(argv[2]);
  if (!count.ok()) return count.take_error();
  const bool rev = argv.size() == 4;
  if (rev && !is_word(argv[3], "REV")) return err(SYNTAX);
  // A negative count is no error; it asks for nothing and gets an empty array.
  const uint64_t wanted = count.value() < 0 ? 0 : static_cast<uint64_t>(count.value());
  // Newest first; nothing for a position below the cursor that holds nothing.
  // The views are encoded before the locks go.
  std::vector<std::optional<std::string_view>> items;
  Reply out;
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) {
    const uint64_t n = std::min<uint64_t>(wanted, a.elements.size());
    // Leaves the reply empty, which becomes an empty array after the locks, as for a missing key.
    if (n == 0) return;
    items.reserve(n);
    const uint64_t len = length_of(a);
    // A cursor at 0 has nothing below it, so the walk starts from the length and its first step
    // lands on the last position.
    uint64_t p = a.next_insert_index == 0 ? len : a.next_insert_index;
    for (uint64_t i = 0; i < n; ++i) {
      p -= 1;  // modulo 2^64: an exhausted cursor starts at the last position
      items.emplace_back(a.elements.find(p));
      // Wraps the walk: the next step down from len is the last position. With length 4, cursor 2
      // and four elements it visits 1, 0, 3, 2.
      if (p == 0) p = len;
    }
    // The walk gathered the newest first; the default reply is oldest first.
    if (!rev) std::reverse(items.begin(), items.end());
    write_header(out, '*', items.size());
    for (const auto& item : items) {
      if (item) w::write_bulk(out, *item);
      else out += nil_element(ctx.protocol);
    }
  });
  if (c == Course::WrongType) return err(WRONGTYPE);
  if (out.empty()) write_header(out, '*', 0);
  return out;
}

// Replies with position and value pairs for the present elements only, so the span needs no cap as
// in ARGETRANGE. A start above the end walks downwards, and LIMIT then keeps the highest
// positions.
Reply cmd_arscan(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 4 && argv.size() != 6) return wrong_args("arscan");
  auto start = parse_index_up_to(argv[2], MAX_POS);
  if (!start.ok()) return start.take_error();
  auto end = parse_index_up_to(argv[3], MAX_POS);
  if (!end.ok()) return end.take_error();
  // Without LIMIT the bound is the largest 64-bit number, so the loop below needs no separate case
  // for it.
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (argv.size() == 6) {
    if (!is_word(argv[4], "LIMIT")) return err(SYNTAX);
    auto count = parse_count(argv[5]);
    if (!count.ok()) return count.take_error();
    if (count.value() < 1) return err("ERR LIMIT must be a positive integer");
    limit = static_cast<uint64_t>(count.value());
  }
  const uint64_t lo = std::min(start.value(), end.value());
  const uint64_t hi = std::max(start.value(), end.value());
  Reply body;
  uint64_t n = 0;
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) {
    SpanWalk walk = existing_in_span(a.elements, lo, hi, start.value() > end.value());
    // The limit is tested before the walk is advanced, so no element is looked up beyond the last
    // one replied.
    while (n < limit) {
      auto e = walk.next();
      if (!e) break;
      // Each element is a nested array of two and counts once, both in n and against LIMIT.
      body += "*2\r\n";
      write_unsigned(body, ctx.protocol, e->first);
      w::write_bulk(body, e->second);
      ++n;
    }
  });
  if (c == Course::WrongType) return err(WRONGTYPE);
  Reply out;
  // The number of elements is known only after the walk, so the header is written last, in front
  // of the body. It takes at most 23 bytes: the star, 20 digits and the line end.
  out.reserve(body.size() + 24);
  write_header(out, '*', n);
  out += body;
  return out;
}

// Copies plain numbers out under the locks and builds the reply afterwards. FULL adds a
// visit-derived breakdown of the slices to the basic figures.
Reply cmd_arinfo(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 2 && argv.size() != 3) return wrong_args("arinfo");
  const bool full = argv.size() == 3;
  if (full && !is_word(argv[2], "FULL")) return err(SYNTAX);
  struct Figures {
    uint64_t count = 0, len = 0, next = 0, slices = 0, slice_size = 0;
    uint64_t dense = 0, dense_len = 0, dense_count = 0, sparse = 0, sparse_cap = 0;
  } f;
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) {
    f.count = a.elements.size();
    f.len = length_of(a);
    // An exhausted cursor is shown as 0, the same as a cursor at the start; ARNEXT tells the two
    // apart by answering null.
    f.next = a.next_insert_index == EXHAUSTED ? 0 : a.next_insert_index;
    f.slices = a.directory.size();
    f.slice_size = a.slice_size;
    for (const auto& [i, s] : a.directory) {
      if (s.is_dense()) {
        ++f.dense;
        f.dense_len += s.len;
        f.dense_count += s.count;
      } else {
        ++f.sparse;
        // For a sparse slice it is the start field that is summed, so avg-sparse-size is the mean
        // of that field and not of the element counts.
        f.sparse_cap += s.start;
      }
    }
  });
  if (c == Course::WrongType) return err(WRONGTYPE);
  if (c == Course::Missing) return ctx.protocol >= 3 ? Reply("%0\r\n") : Reply("*0\r\n");
  // A slice size of 0 is used as 1, as in every division by it.
  const uint64_t per = f.slice_size == 0 ? 1 : f.slice_size;
  // Division rounded up, without a sum that could overflow: 5 slices at 4 per group give 1 + 1 =
  // 2. The super-dir-entries field below reports one less, 1 here, and 0 when there are no slices.
  const uint64_t q = f.slices / per + (f.slices % per != 0 ? 1 : 0);
  std::vector<Reply> items;
  // Pushes name and value together, because the map reply is built from a flat list in which they
  // alternate.
  auto field = [&](std::string_view name, Reply value) {
    items.push_back(w::resp_bulk(name));
    items.push_back(std::move(value));
  };
  field("count", w::resp_integer(static_cast<int64_t>(f.count)));
  field("len", resp_unsigned(ctx.protocol, f.len));
  field("next-insert-index", resp_unsigned(ctx.protocol, f.next));
  field("slices", w::resp_integer(static_cast<int64_t>(f.slices)));
  field("directory-size", w::resp_integer(static_cast<int64_t>(f.slices)));
  field("super-dir-entries", w::resp_integer(static_cast<int64_t>(q == 0 ? 0 : q - 1)));
  field("slice-size", w::resp_integer(static_cast<int64_t>(f.slice_size)));
  if (full) {
    // A zero divisor gives 0.0, so an array without dense or without sparse slices reports 0 for
    // their averages.
    auto ratio = [](uint64_t a, uint64_t b) { return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b); };
    field("dense-slices", w::resp_integer(static_cast<int64_t>(f.dense)));
    field("sparse-slices", w::resp_integer(static_cast<int64_t>(f.sparse)));
    field("avg-dense-size", w::resp_double_bulk(ratio(f.dense_len, f.dense)));
    // Total count over total length, so longer slices weigh more: slices filled 1 of 1 and 1 of 9
    // give 2 / 10 = 0.2, not the mean of their two ratios.
    field("avg-dense-fill", w::resp_double_bulk(ratio(f.dense_count, f.dense_len)));
    field("avg-sparse-size", w::resp_double_bulk(ratio(f.sparse_cap, f.sparse)));
  }
  return w::resp_map_for(ctx.protocol, std::move(items));
}

}  // namespace velmor::commands::arrays::detail
