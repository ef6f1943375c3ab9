// GETBIT, SETBIT, BITCOUNT, BITPOS and BITOP.
#include "keyspace/expiry.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "commands/bitmap/bitmap.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/names.h"
#include "commands/strings/strings.h"
#include "commands/strings/string_edit.h"
#include "commands/strings/strings_internal.h"
#include "base/text.h"

#include "types/shared_bytes.h"

namespace velmor::commands::bitmap {

using strings::detail::err;
using strings::detail::shard;
using strings::detail::WRONGTYPE;

namespace {

constexpr std::string_view NOT_INTEGER = resp::errors::NOT_INTEGER;
constexpr std::string_view SYNTAX = resp::errors::SYNTAX;
constexpr std::string_view BAD_OFFSET = resp::errors::BIT_OFFSET;

// Offset text: optional '+', decimal digits, below 2^32.
std::optional<uint64_t> parse_offset(std::string_view t) {
  // The limit passed is inclusive, so the largest offset is 4294967295. That is bit 7 of byte
  // 536870911, and a value addressed this way ends at 512 MiB.
  return base::read_unsigned(t, (uint64_t{1} << 32) - 1);
}

// The result means something only when `ok` comes back true: false then stands for BYTE, while
// with `ok` false it stands for a word that is neither unit. Callers must test `ok` first.
bool unit_is_bit(std::string_view w, bool& ok) {
  auto up = strings::detail::upper_word(w, 4);
  ok = up && (*up == "BIT" || *up == "BYTE");
  return ok && *up == "BIT";
}

// The value of `key` for a read command: shared bytes, empty when absent or
// due; WRONGTYPE sets `wrong`.
std::optional<types::shared_bytes::SharedBytes> read_value(const CommandContext& ctx, std::string_view key, bool& wrong) {
  // Expiry is settled before the shard's read lock is taken below, so no lock from this function
  // is held while the key is expired.
  if (commands::helpers::is_expired(ctx.services.store, ctx.db, key)) {
    // Only hidden while a client pause is in force.
    commands::helpers::expire_on_read(ctx.services.store, ctx.db, key);
    return std::nullopt;
  }
  store::ShardRead r = shard(ctx, key).read();
  auto v = r.map().get(key);
  if (!v) return std::nullopt;
  // A wrong kind and an absent key both return nothing, so callers have to look at `wrong` before
  // they treat the result as absent. It is only ever set here, never cleared, and must start out
  // false.
  if (!v->is_string()) {
    wrong = true;
    return std::nullopt;
  }
  // The shared bytes outlive the read lock, which is dropped on return; callers can scan a long
  // value without holding up writers to the shard.
  return v->as_str().to_shared();
}

Reply cmd_getbit(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("getbit"));
  auto off = parse_offset(ctx.argv[2]);
  if (!off) return err(BAD_OFFSET);
  const std::string_view key = ctx.argv[1];
  if (commands::helpers::is_expired(ctx.services.store, ctx.db, key)) {
    commands::helpers::expire_on_read(ctx.services.store, ctx.db, key);
    return resp::write::resp_integer(0);
  }
  store::ShardRead r = shard(ctx, key).read();
  auto v = r.map().get(key);
  if (!v) return resp::write::resp_integer(0);
  if (!v->is_string()) return err(WRONGTYPE);
  // This is a view into the stored value and not a share of it, so the bit has to be picked out
  // while `r` still holds the lock.
  const std::string_view s = v->as_str().view();
  const uint64_t byte = *off / 8;
  if (byte >= s.size()) return resp::write::resp_integer(0);
  // Bits count from the high end of a byte. Offset 10 is byte 1 with a shift of 7 - 2 = 5, so a
  // byte of 0x20 gives 1. The cast to unsigned keeps bytes of 0x80 and above from being
  // sign-extended.
  return resp::write::resp_integer((static_cast<unsigned char>(s[byte]) >> (7 - *off % 8)) & 1);
}

// The edit runs in two callbacks. The first sees the current value and either replies at once or
// names the length needed; the second changes the byte and replies with the `old_bit` that the
// first one stored.
Reply cmd_setbit(CommandContext& ctx) {
  if (ctx.argv.size() != 4) return err(resp::errors::wrong_arity("setbit"));
  auto off = parse_offset(ctx.argv[2]);
  if (!off) return err(BAD_OFFSET);
  std::string_view bt = ctx.argv[3];
  if (!bt.empty() && bt[0] == '+') bt.remove_prefix(1);
  // Digits of a value up to 255, leading zeros allowed; then 0 or 1.
  if (bt.empty()) return err("ERR bit is not an integer or out of range");
  unsigned bit = 0;
  for (char c : bt) {
    if (c < '0' || c > '9') return err("ERR bit is not an integer or out of range");
    bit = bit * 10 + static_cast<unsigned>(c - '0');
    // Testing inside the loop keeps `bit` from overflowing on long input: "0001" passes as 1,
    // while "256" is refused at its third digit.
    if (bit > 255) return err("ERR bit is not an integer or out of range");
  }
  if (bit > 1) return err("ERR bit is not an integer or out of range");
  const std::string_view key = ctx.argv[1];
  const uint64_t byte = *off / 8;
  // Offset 10 gives 0x80 >> 2 = 0x20, the same bit GETBIT reads with its shift.
  const unsigned char mask = static_cast<unsigned char>(0x80u >> (*off % 8));
  int old_bit = 0;
  return strings::detail::edit_string(
             ctx, key,
             [&](std::optional<std::string_view> now) -> std::variant<Reply, std::size_t> {
               const std::string_view s = now.value_or(std::string_view());
               old_bit = byte < s.size() && (static_cast<unsigned char>(s[byte]) & mask) ? 1 : 0;
               // The shortcut needs the byte to exist already. Writing 0 beyond the end matches
               // the implied 0 there but must still lengthen the value, so that case goes on to
               // the edit.
               if (byte < s.size() && old_bit == static_cast<int>(bit)) {
                 ctx.left_unchanged = true;
                 return resp::write::resp_integer(old_bit);
               }
               // Taking the larger length keeps a longer value whole. With a 2-byte value, offset
               // 100 needs byte 12 and so asks for 13 bytes, while offset 3 asks for the 2 it has.
               return std::max<std::size_t>(s.size(), byte + 1);
             },
             [&](char* bytes, std::size_t, std::size_t) {
               unsigned char& c = reinterpret_cast<unsigned char&>(bytes[byte]);
               c = bit ? (c | mask) : (c & static_cast<unsigned char>(~mask));
               return resp::write::resp_integer(old_bit);
             })
      .reply;
}

// Both ends are inclusive and go unchecked: the caller must have brought `to_bit` below eight
// times the size, or the index runs past the bytes. The work grows with the number of bits, not
// bytes.
uint64_t count_bits_range(std::string_view s, uint64_t from_bit, uint64_t to_bit) {
  uint64_t n = 0;
  for (uint64_t b = from_bit; b <= to_bit; ++b)
    n += (static_cast<unsigned char>(s[b / 8]) >> (7 - b % 8)) & 1;
  return n;
}

Reply cmd_bitcount(CommandContext& ctx) {
  const std::size_t argc = ctx.argv.size();
  if (argc < 2) return err(resp::errors::wrong_arity("bitcount"));
  if (argc != 2 && argc != 4 && argc != 5) return err(SYNTAX);
  int64_t start = 0, end = 0;
  bool by_bit = false;
  if (argc >= 4) {
    // The range and the unit are parsed before the key is read, so a malformed argument is
    // reported even when the key is absent or of the wrong kind.
    auto a = numbers::parse_integer_text(ctx.argv[2]);
    if (!a) return err(NOT_INTEGER);
    auto b = numbers::parse_integer_text(ctx.argv[3]);
    if (!b) return err(NOT_INTEGER);
    start = *a;
    end = *b;
    if (argc == 5) {
      bool ok;
      by_bit = unit_is_bit(ctx.argv[4], ok);
      if (!ok) return err(SYNTAX);
    }
  }
  bool wrong = false;
  auto v = read_value(ctx, ctx.argv[1], wrong);
  if (wrong) return err(WRONGTYPE);
  if (!v) return resp::write::resp_integer(0);
  const std::string_view s = v->view();
  if (argc == 2) return resp::write::resp_integer(static_cast<int64_t>(popcount(s)));
  // From here on `start`, `end` and `total` are all in the chosen unit, bytes or bits, and one set
  // of clamping rules serves both.
  const int64_t total = static_cast<int64_t>(s.size()) * (by_bit ? 8 : 1);
  // An inverted pair of negative indexes must be caught before clamping. On 3 bytes, start -5 and
  // end -9 would both clamp to 0 and wrongly count the first byte. The empty value leaves here
  // too, since `total - 1` would be -1.
  if ((start < 0 && end < 0 && end < start) || s.empty()) return resp::write::resp_integer(0);
  if (end < 0) end += total;
  if (end < 0) end = 0;
  // On 6 bytes, the range -2 to -1 becomes 4 to 5. An end of 100 is cut to 5, which keeps the
  // inclusive range inside the value.
  if (end > total - 1) end = total - 1;
  if (start < 0) start += total;
  if (start < 0) start = 0;
  // A start beyond the value is not clamped, so it ends up above `end` and counts nothing.
  if (start > end) return resp::write::resp_integer(0);
  if (!by_bit)
    return resp::write::resp_integer(static_cast<int64_t>(
        popcount(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1)))));
  return resp::write::resp_integer(
      static_cast<int64_t>(count_bits_range(s, static_cast<uint64_t>(start), static_cast<uint64_t>(end))));
}

Reply cmd_bitpos(CommandContext& ctx) {
  const std::size_t argc = ctx.argv.size();
  if (argc < 3) return err(resp::errors::wrong_arity("bitpos"));
  if (argc > 6) return err(SYNTAX);
  auto bitv = numbers::parse_integer_text(ctx.argv[2]);
  if (!bitv) return err(NOT_INTEGER);
  if (*bitv != 0 && *bitv != 1) return err("ERR The bit argument must be 1 or 0.");
  const int want = static_cast<int>(*bitv);
  int64_t start = 0, end = 0;
  bool end_given = false, by_bit = false;
  if (argc >= 4) {
    auto a = numbers::parse_integer_text(ctx.argv[3]);
    if (!a) return err(NOT_INTEGER);
    start = *a;
  }
  // The unit is checked before the end index, so when both are bad the reply is the syntax error.
  if (argc == 6) {
    bool ok;
    by_bit = unit_is_bit(ctx.argv[5], ok);
    if (!ok) return err(SYNTAX);
  }
  if (argc >= 5) {
    auto b = numbers::parse_integer_text(ctx.argv[4]);
    if (!b) return err(NOT_INTEGER);
    end = *b;
    // Whether an end was typed has to be remembered apart from its value, because it decides the
    // answer when a search for 0 finds none.
    end_given = true;
  }
  bool wrong = false;
  auto v = read_value(ctx, ctx.argv[1], wrong);
  if (wrong) return err(WRONGTYPE);
  const std::string_view s = v ? v->view() : std::string_view();
  const int64_t len = static_cast<int64_t>(s.size());
  auto bit_at = [&](int64_t pos) -> int {
    const int64_t byte = pos / 8;
    if (byte >= len) return 0;
    return (static_cast<unsigned char>(s[static_cast<std::size_t>(byte)]) >> (7 - pos % 8)) & 1;
  };
  // An absent key reads as endless zeros: the first 0 is at position 0 and a 1 is nowhere. This
  // goes ahead of the range handling, so start and end have no effect on it.
  if (!v) return resp::write::resp_integer(want == 0 ? 0 : -1);
  if (!by_bit) {
    if (len == 0) return resp::write::resp_integer(want == 0 ? 0 : -1);
    // A start beyond the value stops at `len`, not `len - 1`. It then lies above `end`, the scan
    // is skipped, and the last byte is not searched by mistake.
    if (start < 0) start = std::max<int64_t>(start + len, 0);
    else if (start > len) start = len;
    if (!end_given) end = len - 1;
    else if (end < 0) end = std::max<int64_t>(end + len, 0);
    else if (end > len - 1) end = len - 1;
    if (start <= end) {
      // A byte equal to `skip` holds no wanted bit: all zeros when looking for 1, all ones when
      // looking for 0. Passing over it whole saves the eight tests.
      const unsigned char skip = want ? 0x00 : 0xFF;
      for (int64_t i = start; i <= end; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
        if (c == skip) continue;
        // Bits are tried from the high end so the first match has the lowest position. Looking for
        // 1 in the bytes 0x00 0x10 stops at i = 1, b = 3 and replies 11.
        for (int b = 0; b < 8; ++b)
          if (((c >> (7 - b)) & 1) == want) return resp::write::resp_integer(i * 8 + b);
      }
    }
    // Without an end, the zeros implied after the value count as part of the search, so looking
    // for 0 in 0xFF 0xFF replies 16. An explicit end confines the search and the reply is -1.
    return resp::write::resp_integer(want == 0 && !end_given ? len * 8 : -1);
  }
  const int64_t bits = len * 8;
  if (start < 0) start = std::max<int64_t>(start + bits, 0);
  if (!end_given) end = bits - 1;
  else if (end < 0) end = std::max<int64_t>(end + bits, 0);
  // For an existing but empty value the cap is 0 instead of -1. The range 0 to 0 then survives,
  // `bit_at` reads the position as 0, and a search for 0 can still reply 0.
  const int64_t cap = bits == 0 ? 0 : bits - 1;
  if (end > cap) end = cap;
  if (start > end) return resp::write::resp_integer(-1);
  for (int64_t p = start; p <= end; ++p)
    if (bit_at(p) == want) return resp::write::resp_integer(p);
  return resp::write::resp_integer(-1);
}

Reply cmd_bitop(CommandContext& ctx) {
  const std::size_t argc = ctx.argv.size();
  if (argc < 4) return err(resp::errors::wrong_arity("bitop"));
  std::string op(ctx.argv[1]);
  const bool utf8 = strings::detail::valid_utf8(op);
  for (char& c : op)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // An operator that is not valid UTF-8 is blanked so it matches no name. It passes the
  // source-count checks and gets the unknown-operator error, but only after the sources are read,
  // so WRONGTYPE comes first.
  if (!utf8) op.clear();
  const std::size_t nsrc = argc - 3;
  if (op == "NOT" && nsrc > 1) return err("ERR BITOP NOT must be called with a single source key");
  if ((op == "DIFF" || op == "DIFF1" || op == "ANDOR") && nsrc < 2)
    return err("ERR BITOP " + op + " must be called with at least two source keys.");
  // Each source is locked, shared out and released in turn, so two shard locks are never held
  // together. The price is that the sources need not all come from the same instant.
  std::vector<types::shared_bytes::SharedBytes> src;
  src.reserve(nsrc);
  std::size_t maxlen = 0;
  for (std::size_t i = 3; i < argc; ++i) {
    bool wrong = false;
    auto v = read_value(ctx, ctx.argv[i], wrong);
    if (wrong) return err(WRONGTYPE);
    // A missing key still takes a slot, as an empty value. Indexes must keep matching the argument
    // order because DIFF, DIFF1 and ANDOR treat source 0 differently from the others.
    src.push_back(v ? std::move(*v) : types::shared_bytes::SharedBytes());
    maxlen = std::max<std::size_t>(maxlen, src.back().size());
  }
  enum { AND, OR, XOR, NOT, DIFF, DIFF1, ANDOR, ONE } kind;
  if (op == "AND") kind = AND;
  else if (op == "OR") kind = OR;
  else if (op == "XOR") kind = XOR;
  else if (op == "NOT") kind = NOT;
  else if (op == "DIFF") kind = DIFF;
  else if (op == "DIFF1") kind = DIFF1;
  else if (op == "ANDOR") kind = ANDOR;
  else if (op == "ONE") kind = ONE;
  else {
    std::string lower(ctx.argv[1]);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return err("ERR Don't know what to do for \"" + lower + "\"");
  }
  // Shorter sources read as zero up to `maxlen`. AND of a 3-byte and a 1-byte source therefore
  // gives 3 bytes, the last two of them zero.
  auto byte_of = [&](std::size_t s, std::size_t i) -> unsigned char {
    return i < src[s].size() ? static_cast<unsigned char>(src[s].data()[i]) : 0;
  };
  // The result is computed into its own bytes, before the destination's
  // shard is locked.
  types::shared_bytes::SharedBytes result;
  if (maxlen != 0)
    result = types::shared_bytes::SharedBytes::make_filled(maxlen, [&](char* out) {
      for (std::size_t i = 0; i < maxlen; ++i) {
        unsigned char r = 0;
        switch (kind) {
          case AND:
            // AND has to start from all ones; starting from the 0 used by OR and XOR would make
            // each result byte 0.
            r = 0xFF;
            for (std::size_t s = 0; s < nsrc; ++s) r &= byte_of(s, i);
            break;
          case OR:
            for (std::size_t s = 0; s < nsrc; ++s) r |= byte_of(s, i);
            break;
          case XOR:
            for (std::size_t s = 0; s < nsrc; ++s) r ^= byte_of(s, i);
            break;
          case NOT: r = static_cast<unsigned char>(~byte_of(0, i)); break;
          case DIFF:
          case DIFF1:
          case ANDOR: {
            unsigned char rest = 0;
            for (std::size_t s = 1; s < nsrc; ++s) rest |= byte_of(s, i);
            const unsigned char f = byte_of(0, i);
            // With f = 1100 and rest = 1010 in binary, DIFF gives 0100, DIFF1 gives 0010 and ANDOR
            // gives 1000.
            r = kind == DIFF    ? static_cast<unsigned char>(f & ~rest)
                : kind == DIFF1 ? static_cast<unsigned char>(rest & ~f)
                                : static_cast<unsigned char>(f & rest);
            break;
          }
          case ONE: {
            unsigned char once = 0, many = 0;
            for (std::size_t s = 0; s < nsrc; ++s) {
              const unsigned char b = byte_of(s, i);
              // `once` holds bits seen in exactly one source so far, `many` those seen in two or
              // more. The new `once` goes through a temporary because `many` still needs the old
              // one. A bit set in three sources goes once = 1, then many = 1, and stays out of
              // `once`.
              const unsigned char next_once = static_cast<unsigned char>((once ^ b) & ~many);
              many = static_cast<unsigned char>(many | (once & b));
              once = next_once;
            }
            r = once;
            break;
          }
        }
        out[i] = static_cast<char>(r);
      }
    });
  // The destination may also be a source: the sources' bytes were shared out and the result is
  // separate, so replacing the key does not disturb them.
  const std::string_view dest = ctx.argv[2];
  const std::size_t len = result.size();
  // Declared outside the locked block so that the displaced value is still there for the kind
  // check below, and is destroyed only after the shard is unlocked.
  std::optional<store::shard_map::Taken> old;
  {
    store::ShardWrite w = shard(ctx, dest).write();
    // An empty result removes the destination: the "del" event raised for a
    // zero reply then tells the truth.
    if (len == 0) old = w.map().remove(dest);
    else old = w.map().insert(dest, types::VelmorValue::from_string(std::move(result)));
    w.release();
  }
  if (old) strings::detail::unindex_if_document(ctx, old->value().kind(), dest);
  return resp::write::resp_integer(static_cast<int64_t>(len));
}

}  // namespace

namespace {

// One body, compiled twice: with the POPCNT instruction and without. The
// choice is made per call from the CPU flags (no ifunc: an ifunc resolver runs
// before sanitizer runtimes start).
template <int>
inline uint64_t popcount_body(const char* p, std::size_t n) noexcept {
  // Four separate sums let the processor count the four words of a block side by side instead of
  // waiting on one running total.
  uint64_t a = 0, b = 0, c = 0, d = 0;
  while (n >= 32) {
    uint64_t w[4];
    // Copying through memcpy allows any alignment of `p`. Byte order does not matter, as only the
    // number of set bits is used.
    std::memcpy(w, p, 32);
    a += static_cast<uint64_t>(__builtin_popcountll(w[0]));
    b += static_cast<uint64_t>(__builtin_popcountll(w[1]));
    c += static_cast<uint64_t>(__builtin_popcountll(w[2]));
    d += static_cast<uint64_t>(__builtin_popcountll(w[3]));
    p += 32;
    n -= 32;
  }
  uint64_t total = a + b + c + d;
  // The tail takes whole words, then single bytes: 45 bytes are one block of 32, one word of 8 and
  // 5 bytes.
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    total += static_cast<uint64_t>(__builtin_popcountll(w));
    p += 8;
    n -= 8;
  }
  while (n--) total += static_cast<uint64_t>(__builtin_popcount(static_cast<unsigned char>(*p++)));
  return total;
}

// May be called only once the CPU is known to have POPCNT, or the instruction faults. The
// differing template argument gives each wrapper its own instance of the body.
__attribute__((target("popcnt"))) uint64_t popcount_hw(const char* p, std::size_t n) noexcept {
  return popcount_body<1>(p, n);
}
uint64_t popcount_sw(const char* p, std::size_t n) noexcept { return popcount_body<0>(p, n); }

}  // namespace

uint64_t popcount(std::string_view bytes) noexcept {
  // The CPU is asked on the first call and the answer is kept; C++ makes this initialisation run
  // once even when threads arrive together.
  static const bool hw = __builtin_cpu_supports("popcnt");
  return hw ? popcount_hw(bytes.data(), bytes.size()) : popcount_sw(bytes.data(), bytes.size());
}

// Switching on the length first leaves at most three names to compare. An empty result means the
// name is none of these commands, as opposed to a command that failed, which returns an error
// reply.
MaybeReply handle(CommandContext& ctx, std::string_view name) {
  switch (name.size()) {
    case 5:
      if (name_is(name, "BITOP")) return cmd_bitop(ctx);
      break;
    case 6:
      if (name_is(name, "GETBIT")) return cmd_getbit(ctx);
      if (name_is(name, "SETBIT")) return cmd_setbit(ctx);
      if (name_is(name, "BITPOS")) return cmd_bitpos(ctx);
      break;
    case 8:
      if (name_is(name, "BITCOUNT")) return cmd_bitcount(ctx);
      if (name_is(name, "BITFIELD")) return cmd_bitfield(ctx, false);
      break;
    case 11:
      if (name_is(name, "BITFIELD_RO")) return cmd_bitfield(ctx, true);
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::bitmap
