/*
 * Walks packed blobs byte by byte and hands their entries on as strings, from which the hash and
 * sorted-set builders take consecutive pairs. Integers of every stored width pass through le,
 * signed_of and decimal, so later steps handle text only. The decoders append to the caller's
 * vector without clearing it, and after a refusal lp_elements leaves the elements it had already
 * decoded there. LpCursor steps over such a vector, and parse_score and parse_i64 turn its text
 * back into numbers.
 */
#include "persistence/rdb/packed.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "types/key_bytes.h"

namespace velmor::persistence::rdb {

namespace {

constexpr std::string_view MALFORMED = "malformed listpack";

// Little-endian: the highest index is taken first, so bytes 34 12 give 0x1234. The caller has
// checked that n bytes, at most 8, are present.
uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Sign-extends the low `bits` bits of v.
int64_t signed_of(uint64_t v, int bits) {
  // Full width is a plain cast; the subtraction below would overflow a signed 64-bit value here.
  if (bits == 64) return static_cast<int64_t>(v);
  const uint64_t sign = uint64_t{1} << (bits - 1);
  v &= (sign << 1) - 1;
  // Flipping the sign bit and subtracting its weight extends the sign: for 8 bits, 0xFF becomes
  // 0x7F, then 127 - 128 = -1, while 0x05 becomes 133 - 128 = 5.
  return static_cast<int64_t>(v ^ sign) - static_cast<int64_t>(sign);
}

// Size of the back-length that follows a listpack entry, at seven bits a byte. `e` counts the
// entry's encoding bytes and payload but not the back-length itself: an entry of 200 bytes is
// followed by two.
int backlen_size(uint64_t e) {
  if (e < 128) return 1;
  if (e < 16384) return 2;
  if (e < 2097152) return 3;
  if (e < 268435456) return 4;
  return 5;
}

}  // namespace

void ziplist_items(std::string_view blob, std::vector<std::string>& out) {
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t size = blob.size();
  if (size <= 10) return;
  // The ten header bytes (total size, tail offset, count) are stepped over unread; the walk relies
  // on the end byte and the blob's size alone.
  std::size_t pos = 10;
  while (pos < size) {
    if (b[pos] == 0xFF) return;
    // Each entry starts with the previous entry's length: one byte, or 0xFE and four more. It
    // serves backward walks only, so it is skipped.
    pos += b[pos] == 0xFE ? 5 : 1;
    if (pos >= size) return;
    const uint8_t f = b[pos];
    const std::size_t left = size - pos;  // from the encoding byte on
    // Top bits 00, 01 and 10 are strings with a 6-, 14- or 32-bit length, the longer two
    // big-endian; 11 is an integer.
    if (f >> 6 != 3) {
      uint64_t len;
      std::size_t head;
      if (f >> 6 == 0) {
        len = f & 0x3F;
        head = 1;
      } else if (f >> 6 == 1) {
        if (left < 2) return;
        len = uint64_t{f & 0x3Fu} << 8 | b[pos + 1];
        head = 2;
      } else {
        if (left < 5) return;
        len = uint64_t{b[pos + 1]} << 24 | uint64_t{b[pos + 2]} << 16 | uint64_t{b[pos + 3]} << 8 | b[pos + 4];
        head = 5;
      }
      // Compared by subtraction, which cannot wrap because head is at most left by now.
      if (len > left - head) {
        // A string cut short by the end of the blob: one empty item, then stop.
        out.emplace_back();
        return;
      }
      out.emplace_back(blob.substr(pos + head, len));
      pos += head + len;
      continue;
    }
    int width;
    switch (f) {
      case 0xC0: width = 2; break;
      case 0xD0: width = 4; break;
      case 0xE0: width = 8; break;
      case 0xF0: width = 3; break;
      case 0xFE: width = 1; break;
      default:
        if (f >= 0xF1) {
          // Small integers sit in the encoding byte itself, stored one higher: 0xF1 is 0 and 0xFD
          // is 12.
          out.push_back(decimal(static_cast<int64_t>(f & 0x0F) - 1));
          pos += 1;
          continue;
        }
        return;
    }
    if (left < 1 + static_cast<std::size_t>(width)) return;
    out.push_back(decimal(signed_of(le(b + pos + 1, width), width * 8)));
    pos += 1 + static_cast<std::size_t>(width);
  }
}

bool lp_elements(std::string_view blob, std::vector<std::string>& out, Error& err) {
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const uint64_t size = blob.size();
  auto malformed = [&err] {
    err = bare_invalid(MALFORMED);
    return false;
  };
  if (size <= 6) return malformed();
  // The six header bytes (total size and count) are not consulted; the end byte decides where the
  // list stops.
  uint64_t pos = 6;
  for (;;) {
    if (pos >= size) return malformed();
    const uint8_t c = b[pos];
    if (c == 0xFF) {
      // The end byte must also be the blob's last, so trailing bytes are refused.
      if (pos != size - 1) return malformed();
      return true;
    }
    const uint64_t left = size - pos;
    uint64_t e;
    bool is_int = true;
    int64_t iv = 0;
    uint64_t str_at = 0, str_len = 0;
    if (c < 0x80) {
      iv = c;
      e = 1;
    } else if ((c & 0xC0) == 0x80) {
      is_int = false;
      str_len = c & 0x3F;
      str_at = 1;
      e = 1 + str_len;
    } else if ((c & 0xE0) == 0xC0) {
      if (left < 2) return malformed();
      // A 13-bit signed integer, high bits first: DF FF gives 0x1FFF, which is -1.
      iv = signed_of(uint64_t{c & 0x1Fu} << 8 | b[pos + 1], 13);
      e = 2;
    } else if ((c & 0xF0) == 0xE0) {
      if (left < 2) return malformed();
      is_int = false;
      str_len = uint64_t{c & 0x0Fu} << 8 | b[pos + 1];
      str_at = 2;
      e = 2 + str_len;
    } else {
      switch (c) {
        case 0xF0:
          if (left < 5) return malformed();
          is_int = false;
          // This length is little-endian, unlike the 12-bit one above.
          str_len = le(b + pos + 1, 4);
          str_at = 5;
          e = 5 + str_len;
          break;
        // For these integers e is the encoding byte plus 2, 3, 4 or 8 value bytes, so e - 1 is the
        // width decoded below.
        case 0xF1: e = 3; break;
        case 0xF2: e = 4; break;
        case 0xF3: e = 5; break;
        case 0xF4: e = 9; break;
        default: return malformed();
      }
      if (is_int) {
        if (left < e) return malformed();
        iv = signed_of(le(b + pos + 1, static_cast<int>(e - 1)), static_cast<int>(e - 1) * 8);
      }
    }
    // Needed before substr, which would silently shorten a string that runs past the end. The sum
    // cannot wrap, as a length has at most 32 bits.
    if (e > left) return malformed();
    if (is_int)
      out.push_back(decimal(iv));
    else
      out.emplace_back(blob.substr(pos + str_at, str_len));
    // The back-length is stepped over by its size; its contents are not compared with e. Landing
    // exactly on the end passes here but fails at the top of the loop, since the end byte is then
    // absent.
    const uint64_t next = pos + e + static_cast<uint64_t>(backlen_size(e));
    if (next > size) return malformed();
    pos = next;
  }
}

bool listpack_into_hash(std::string_view blob, types::FieldMap& h, Error& err) {
  // Per thread: a load reads many of these, one at a time.
  thread_local std::vector<std::string> e;
  // The vector still holds the previous blob's elements, and lp_elements only appends.
  e.clear();
  if (!lp_elements(blob, e, err)) return false;
  if (e.size() % 2 != 0) {
    err = bare_invalid(MALFORMED);
    return false;
  }
  // Sized from the elements actually decoded.
  h.reserve(e.size() / 2);
  thread_local types::ElemPacker p;
  p.clear();
  for (std::size_t i = 0; i < e.size(); i += 2) {
    p.add(types::key_bytes::text_of(e[i]).view());
    p.add(e[i + 1]);
  }
  h.insert_pairs(p);
  return true;
}

// On failure `z` may already hold the pairs before the bad one, so the caller must discard it.
bool listpack_into_zset(std::string_view blob, types::SortedSetInner& z, Error& err) {
  std::vector<std::string> e;
  if (!lp_elements(blob, e, err)) return false;
  if (e.size() % 2 != 0) {
    err = bare_invalid(MALFORMED);
    return false;
  }
  for (std::size_t i = 0; i < e.size(); i += 2) {
    double score;
    if (!parse_score(e[i + 1], score)) {
      err = bare_invalid(MALFORMED);
      return false;
    }
    // parse_score accepts "nan", but NaN has no place in an ordering, so it is refused separately.
    if (std::isnan(score)) {
      err = bare_invalid("Zset with NAN score detected");
      return false;
    }
    z.insert(types::ElemBytes(e[i]), score);
  }
  return true;
}

void intset_members(std::string_view blob, std::vector<std::string>& out) {
  if (blob.size() < 8) return;
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const uint64_t enc = le(b, 4);
  const uint64_t count = le(b + 4, 4);
  // Any width code other than 2 or 4 is read as eight bytes.
  const std::size_t w = enc == 2 ? 2 : enc == 4 ? 4 : 8;
  for (uint64_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + static_cast<std::size_t>(i) * w;
    // A count larger than the blob ends here: with 2-byte members in 12 bytes, those at 8 and 10
    // are taken and the third, at 12, stops the loop.
    if (at + w > blob.size()) return;
    out.push_back(decimal(signed_of(le(b + at, static_cast<int>(w)), static_cast<int>(w) * 8)));
  }
}

bool LpCursor::next_int(int64_t& out, Error& err) {
  if (i_ >= e_.size()) {
    err = rdb_invalid("listpack ends too soon");
    return false;
  }
  // A failed parse leaves the position on the offending element.
  if (!parse_i64(e_[i_], out)) {
    err = rdb_invalid("listpack element is not an integer");
    return false;
  }
  ++i_;
  return true;
}

bool LpCursor::next_bytes(std::string_view& out, Error& err) {
  if (i_ >= e_.size()) {
    err = rdb_invalid("listpack ends too soon");
    return false;
  }
  // The view points into the vector's string, so it lasts only as long as that vector is left
  // unchanged.
  out = e_[i_++];
  return true;
}

bool parse_score(std::string_view text, double& out) {
  std::string_view t = text;
  bool plus = false;
  if (!t.empty() && t[0] == '+') {
    plus = true;
    t.remove_prefix(1);
  }
  // from_chars takes no leading "+", hence the stripping above; without this test "+-1" would then
  // pass as -1.
  if (t.empty() || (plus && t[0] == '-')) return false;
  // The library's reader also takes "nan(chars)"; only the plain words count.
  if (t.find('(') != std::string_view::npos) return false;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
  // The whole text must be consumed, so "1.5x" is refused, as is a number outside double's range.
  return res.ec == std::errc() && res.ptr == t.data() + t.size();
}

bool parse_i64(std::string_view text, int64_t& out) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    // Refuses a lone "+" and "+-5", which would otherwise be read as -5.
    if (t.empty() || t[0] == '-') return false;
  }
  if (t.empty()) return false;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), out);
  return res.ec == std::errc() && res.ptr == t.data() + t.size();
}

}  // namespace velmor::persistence::rdb
