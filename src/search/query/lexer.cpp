/*
 * Moves a byte cursor through the query text one whole character at a time, and turns words cut
 * from that text into integers, doubles or parameter values. The cursor calls report the end of
 * the text as none or false. The value readers take a piece of text, leave the cursor where it is
 * and write a message to err when they fail. count and number look a "$name" up through param_text
 * before converting it, and number leaves the conversion itself to read_number.
 */
#include "search/query/lexer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace velmor::search::query {

namespace {

// Needs pos < text.size(), which the callers check first. len receives the byte length of the
// character, so pos + len is the next character boundary. ASCII takes the short way round the full
// UTF-8 reader.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) noexcept {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  const base::utf8::Sequence s = base::utf8::read(text, pos);
  len = s.length;
  return s.code_point;
}

// The whole of [s, s + n) as an unsigned decimal double; a value beyond the
// double range reads as infinity (or zero), as strtod gives it.
std::optional<double> whole_double(const char* s, std::size_t n) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s, s + n, v);
  // The stop position is tested before the range error because from_chars moves it past the number
  // even when the value does not fit: "1e999" goes on to strtod, while "1e999x" is refused here.
  if (p != s + n) return std::nullopt;
  // from_chars leaves v unchanged on a range error, so the text is read again; strtod needs a
  // terminating zero, hence the string copy.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(s, n).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

bool is_word_end(char32_t c) noexcept {
  switch (c) {
    case '"': case '(': case ')': case '@': case '[': case ']': case '{': case '|': case '}': case '~':
      return true;
    default:
      return c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : base::is_unicode_space(c);
  }
}

std::string syntax_error_at(std::string_view text, std::size_t pos) {
  // Clamped because substr throws when it starts beyond the end; the message still prints pos as
  // it was given.
  const std::size_t from = pos < text.size() ? pos : text.size();
  std::size_t end = from;
  for (int n = 0; n < 16 && end < text.size(); ++n) {
    std::size_t len = 0;
    decode_at(text, end, len);
    end += len;
  }
  std::string out = "Syntax error at offset ";
  out += std::to_string(pos);
  out += " near ";
  out.append(text.substr(from, end - from));
  return out;
}

std::optional<char32_t> Lexer::peek() const noexcept {
  if (at_end()) return std::nullopt;
  std::size_t len = 0;
  return decode_at(text_, pos_, len);
}

std::optional<char32_t> Lexer::bump() noexcept {
  if (at_end()) return std::nullopt;
  std::size_t len = 0;
  const char32_t c = decode_at(text_, pos_, len);
  pos_ += len;
  return c;
}

bool Lexer::eat(char32_t c) noexcept {
  if (at_end()) return false;
  std::size_t len = 0;
  if (decode_at(text_, pos_, len) != c) return false;
  pos_ += len;
  return true;
}

void Lexer::skip_ws() noexcept {
  while (pos_ < text_.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(text_, pos_, len);
    const bool space = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : base::is_unicode_space(c);
    if (!space) return;
    pos_ += len;
  }
}

const std::string* Lexer::param(std::string_view name, std::string& err) const {
  const auto it = params_.find(name);
  if (it == params_.end()) {
    err = "No such parameter `";
    err.append(name);
    err += '`';
    return nullptr;
  }
  return &it->second;
}

const std::string* Lexer::param_text(std::string_view name, std::string& err) const {
  const std::string* v = param(name, err);
  // Only this reader insists on UTF-8. param leaves the bytes unchecked, since it also serves
  // vector blobs.
  if (v && !base::utf8::valid(*v)) {
    err = "Parameter `";
    err.append(name);
    err += "` is not text";
    return nullptr;
  }
  return v;
}

std::optional<uint64_t> Lexer::count(std::string_view text, std::string& err) const {
  if (!text.empty() && text[0] == '$') {
    const std::string* v = param_text(text.substr(1), err);
    if (!v) return std::nullopt;
    // The value replaces the text once and is not looked up again, so a parameter holding "$m"
    // fails as a non-number. The error message then quotes the value, not the parameter's name.
    text = *v;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  uint64_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
  }
  if (ok) {
    // With nothing but digits left, overflow is what can still fail: 18446744073709551615 is read,
    // and one more is refused.
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    ok = ec == std::errc() && p == digits.data() + digits.size();
  }
  if (!ok) {
    err = "Syntax error: '";
    err.append(text);
    err += "' is not a non-negative integer";
    return std::nullopt;
  }
  return value;
}

std::optional<double> read_number(std::string_view text) noexcept {
  bool negative = false;
  // The sign is taken off here and put back on the result: "-5" is read as 5 and negated. A second
  // sign, as in "+-5", is refused below.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, and "nan(...)" is not a number
  // of the query language.
  if (text.empty() || text[0] == '+' || text[0] == '-' || text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  // Lets usual numbers be lower-cased without an allocation. It holds no terminating zero, because
  // whole_double is given the length.
  char buf[64];
  if (text.size() > sizeof buf) {
    // Long digit strings are legal; only the case folding needs a copy.
    const std::string lowered = base::ascii_lower(text);
    const std::optional<double> v = whole_double(lowered.data(), lowered.size());
    if (!v) return std::nullopt;
    return negative ? -*v : *v;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::optional<double> v = whole_double(buf, text.size());
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

std::optional<double> Lexer::number(std::string_view text, std::string& err) const {
  if (!text.empty() && text[0] == '$') {
    const std::string* v = param_text(text.substr(1), err);
    if (!v) return std::nullopt;
    text = *v;
  }
  if (std::optional<double> v = read_number(text)) return v;
  err = "Syntax error: '";
  err.append(text);
  err += "' is not a number";
  return std::nullopt;
}

}  // namespace velmor::search::query
