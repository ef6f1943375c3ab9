/*
 * Stores key bytes inline or in a counted heap copy, and maps arbitrary bytes to UTF-8 text and
 * back. Constructors from bytes and copies of heap keys go through assign, which picks the form;
 * on_heap skips that choice. A heap copy has one owner, and free_heap returns both its memory and
 * its count. In the text mapping, text_of and bytes_of mirror each other and return a view of the
 * caller's bytes when nothing needs changing, so that input must outlive the result.
 */
#include "types/key_bytes.h"

#include <cstdlib>
#include <functional>

#include "mem/memory_use.h"
#include "base/utf8.h"

namespace velmor::types::key_bytes {

namespace {

char* heap_copy(std::string_view bytes) {
  auto* p = static_cast<char*>(std::malloc(bytes.size()));
  if (!p) mem::memory_use::allocation_failed(bytes.size(), 1);
  mem::memory_use::add(static_cast<int64_t>(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

bool fits_inline(std::string_view bytes) {
  // A 24-byte key fills raw_ completely, so its own last byte doubles as the form byte. One ending
  // in 'z' (122) stays inline; one ending in 0xFF would read as a short key of length 23 and goes
  // to the heap.
  return bytes.size() <= 23 ||
         (bytes.size() == 24 && static_cast<uint8_t>(bytes[23]) < KeyBytes::HEAP);
}

}  // namespace

void KeyBytes::assign(std::string_view bytes) {
  // Overwrites raw_ without looking at it, so a heap copy held before must already be freed. "abc"
  // becomes three bytes, zeros and the form byte 235, from which size() gets 235 - 232 = 3.
  std::memset(raw_, 0, sizeof raw_);
  if (bytes.size() <= 23) {
    if (!bytes.empty()) std::memcpy(raw_, bytes.data(), bytes.size());
    raw_[23] = static_cast<uint8_t>(SHORT_BASE + bytes.size());
  } else if (fits_inline(bytes)) {
    std::memcpy(raw_, bytes.data(), 24);
  } else {
    char* p = heap_copy(bytes);
    uint64_t n = bytes.size();
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + 8, &n, 8);
    raw_[23] = HEAP;
  }
}

KeyBytes::KeyBytes(std::string_view bytes) { assign(bytes); }

KeyBytes::KeyBytes(std::string&& bytes) {
  assign(bytes);
  // Swapping with an empty string gives up the buffer, which clear() could keep.
  std::string().swap(bytes);
}

KeyBytes KeyBytes::on_heap(std::string_view bytes) {
  KeyBytes k;
  char* p = heap_copy(bytes);
  uint64_t n = bytes.size();
  std::memset(k.raw_, 0, sizeof k.raw_);
  std::memcpy(k.raw_, &p, sizeof p);
  std::memcpy(k.raw_ + 8, &n, 8);
  k.raw_[23] = HEAP;
  return k;
}

KeyBytes::KeyBytes(const KeyBytes& o) {
  if (o.is_heap()) {
    assign(o.view());
  } else {
    std::memcpy(raw_, o.raw_, sizeof raw_);
  }
}

KeyBytes& KeyBytes::operator=(const KeyBytes& o) {
  // Without this test, self-assignment of a heap key would free the bytes it is about to copy.
  if (this != &o) {
    free_heap();
    if (o.is_heap()) {
      assign(o.view());
    } else {
      std::memcpy(raw_, o.raw_, sizeof raw_);
    }
  }
  return *this;
}

void KeyBytes::free_heap() noexcept {
  if (!is_heap()) return;
  char* p;
  uint64_t n;
  std::memcpy(&p, raw_, sizeof p);
  std::memcpy(&n, raw_ + 8, 8);
  std::free(p);
  mem::memory_use::add(-static_cast<int64_t>(n));
  // The empty form left here makes a second call do nothing.
  clear_short();
}

std::size_t KeyBytesHash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

// ---- lossless bytes <-> text ----------------------------------------------

namespace {

constexpr uint32_t ESCAPE_LOW = 0xF780;
constexpr uint32_t ESCAPE_HIGH = 0xF7FF;

// Length of the valid UTF-8 character at s[i], or 0 when none starts there.
// Sets *cp to its code point.
std::size_t valid_char(std::string_view s, std::size_t i, uint32_t* cp) {
  const base::utf8::Sequence q = base::utf8::read(s, i);
  if (!q.valid) return 0;
  *cp = q.code_point;
  return q.length;
}

void escape_byte(std::string& out, uint8_t b) {
  out.push_back(static_cast<char>(0xEF));
  // Yields the UTF-8 of U+F700 + b for b of 0x80 and above: 0xE9 gives EF 9F A9, which is U+F7E9.
  out.push_back(static_cast<char>(0x9C | (b >> 6)));
  out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
}

// Whether `s` is valid UTF-8; *in_range tells whether it holds a character of
// the escape range.
bool scan_utf8(std::string_view s, bool* in_range) {
  *in_range = false;
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    std::size_t n = valid_char(s, i, &cp);
    if (n == 0) return false;
    if (cp >= ESCAPE_LOW && cp <= ESCAPE_HIGH) *in_range = true;
    i += n;
  }
  return true;
}

bool has_ef(std::string_view s) { return s.find('\xEF') != std::string_view::npos; }

}  // namespace

MaybeOwned text_of(std::string_view bytes) {
  bool in_range = false;
  bool valid = scan_utf8(bytes, &in_range);
  if (valid && (!has_ef(bytes) || !in_range)) return MaybeOwned(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    std::size_t n = valid_char(bytes, i, &cp);
    if (n == 0) {
      escape_byte(out, static_cast<uint8_t>(bytes[i]));
      ++i;
    } else if (cp >= ESCAPE_LOW && cp <= ESCAPE_HIGH) {
      // Characters already in the escape range are escaped byte by byte, three bytes becoming
      // nine. Left alone, they would come back from bytes_of as single bytes.
      for (std::size_t k = 0; k < n; ++k) escape_byte(out, static_cast<uint8_t>(bytes[i + k]));
      i += n;
    } else {
      out.append(bytes.data() + i, n);
      i += n;
    }
  }
  return MaybeOwned(std::move(out));
}

MaybeOwned bytes_of(std::string_view text) {
  auto is_escape_at = [&](std::size_t i) {
    return i + 2 < text.size() && static_cast<uint8_t>(text[i]) == 0xEF &&
           (static_cast<uint8_t>(text[i + 1]) == 0x9E || static_cast<uint8_t>(text[i + 1]) == 0x9F) &&
           (static_cast<uint8_t>(text[i + 2]) & 0xC0) == 0x80;
  };
  std::size_t first = text.find('\xEF');
  while (first != std::string_view::npos && !is_escape_at(first)) first = text.find('\xEF', first + 1);
  if (first == std::string_view::npos) return MaybeOwned(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.data(), first);
  std::size_t i = first;
  while (i < text.size()) {
    if (is_escape_at(i)) {
      // Rebuilds the code point from its low twelve bits: EF 9F A9 gives 0xF7E9, and subtracting
      // 0xF700 leaves the byte 0xE9.
      uint32_t cp = 0xF000u | ((static_cast<uint8_t>(text[i + 1]) & 0x3Fu) << 6) |
                    (static_cast<uint8_t>(text[i + 2]) & 0x3Fu);
      out.push_back(static_cast<char>(cp - 0xF700u));
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return MaybeOwned(std::move(out));
}

}  // namespace velmor::types::key_bytes
