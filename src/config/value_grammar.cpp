/*
 * Turns setting texts into checked values, and builds the quoted or refusing texts that go back
 * out. The parsers match or scan their input and return a Parsed holding either the value or the
 * refusal text; nothing is kept between calls. parse_memory does the work for both other memory
 * readers, which differ only in the name they pass and in trimming. On the output side, refused
 * puts the text of invalid_value in front of a setter's own message, so the value shown there is
 * masked in one place.
 */
#include "config/value_grammar.h"

#include <limits>

#include "base/secrets.h"
#include "base/utf8.h"

namespace velmor::config {

namespace {

// ASCII ranges only, so the answer does not depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using base::read_digits;
}  // namespace

Parsed<uint64_t> parse_memory(std::string_view name, std::string_view value) {
  auto fail = [&] {
    return Parsed<uint64_t>::fail("invalid value '" + std::string(value) + "' for '" + std::string(name) +
                                  "': not a memory size");
  };
  std::string lower = ascii_lower(value);
  // The unit is the run of letters at the end, found by walking backwards: "10MB" is lowered to
  // "10mb", unit_at stops at 2, and the text splits into "10" and "mb".
  std::size_t unit_at = lower.size();
  while (unit_at > 0 && is_ascii_letter(lower[unit_at - 1])) --unit_at;
  std::string_view number = std::string_view(lower).substr(0, unit_at);
  std::string_view unit = std::string_view(lower).substr(unit_at);
  uint64_t multiplier;
  if (unit.empty() || unit == "b") {
    multiplier = 1;
  } else if (unit == "k") {
    multiplier = 1000;
  } else if (unit == "m") {
    multiplier = 1000000;
  } else if (unit == "g") {
    multiplier = 1000000000;
  } else if (unit == "kb") {
    multiplier = 1024;
  } else if (unit == "mb") {
    multiplier = 1048576;
  } else if (unit == "gb") {
    multiplier = 1073741824;
  } else {
    return fail();
  }
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::optional<uint64_t> n = read_digits(number);
  if (!n) return fail();
  // Dividing first detects overflow before the product can wrap. With "kb" the largest accepted
  // number is 18014398509481983; one more would be 2^64 bytes and is refused.
  if (*n > std::numeric_limits<uint64_t>::max() / multiplier) return fail();
  return Parsed<uint64_t>{*n * multiplier, {}};
}

Parsed<uint64_t> parse_memory_flag(std::string_view value) { return parse_memory("--maxmemory", value); }

std::optional<uint64_t> memory_value(std::string_view text) {
  // Tab to carriage return also covers newline, vertical tab and form feed.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // The name may be empty because only the value is returned and the refusal text is dropped.
  return parse_memory("", text).value;
}

Parsed<bool> parse_yes_no(std::string_view value) {
  std::string lower = ascii_lower(value);
  if (lower == "yes" || lower == "1" || lower == "true") return Parsed<bool>{true, {}};
  if (lower == "no" || lower == "0" || lower == "false") return Parsed<bool>{false, {}};
  return Parsed<bool>::fail("expected 'yes' or 'no', got '" + lower + "'");
}

Parsed<std::vector<std::string>> allowed_names(std::string_view value) {
  // Split at commas and white space; the text is UTF-8 (it came from the
  // command line or the configuration file, both checked), but stay safe on
  // stray bytes by treating an undecodable byte as an ordinary character.
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < value.size();) {
    const base::utf8::Sequence q = base::utf8::read(value, i);
    if (!q.valid) {
      // The byte joins the current piece, which the character check below then refuses, since it
      // takes only ASCII letters, digits, "-" and "_".
      current.push_back(value[i++]);
      continue;
    }
    const char32_t c = q.code_point;
    if (c == U',' || is_unicode_space(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified content, so it must be cleared before the next
      // piece is collected.
      current.clear();
    } else {
      current.append(value.substr(i, q.length));
    }
    i += q.length;
  }
  if (!current.empty()) pieces.push_back(std::move(current));

  std::vector<std::string> names;
  // Trailing dots go before the "*." test, so "*.Example.com." becomes "*.example.com", while a
  // lone "*." shrinks to "*" and is refused.
  for (std::string& piece : pieces) {
    while (!piece.empty() && piece.back() == '.') piece.pop_back();
    piece = ascii_lower(piece);
    std::string_view plain = piece;
    if (plain.substr(0, 2) == "*.") plain.remove_prefix(2);
    bool ok = true;
    // Length of the label being read. A dot that finds it at zero marks an empty label, as in ".a"
    // or "a..b".
    std::size_t label_len = 0;
    for (char c : plain) {
      if (c == '.') {
        if (label_len == 0) ok = false;
        label_len = 0;
      } else if (is_ascii_letter(c) || is_digit(c) || c == '-' || c == '_') {
        ++label_len;
      } else {
        ok = false;
      }
    }
    if (label_len == 0) ok = false;  // empty name, or an empty last label
    // One bad piece refuses the whole list. A value with no pieces at all, empty or only
    // separators, never gets here and yields an empty list.
    if (!ok) {
      return Parsed<std::vector<std::string>>::fail(
          "'" + piece + "' is not a DNS name, nor '*.' and one: '*' may only be the whole first label");
    }
    names.push_back(std::move(piece));
  }
  return Parsed<std::vector<std::string>>{std::move(names), {}};
}


std::string quote(std::string_view text) {
  // Quotes and "#" matter only as the first character, so a"b stays bare; an empty text has to
  // become "" to remain visible as a value.
  bool bare = !text.empty() && text.front() != '\'' && text.front() != '"' && text.front() != '#';
  for (std::size_t i = 0; bare && i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c == U'\\' || is_unicode_space(c)) bare = false;
  }
  if (bare) return std::string(text);
  std::string out = "\"";
  // Going byte by byte is fine for UTF-8: the escaped characters are ASCII and cannot occur inside
  // a multi-byte sequence.
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string refused(std::string_view name, std::string_view value, std::string_view error_text) {
  std::string message = to_utf8_lossy(error_text);
  // End of the last character that is not white space. It stays 0 for a blank message, which is
  // then erased entirely.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < message.size();) {
    char32_t c = next_code_point(message, i);
    if (!is_unicode_space(c)) keep = i;
  }
  message.erase(keep);
  if (message.size() >= 4 && message.compare(0, 4, "ERR ") == 0) message.erase(0, 4);
  return invalid_value(name, value) + ": " + message;
}

std::string invalid_value(std::string_view name, std::string_view value) {
  const std::string shown =
      base::is_secret_setting(name) ? std::string(base::HIDDEN) : "'" + std::string(value) + "'";
  return "invalid value " + shown + " for '" + std::string(name) + "'";
}

}  // namespace velmor::config
