/*
 * Decodes, checks, repairs and encodes UTF-8. read judges one sequence at a position and reports
 * how many bytes it took; valid and append_lossy step through the text by that length, so they
 * agree on where a broken sequence ends. append_code_point goes the other way and picks the length
 * from the size of the value.
 */
#include "base/utf8.h"

#include <cassert>

namespace velmor::base::utf8 {

Sequence read(std::string_view s, std::size_t i) noexcept {
  assert(i < s.size());
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {1, true, c};
  // Length, the lead byte's payload, and the range allowed for the second
  // byte: narrower after E0, ED, F0 and F4, which is what keeps out overlong
  // forms, surrogates and values past U+10FFFF.
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte (80 to BF) or a byte that can never lead (C0, C1, F5 to FF) is
    // broken by itself and takes one byte.
    return {1, false, U'\xFFFD'};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // On failure k counts the good bytes before the bad one, and is at least 1, so callers always
    // advance. E2 82 41 gives length 2, and 41 is then read afresh as "A".
    if (i + k >= s.size() || b(i + k) < lo || b(i + k) > hi) return {k, false, U'\xFFFD'};
    // Each continuation byte adds six bits: E2 82 AC goes 2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
    // The narrowed range applies to the second byte only; later bytes may be anything from 80 to
    // BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return {len, true, cp};
}

bool valid(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence q = read(s, i);
    if (!q.valid) return false;
    i += q.length;
  }
  return true;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_lossy(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence q = read(bytes, i);
    if (q.valid) {
      out.append(bytes.substr(i, q.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += q.length;
  }
}

}  // namespace velmor::base::utf8
