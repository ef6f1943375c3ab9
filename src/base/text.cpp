/*
 * Parses numbers and handles ASCII case, UTF-8 text and log escaping. The signed and unsigned
 * readers strip a sign and leave the digits and the 64-bit overflow check to read_digits. The
 * trimming, splitting and escaping loops step through next_code_point, which moves the index
 * itself, and they copy or slice the original bytes instead of encoding the code point again.
 */
#include "base/text.h"

#include <limits>

#include "base/utf8.h"

namespace velmor::base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<uint64_t> read_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a 5 still fits and gives 2^64 - 1, while a 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<uint64_t> read_unsigned(std::string_view word, uint64_t max) {
  // One plus sign is dropped; a lone `+` leaves no digits and gives none.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  std::optional<uint64_t> n = read_digits(word);
  if (!n || *n > max) return std::nullopt;
  return n;
}

std::optional<int64_t> read_signed(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  std::optional<uint64_t> n = read_digits(word);
  if (!n) return std::nullopt;
  constexpr uint64_t max_magnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic avoids
    // signed overflow there.
    if (*n > max_magnitude + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *n);  // two's complement: -2^63 included
  }
  if (*n > max_magnitude) return std::nullopt;
  return static_cast<int64_t>(*n);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, so bytes of UTF-8 sequences must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  base::utf8::append_lossy(out, bytes);
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return base::utf8::valid(bytes); }

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const base::utf8::Sequence q = base::utf8::read(text, i);
  // The loops below have no step of their own and rely on this one to end.
  i += q.length;
  return q.code_point;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    if (!is_unicode_space(c)) {
      if (!seen) start = at;
      seen = true;
      // The end moves only past non-space characters, so ` a b ` gives start 1, end 4 and the view
      // `a b`, which points into the caller's buffer.
      end = i;
    }
  }
  return seen ? text.substr(start, end - start) : std::string_view();
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    if (is_unicode_space(c)) {
      // in_word keeps runs of spaces from adding empty words.
      if (in_word) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      current.clear();
      in_word = false;
    } else {
      current.append(text.substr(at, i - at));
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(current));
  return words;
}

std::string escape_for_log(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t from = i;
    char32_t c = base::next_code_point(text, i);
    switch (c) {
      // continue goes on with the outer loop, so an escaped character skips the copy at the
      // bottom.
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;
      case '"': out += "\\\""; continue;
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned digit = (c >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
          out.push_back(HEX[digit]);
          started = true;
        }
      }
      out.push_back('}');
    } else {
      out.append(text.substr(from, i - from));
    }
  }
  return out;
}

}  // namespace velmor::base
