#include "search/text/tokenize.h"

#include <unicode/ucasemap.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/names.h"
#include "base/utf8.h"

namespace velmor::search::text {

namespace {

constexpr bool ascii_separator(unsigned char c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
         (c >= 0x5B && c <= 0x5E) || c == 0x60 || (c >= 0x7B && c <= 0x7E);
}

constexpr std::array<bool, 256> ASCII_SEPARATOR = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 128; ++c) t[c] = ascii_separator(static_cast<unsigned char>(c));
  return t;
}();

constexpr std::array<unsigned char, 256> ASCII_LOWER = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}();

bool unicode_space(char32_t c) noexcept {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The byte length of a separator starting at `i`, 0 when the character there
// belongs to words. Only four lead bytes can start a non-ASCII separator
// (U+0085/U+00A0, U+1680, U+2000..U+205F, U+3000), so other characters cost
// one table read.
std::size_t separator_at(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return ASCII_SEPARATOR[c] ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  const base::utf8::Sequence q = base::utf8::read(s, i);
  return q.valid && unicode_space(q.code_point) ? q.length : 0;
}

// The length of the separators that open `s`. A backslash is a separator,
// but in escaped text it starts a word instead (it escapes what follows).
std::size_t skip_separators(std::string_view s, bool backslash_starts_word) noexcept {
  std::size_t i = 0;
  while (i < s.size() && !(backslash_starts_word && s[i] == '\\')) {
    const std::size_t sep = separator_at(s, i);
    if (sep == 0) break;
    i += sep;
  }
  return i;
}

// The root locale's case mapping: no Turkish dotless i, no Lithuanian dots.
// Made once and only read afterwards (ICU allows concurrent use of a const
// map).
const UCaseMap* case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err) || !m) std::abort();  // ICU without its root data: nothing can work
    return m;
  }();
  return map;
}

}  // namespace

bool is_token_separator(char32_t c) noexcept {
  return c < 0x80 ? ASCII_SEPARATOR[c] : unicode_space(c);
}

namespace {

using Utf8CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// One of ICU's full case mappings of `piece`, appended to `out`.
void append_case_mapped(std::string& out, std::string_view piece, Utf8CaseMapping map) {
  // A mapping may lengthen the text (U+0130 lower-cases to two characters,
  // U+00DF upper-cases to "SS"); a second try with the size ICU asked for
  // always fits.
  const std::size_t at = out.size();
  std::size_t room = piece.size() + piece.size() / 2 + 8;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + room);
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n =
        map(case_map(), out.data() + at, static_cast<int32_t>(room), piece.data(), static_cast<int32_t>(piece.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      room = static_cast<std::size_t>(n);
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(at + static_cast<std::size_t>(n));
    return;
  }
  // Only a text longer than ICU's 2 GiB limit gets here: keep it as it is.
  out.resize(at);
  out.append(piece);
}

bool is_ascii(std::string_view piece) noexcept {
  for (char ch : piece) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void append_lower(std::string& out, std::string_view piece) {
  if (is_ascii(piece)) {
    const std::size_t at = out.size();
    out.append(piece);
    for (std::size_t i = at; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return;
  }
  append_case_mapped(out, piece, ucasemap_utf8ToLower);
}

void append_upper(std::string& out, std::string_view piece) {
  if (is_ascii(piece)) {
    const std::size_t at = out.size();
    out.append(piece);
    for (std::size_t i = at; i < out.size(); ++i) out[i] = base::ascii_upper(out[i]);
    return;
  }
  append_case_mapped(out, piece, ucasemap_utf8ToUpper);
}

std::string upper(std::string_view piece) {
  std::string out;
  append_upper(out, piece);
  return out;
}

std::string lower(std::string_view piece) {
  std::string out;
  append_lower(out, piece);
  return out;
}

Words::Words(std::string_view text) noexcept
    : rest_(text), escaped_(std::memchr(text.data(), '\\', text.size()) != nullptr) {}

bool Words::next(std::string& out) { return escaped_ ? next_escaped(out) : next_plain(out); }

bool Words::next_plain(std::string& out) {
  const std::string_view s = rest_;
  std::size_t i = skip_separators(s, false);
  if (i == s.size()) {
    rest_ = {};
    return false;
  }
  // One pass finds the end of the word and whether it is all ASCII; an ASCII
  // word (the common case) is then lower-cased by table in a second, tight
  // pass, with no call into ICU.
  const std::size_t start = i;
  bool ascii = true;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (ASCII_SEPARATOR[c]) break;
    } else {
      ascii = false;
      if (separator_at(s, i) != 0) break;
    }
    ++i;
  }
  const std::string_view piece = s.substr(start, i - start);
  rest_ = s.substr(i);
  out.clear();
  if (!ascii) {
    append_lower(out, piece);
    return true;
  }
  out.resize(piece.size());
  for (std::size_t k = 0; k < piece.size(); ++k)
    out[k] = static_cast<char>(ASCII_LOWER[static_cast<unsigned char>(piece[k])]);
  return true;
}

bool Words::next_escaped(std::string& out) {
  std::string raw;
  for (;;) {
    const std::string_view s = rest_;
    std::size_t i = skip_separators(s, true);
    if (i == s.size()) {
      rest_ = {};
      return false;
    }
    raw.clear();
    while (i < s.size()) {
      if (s[i] == '\\') {
        ++i;  // the backslash itself is dropped
        if (i == s.size()) break;
        const std::size_t len = base::utf8::read(s, i).length;
        raw.append(s.substr(i, len));
        i += len;
        continue;
      }
      if (separator_at(s, i) != 0) break;
      raw.push_back(s[i]);
      ++i;
    }
    rest_ = s.substr(i);
    if (raw.empty()) continue;  // only a lone trailing backslash
    out.clear();
    append_lower(out, raw);
    return true;
  }
}

Words tokenize_for_vocab(std::string_view text) noexcept { return Words(text); }

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(4);
  Words words(text);
  std::string token;
  while (words.next(token)) out.push_back(std::move(token));
  return out;
}

}  // namespace velmor::search::text
