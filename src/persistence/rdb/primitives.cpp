/*
 * Reads the basic units of an RDB stream from a Reader: lengths, strings in their several
 * encodings, stream IDs, times and module fields. Nearly everything starts at read_length, whose
 * result is either a number or a marker naming a special string encoding; the string readers
 * branch on that. The readers return false on failure and must be called in stream order, since
 * each leaves the Reader just after what it consumed. Crc64Source sits beneath as a source that
 * sums the bytes passing through it. Long strings have their own path, which builds them directly
 * in their final allocation.
 */
#include "persistence/rdb/primitives.h"

#include <liblzf/lzf.h>

#include <array>
#include <charconv>
#include <limits>

#include "base/utf8.h"
#include "persistence/snapshot/bulk_install.h"

namespace velmor::persistence::rdb {

namespace {

using Table = std::array<uint64_t, 256>;

// The reflected Jones polynomial 0xAD93D23594C935A9 fed back as its bit
// reversal; entry 1 is 0x7AD870C830358979.
constexpr Table make_table() {
  Table t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t v = i;
    // Eight shift steps, lowest bit first, give the effect of one whole byte, so crc64_update
    // needs a single lookup per byte.
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0x95AC9329AC4BC9B5ull : v >> 1;
    t[i] = v;
  }
  return t;
}
constexpr Table TABLE = make_table();
// Stops the build if the polynomial or the bit order is changed by mistake.
static_assert(TABLE[1] == 0x7AD870C830358979ull);

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// An LZF string may expand at most this many times.
constexpr uint64_t LZF_MAX_GROWTH = 256;

// Big-endian, n at most 8 because of the buffer. `out` is untouched when the bytes cannot be read.
bool read_be(Reader& r, int n, uint64_t& out) {
  unsigned char b[8];
  if (!r.fill(reinterpret_cast<char*>(b), static_cast<std::size_t>(n))) return false;
  out = 0;
  for (int i = 0; i < n; ++i) out = out << 8 | b[i];
  return true;
}

// The little-endian counterpart, used for integer-encoded strings and millisecond times.
bool read_le(Reader& r, int n, uint64_t& out) {
  unsigned char b[8];
  if (!r.fill(reinterpret_cast<char*>(b), static_cast<std::size_t>(n))) return false;
  out = 0;
  for (int i = n - 1; i >= 0; --i) out = out << 8 | b[i];
  return true;
}

// The compressed bytes of an LZF string and its declared length, checked.
bool read_lzf_block(Reader& r, std::string& packed, uint64_t& size) {
  Length c, u;
  // The compressed length comes first, then the original length, then the data.
  if (!read_length(r, c) || !read_length(r, u)) return false;
  if (!r.read_exactly(c.value, packed)) return false;
  // Refuses an implausible length before anything of that size is allocated: 10 compressed bytes
  // may declare 2560 but not 2561. From 2^56 on the product would wrap, and no 64-bit length could
  // exceed the limit anyway, so the test is skipped.
  if (c.value < (uint64_t{1} << 56) && c.value * LZF_MAX_GROWTH < u.value)
    return r.fail(bare_invalid("LZF original length out of range"));
  size = u.value;
  return true;
}

bool read_lzf(Reader& r, std::string& out) {
  std::string packed;
  uint64_t size;
  if (!read_lzf_block(r, packed, size)) return false;
  // A damaged block that decompresses to fewer bytes than declared is refused
  // too: no sound writer produces one, and it would load a shortened value.
  if (!lzf_expand(packed, size, out)) return r.fail(bare_invalid("LZF decompression failed"));
  return true;
}

// Exactly `out_size` bytes of `in` expanded into `out`.
bool expand_into(std::string_view in, uint64_t out_size, char* out) {
  // liblzf takes unsigned int sizes, so larger ones would be truncated. Zero must be excluded
  // because lzf_decompress returns 0 on failure, which would equal an out_size of 0 and look like
  // success.
  if (in.empty() || out_size == 0 || in.size() > std::numeric_limits<unsigned int>::max() ||
      out_size > std::numeric_limits<unsigned int>::max())
    return false;
  return lzf_decompress(in.data(), static_cast<unsigned int>(in.size()), out, static_cast<unsigned int>(out_size)) ==
         out_size;
}

}  // namespace

Error rdb_invalid(std::string_view message) {
  std::string m = "RDB: ";
  m.append(message);
  return Error::invalid(std::move(m));
}

// For messages that must appear without the "RDB: " prefix.
Error bare_invalid(std::string_view message) { return Error::invalid(std::string(message)); }

Error unrepresentable(std::string_view message) {
  Error e = rdb_invalid(message);
  // The payload lets a caller recognise this case without comparing message text.
  e.payload = snapshot::ErrorPayload::Unrepresentable;
  return e;
}

// There is no inversion at start or end, so a sum can be carried across pieces: updating with "ab"
// equals updating with "a" and then "b".
uint64_t crc64_update(uint64_t crc, std::string_view bytes) noexcept {
  for (unsigned char b : bytes) crc = (crc >> 8) ^ TABLE[(crc ^ b) & 0xFF];
  return crc;
}

std::ptrdiff_t Crc64Source::read_some(char* out, std::size_t n, Error& err) {
  const std::ptrdiff_t got = inner_.read_some(out, n, err);
  // Only the bytes delivered are summed, so a short read is fine, and an end or error leaves the
  // sum alone.
  if (got > 0) crc_ = crc64_update(crc_, std::string_view(out, static_cast<std::size_t>(got)));
  return got;
}

void Crc64Source::skip_ahead(std::size_t n) noexcept {
  // Must precede the inner skip, after which these bytes are no longer ahead. `n` may not exceed
  // what is ahead: substr would clip it and the sum would miss bytes.
  crc_ = crc64_update(crc_, inner_.ahead().substr(0, n));
  inner_.skip_ahead(n);
}

bool read_length(Reader& r, Length& out) {
  uint8_t b;
  if (!r.u8(b)) return false;
  out.marker = false;
  // The top two bits choose the form. 0x05 is 5 on its own; 0x41 0x2C is a 14-bit value, 0x012C or
  // 300; 0x80 and 0x81 announce four or eight big-endian bytes.
  switch (b >> 6) {
    case 0:
      out.value = b & 0x3F;
      return true;
    case 1: {
      uint8_t next;
      if (!r.u8(next)) return false;
      out.value = uint64_t{b & 0x3Fu} << 8 | next;
      return true;
    }
    case 2:
      if (b == 0x80) return read_be(r, 4, out.value);
      if (b == 0x81) return read_be(r, 8, out.value);
      return r.fail(bare_invalid("unknown RDB length encoding " + hex_byte(b)));
    default:
      // With both top bits set, the low six name a string encoding and are not a length.
      out.marker = true;
      out.value = b & 0x3F;
      return true;
  }
}

bool read_plain_length(Reader& r, uint64_t& out) {
  Length l;
  if (!read_length(r, l)) return false;
  // For counts and IDs, where taking a marker's number as a value would put the rest of the stream
  // out of step.
  if (l.marker) return r.fail(rdb_invalid(LENGTH_NOT_MARKER));
  out = l.value;
  return true;
}

namespace {

// A string of encoding `kind` (the marker's number).
bool read_encoded(Reader& r, uint64_t kind, std::string& out) {
  uint64_t v;
  switch (kind) {
    case 0:
      if (!read_le(r, 1, v)) return false;
      // The narrowing cast restores the sign: byte 0xFF becomes "-1", not "255". The two wider
      // cases do the same.
      out = decimal(static_cast<int8_t>(v));
      return true;
    case 1:
      if (!read_le(r, 2, v)) return false;
      out = decimal(static_cast<int16_t>(v));
      return true;
    case 2:
      if (!read_le(r, 4, v)) return false;
      out = decimal(static_cast<int32_t>(v));
      return true;
    case 3:
      return read_lzf(r, out);
    default:
      return r.fail(bare_invalid("unknown RDB string encoding"));
  }
}

// read_string for a string that may be long: a long one goes straight into
// the allocation of `big`.
template <class Big, class ReadBig, class Make>
bool read_string_into(Reader& r, std::size_t long_from, std::string& small, Big& big, bool& is_big, ReadBig read_big,
                      Make make) {
  // Clears what an earlier call left behind. Afterwards is_big says which output holds the string;
  // when it is true, `small` still has its old contents and must not be read.
  big = Big();
  is_big = false;
  Length len;
  if (!read_length(r, len)) return false;
  if (!len.marker) {
    // Exactly long_from still counts as short. Lengths beyond 32 bits also take the `small` route,
    // so `big` never gets one.
    if (len.value <= long_from || len.value > std::numeric_limits<uint32_t>::max())
      return r.read_exactly(len.value, small);
    is_big = true;
    return read_big(static_cast<std::size_t>(len.value), big);
  }
  // Marker 3 is LZF; the others are short integers or unknown, and read_encoded deals with them.
  if (len.value != 3) return read_encoded(r, len.value, small);
  std::string packed;
  uint64_t size;
  if (!read_lzf_block(r, packed, size)) return false;
  if (size <= long_from || size > std::numeric_limits<uint32_t>::max()) {
    if (!lzf_expand(packed, size, small)) return r.fail(bare_invalid("LZF decompression failed"));
    return true;
  }
  bool ok = false;
  // `make` returns only the finished object, so the callback reports its success through `ok`.
  // `big` is assigned after that check and stays empty if expansion fails.
  Big made = make(static_cast<std::size_t>(size), [&](char* out) { ok = expand_into(packed, size, out); });
  if (!ok) return r.fail(bare_invalid("LZF decompression failed"));
  big = std::move(made);
  is_big = true;
  return true;
}

}  // namespace

bool read_string(Reader& r, std::string& out) {
  Length l;
  if (!read_length(r, l)) return false;
  if (!l.marker) return r.read_exactly(l.value, out);
  return read_encoded(r, l.value, out);
}

// Consumes the same bytes as read_string without keeping the value. `scratch` merely receives the
// text of integer encodings, and an unknown encoding is still refused.
bool step_over_string(Reader& r, std::string& scratch) {
  Length l;
  if (!read_length(r, l)) return false;
  if (!l.marker) return r.skip_exactly(l.value);
  if (l.value != 3) return read_encoded(r, l.value, scratch);
  // A compressed string ends with its compressed bytes: whether they expand
  // to the length declared is found where the value is built, which expands
  // them once, straight into the element.
  Length c, u;
  if (!read_length(r, c) || !read_length(r, u) || !r.skip_exactly(c.value)) return false;
  // The same limit as in read_lzf_block, so an excessive declared length is already refused on
  // this pass.
  if (c.value < (uint64_t{1} << 56) && c.value * LZF_MAX_GROWTH < u.value)
    return r.fail(bare_invalid("LZF original length out of range"));
  return true;
}

// Strings longer than BATCH_STRING_MAX land in `big`, the rest in `small`; `is_big` tells the
// caller which to use.
bool read_string_value(Reader& r, std::string& small, types::shared_bytes::SharedBytes& big, bool& is_big) {
  return read_string_into(
      r, snapshot::BulkInstaller::BATCH_STRING_MAX, small, big, is_big,
      [&r](std::size_t n, types::shared_bytes::SharedBytes& out) { return r.read_string(n, out); },
      [](std::size_t n, auto fill) { return types::shared_bytes::SharedBytes::make_filled(n, fill); });
}

// As read_string_value, but split at ElemPacker::SHORT_MAX, so short elements arrive as a plain
// string that can be packed.
bool read_string_element(Reader& r, std::string& small, types::ElemBytes& big, bool& is_big) {
  return read_string_into(
      r, types::ElemPacker::SHORT_MAX, small, big, is_big,
      [&r](std::size_t n, types::ElemBytes& out) { return r.read_element(n, out); },
      [](std::size_t n, auto fill) { return types::ElemBytes::make_filled(n, fill); });
}

// Two variable-length numbers, milliseconds first. If the second fails, out.ms has already been
// overwritten.
bool read_stream_id(Reader& r, types::StreamId& out) {
  return read_plain_length(r, out.ms) && read_plain_length(r, out.seq);
}

// The fixed form: 16 bytes, both halves big-endian, unlike the little-endian time below.
bool read_raw_stream_id(Reader& r, types::StreamId& out) { return read_be(r, 8, out.ms) && read_be(r, 8, out.seq); }

bool read_millisecond_time(Reader& r, uint64_t& out) { return read_le(r, 8, out); }

// Keeps only the strings of a module value. The other fields carry no overall size, so each must
// be consumed by its own type to reach the next opcode: 1 and 2 are integers, 3 a float, 4 a
// double, and 0 ends the value. Strings gathered before a failure stay in `out`.
bool read_module_strings(Reader& r, std::vector<std::string>& out) {
  for (;;) {
    uint64_t op;
    if (!read_plain_length(r, op)) return false;
    switch (op) {
      case 0:
        return true;
      case 1:
      case 2: {
        uint64_t ignored;
        if (!read_plain_length(r, ignored)) return false;
        break;
      }
      case 3:
        if (!r.skip_exactly(4)) return false;
        break;
      case 4:
        if (!r.skip_exactly(8)) return false;
        break;
      case 5: {
        std::string s;
        if (!read_string(r, s)) return false;
        out.push_back(std::move(s));
        break;
      }
      default:
        return r.fail(rdb_invalid("unknown module opcode " + std::to_string(op)));
    }
  }
}

ModuleType module_type_name(uint64_t id) {
  ModuleType t;
  t.name.resize(9);
  // Nine characters of six bits fill the top 54 bits, first character highest: the shift runs from
  // 58 down to 10. The ten bits left over are the version, 0 to 1023.
  for (int i = 0; i < 9; ++i) t.name[static_cast<std::size_t>(i)] = ALPHABET[(id >> (58 - 6 * i)) & 0x3F];
  t.version = static_cast<uint16_t>(id & 0x3FF);
  return t;
}

std::string decimal(int64_t v) {
  // The longest value, the minimum with its sign, takes 20 characters, so to_chars cannot run out
  // of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string hex_byte(uint8_t b) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  return std::string{'0', 'x', DIGITS[b >> 4], DIGITS[b & 0xF]};
}

std::string lossy_text(std::string_view bytes) {
  std::string out;
  base::utf8::append_lossy(out, bytes);
  return out;
}

bool lzf_expand(std::string_view in, uint64_t out_size, std::string& out) {
  out.clear();
  if (in.empty() || out_size == 0 || in.size() > std::numeric_limits<unsigned int>::max() ||
      out_size > std::numeric_limits<unsigned int>::max())
    return false;
  // Allocates the full declared size up front, so callers bound out_size first, as read_lzf_block
  // does.
  out.resize(out_size);
  const unsigned int got = lzf_decompress(in.data(), static_cast<unsigned int>(in.size()), out.data(),
                                          static_cast<unsigned int>(out_size));
  if (got != out_size) {
    // Swapping with an empty string frees the allocation, which clear() would normally keep, and
    // no partial output remains.
    std::string().swap(out);
    return false;
  }
  return true;
}

}  // namespace velmor::persistence::rdb
