// The element commands: VREM, VCARD, VDIM, VEMB, VINFO, VISMEMBER, VGETATTR,
// VSETATTR, VRANDMEMBER and VRANGE.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "commands/vset/vset_internal.h"
#include "types/member_set.h"

namespace velmor::commands::vset::detail {

namespace w = resp::write;

namespace {

// The reply of a lookup that found no set.
Reply absent_or_wrong(Found f, std::string_view absent) { return f == Found::WrongType ? wrongtype() : Reply(absent); }

}  // namespace

// Names are erased one at a time, so the count covers just the erasures that succeeded. A missing
// key is not an error: only WrongType is singled out below, and the count still at 0 becomes the
// reply.
Reply vrem(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  int64_t removed = 0;
  const Found f = write_set(ctx, argv[1], [&](VectorSetInner& s) {
    for (std::size_t i = 2; i < argv.size(); ++i) removed += s.erase(argv[i]) ? 1 : 0;
  });
  if (f == Found::WrongType) return wrongtype();
  return w::resp_integer(removed);
}

// A missing key counts as an empty set and answers 0, unlike VDIM, which answers null for it.
Reply vcard(CommandContext& ctx) {
  int64_t n = 0;
  const Found f = read_set(ctx, ctx.argv[1], [&](const VectorSetInner& s) { n = static_cast<int64_t>(s.size()); });
  if (f == Found::WrongType) return wrongtype();
  return w::resp_integer(n);
}

Reply vdim(CommandContext& ctx) {
  int64_t dim = 0;
  const Found f = read_set(ctx, ctx.argv[1], [&](const VectorSetInner& s) { dim = static_cast<int64_t>(s.dimension()); });
  if (f != Found::Set) return absent_or_wrong(f, NULL_BULK);
  return w::resp_integer(dim);
}

Reply vemb(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  bool raw = false;
  // Options are checked before the key is looked up, so a bad one is refused even when the key is
  // missing. Repeating RAW changes nothing.
  for (std::size_t i = 3; i < argv.size(); ++i) {
    if (!base::ascii_iequal(argv[i], "RAW")) return err("ERR invalid option");
    raw = true;
  }
  Reply out;
  const Found f = read_set(ctx, argv[1], [&](const VectorSetInner& s) {
    const std::optional<VectorSetInner::Row> row = s.find(argv[2]);
    if (!row) {
      out = NULL_BULK;
      return;
    }
    // The span points into the set's own storage, so the reply is built inside the callback rather
    // than after it.
    const std::span<const float> v = s.vector(*row);
    if (raw) {
      std::string blob(4 * v.size(), '\0');
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The shifts fix the byte order as little-endian whatever the host: 1.0f has the bits
        // 0x3F800000 and goes out as 00 00 80 3F. decode_fp32_into reads the same order, so a RAW
        // blob can be passed back as FP32.
        const uint32_t bits = std::bit_cast<uint32_t>(v[i]);
        for (std::size_t b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
      }
      w::write_bulk(out, blob);
      return;
    }
    write_array_header(out, v.size());
    for (float x : v) w::write_bulk(out, format_f32(x));
  });
  if (f != Found::Set) return absent_or_wrong(f, NULL_BULK);
  return out;
}

Reply vinfo(CommandContext& ctx) {
  int64_t dim = 0, count = 0;
  const Found f = read_set(ctx, ctx.argv[1], [&](const VectorSetInner& s) {
    dim = static_cast<int64_t>(s.dimension());
    count = static_cast<int64_t>(s.size());
  });
  if (f != Found::Set) return absent_or_wrong(f, NULL_BULK);
  Reply out;
  // Ten entries are five name and value pairs; the header must change with the fields written
  // below, or the client misreads the reply.
  write_array_header(out, 10);
  w::write_bulk(out, "vector-dim");
  w::write_integer(out, dim);
  w::write_bulk(out, "vector-count");
  w::write_integer(out, count);
  w::write_bulk(out, "quant-type");
  w::write_bulk(out, "f32");
  w::write_bulk(out, "index-type");
  w::write_bulk(out, "FLAT");
  w::write_bulk(out, "max-level");
  w::write_integer(out, 0);
  return out;
}

// A missing key and a missing element both answer 0.
Reply vismember(CommandContext& ctx) {
  bool present = false;
  const Found f = read_set(ctx, ctx.argv[1],
                           [&](const VectorSetInner& s) { present = s.contains(ctx.argv[2]); });
  if (f == Found::WrongType) return wrongtype();
  return w::resp_integer(present ? 1 : 0);
}

Reply vgetattr(CommandContext& ctx) {
  Reply out;
  const Found f = read_set(ctx, ctx.argv[1], [&](const VectorSetInner& s) {
    const std::optional<VectorSetInner::Row> row = s.find(ctx.argv[2]);
    // An unknown element and an element without attributes get the same null reply.
    if (!row || !s.attributes(*row)) {
      out = NULL_BULK;
      return;
    }
    w::write_bulk(out, *s.attributes(*row));
  });
  if (f != Found::Set) return absent_or_wrong(f, NULL_BULK);
  return out;
}

Reply vsetattr(CommandContext& ctx) {
  const std::string_view text = ctx.argv[3];
  if (!base::is_valid_utf8(text)) return err("ERR attrs must be valid UTF-8");
  bool present = false;
  const Found f = write_set(ctx, ctx.argv[1], [&](VectorSetInner& s) {
    const std::optional<VectorSetInner::Row> row = s.find(ctx.argv[2]);
    if (!row) return;
    present = true;
    // Empty text clears the attributes instead of storing an empty string, so VGETATTR then
    // answers null. The reply is still 1, since it reports that the element exists.
    if (text.empty()) s.attributes(*row).reset();
    else s.attributes(*row) = text;
  });
  if (f == Found::WrongType) return wrongtype();
  return w::resp_integer(present ? 1 : 0);
}

namespace {

// The largest number of names a negative VRANDMEMBER count may ask for: the
// reply is built in memory, so an unbounded count could exhaust it.
constexpr int64_t MAX_REPEATED = 10'000'000;

// Exact length of one bulk string on the wire: "$", the digits of n, CRLF, the n bytes, CRLF. For
// n = 12 that is 1 + 2 + 2 + 12 + 2 = 19.
std::size_t bulk_size(std::size_t n) {
  std::size_t digits = 1;
  for (std::size_t x = n; x >= 10; x /= 10) ++digits;
  return 1 + digits + 2 + n + 2;
}

}  // namespace

Reply vrandmember(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  std::optional<int64_t> count;
  if (argv.size() == 3) {
    count = base::is_valid_utf8(argv[2]) ? base::read_signed(argv[2]) : std::nullopt;
    if (!count) return err("ERR COUNT value is not an integer");
    // Only negative counts need a limit, as a positive one is capped by the set's size. The bound
    // also keeps the negation further down from overflowing.
    if (*count == std::numeric_limits<int64_t>::min() || *count < -MAX_REPEATED)
      return err("ERR COUNT value is out of range");
  }
  Reply out;
  const Found f = read_set(ctx, argv[1], [&](const VectorSetInner& s) {
    // These are views of names held by the set, valid only inside this callback.
    std::vector<std::string_view> names;
    names.reserve(s.size());
    for (VectorSetInner::Row r = 0; r < s.size(); ++r) names.push_back(s.name(r));
    const std::size_t n = names.size();
    types::member_set::Rng& rng = types::member_set::thread_rng();
    if (!count) {
      if (n == 0) out = NULL_BULK;
      else w::write_bulk(out, names[rng() % n]);
      return;
    }
    // An empty set must leave here, because the draws below take a remainder by n.
    if (n == 0 || *count == 0) {
      out = EMPTY_ARRAY;
      return;
    }
    if (*count > 0) {
      // A partial shuffle: the first min(count, n) positions, distinct.
      const std::size_t take = std::min<uint64_t>(static_cast<uint64_t>(*count), n);
      write_array_header(out, take);
      for (std::size_t i = 0; i < take; ++i) {
        // Drawing from i upwards leaves the positions already sent untouched. With n = 5 and take
        // = 2, j comes from 0..4 and then from 1..4, so no name repeats.
        const std::size_t j = i + rng() % (n - i);
        std::swap(names[i], names[j]);
        w::write_bulk(out, names[i]);
      }
      return;
    }
    // Repeats allowed. The draws are made twice from the same generator
    // state, first to size the reply exactly, so a large one is allocated once.
    const uint64_t draws = static_cast<uint64_t>(-*count);
    // This has to be a copy: sizing advances it and leaves rng where it was, so the second loop
    // draws the same names that were measured.
    types::member_set::Rng sizing = rng;
    std::size_t total = 0;
    for (uint64_t k = 0; k < draws; ++k) total += bulk_size(names[sizing() % n].size());
    // The extra 24 bytes cover the array header: "*", at most 20 digits and CRLF make 23.
    out.reserve(total + 24);
    write_array_header(out, draws);
    for (uint64_t k = 0; k < draws; ++k) w::write_bulk(out, names[rng() % n]);
  });
  if (f == Found::WrongType) return wrongtype();
  // A missing key answers in the shape the caller asked for: an array when a count was given, else
  // a single null.
  if (f == Found::Missing) return Reply(count ? EMPTY_ARRAY : NULL_BULK);
  return out;
}

namespace {

struct Bound {
  bool unbounded = false;
  bool exclusive = false;
  std::string_view name;
};

// "(b" leaves b out, while "[b" and plain "b" include it. An element whose name is "-" or starts
// with "(" is reached through the bracket, as in "[-".
Bound bound_of(std::string_view arg) {
  if (arg == "-" || arg == "+") return Bound{true, false, {}};
  if (!arg.empty() && arg[0] == '(') return Bound{false, true, arg.substr(1)};
  if (!arg.empty() && arg[0] == '[') return Bound{false, false, arg.substr(1)};
  return Bound{false, false, arg};
}

}  // namespace

Reply vrange(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  std::optional<uint64_t> limit;
  // Without a readable number here the limit stays unset and the whole range is returned; a limit
  // of 0 gives an empty array.
  if (argv.size() >= 5 && base::is_valid_utf8(argv[4])) limit = base::read_unsigned(argv[4], UINT64_MAX);
  const Bound start = bound_of(argv[2]), end = bound_of(argv[3]);
  Reply out;
  const Found f = read_set(ctx, argv[1], [&](const VectorSetInner& s) {
    std::vector<std::string_view> names;
    names.reserve(s.size());
    for (VectorSetInner::Row r = 0; r < s.size(); ++r) {
      const std::string_view n = s.name(r);
      // Names compare byte by byte. With start "(b", a and b are skipped and c is kept; with "[b",
      // only a is skipped.
      if (!start.unbounded && (start.exclusive ? n <= start.name : n < start.name)) continue;
      if (!end.unbounded && (end.exclusive ? n >= end.name : n > end.name)) continue;
      names.push_back(n);
    }
    // Rows are not visited in name order, so the limit can be applied only after sorting; cutting
    // earlier would return arbitrary names instead of the first ones.
    std::sort(names.begin(), names.end());
    const std::size_t take = limit ? std::min<uint64_t>(*limit, names.size()) : names.size();
    write_array_header(out, take);
    for (std::size_t i = 0; i < take; ++i) w::write_bulk(out, names[i]);
  });
  if (f == Found::WrongType) return wrongtype();
  if (f == Found::Missing) return Reply(EMPTY_ARRAY);
  return out;
}

}  // namespace velmor::commands::vset::detail
