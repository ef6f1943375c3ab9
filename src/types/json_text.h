// json_text: our strict reader and compact writer of JSON text for JsonDoc.
//
// The JSON library behind types::JsonDoc is used for its tree only; its own
// parser and `dump` throw and follow other rules, so every byte of client JSON
// goes through here instead.
//
// Reader (`read`): RFC 8259, exactly one value with optional white space
// around it. Containers may nest 127 deep (a budget of 128 levels, one taken
// per container opened, refused at 0). Numbers without fraction or exponent
// stay integers when they fit: unsigned 64-bit when non-negative, signed 64-bit
// when negative; "-0" is the double −0.0; every other number is the nearest
// double, and one beyond the double range is refused. Escapes follow RFC 8259;
// a lone surrogate is refused. A repeated object member keeps its first
// position and takes the last value. The reader never throws and recurses at
// most 128 levels whatever the input.
//
// Writer (`write_compact`): no white space; strings with the minimal escapes
// (quote, backslash, control bytes) and every other byte as it is; integers in
// decimal; doubles by `write_double`.
//
// Concurrency: stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/json.h"

namespace velmor::types::json_text {

// The nesting budget of the reader: texts may nest at most MAX_NESTING - 1
// containers.
inline constexpr std::size_t MAX_NESTING = 128;

// The value of `text`, or nothing when it is not exactly one valid JSON value
// (including invalid UTF-8 and nesting 128 deep or deeper).
std::optional<JsonDoc> read(std::string_view text);

// Appends the compact JSON text of `v`.
void write_compact(const JsonDoc& v, std::string& out);
inline std::string to_compact(const JsonDoc& v) {
  std::string out;
  out.reserve(128);
  write_compact(v, out);
  return out;
}

// Appends a JSON string literal of `s` (quoted, minimal escapes).
void write_string(std::string_view s, std::string& out);

// Appends a double as JSON text: the shortest digits that read back as the
// same double; plain notation for decimal exponents −5 … 15 with ".0" on
// integral values (3.0, 0.00001, 1000000000000000.0), else one digit, the
// other digits after ".", then "e+" or "e-" and the exponent (1e+16, 1.5e-7).
// Zero is "0.0", negative zero "-0.0".
// REQUIRES: v is finite.
void write_double(double v, std::string& out);

// Appends any number of the tree (integer forms in decimal, doubles as above).
// REQUIRES: v.is_number().
void write_number(const JsonDoc& v, std::string& out);

// ---- escapes ------------------------------------------------------------------

// The one decoder of backslash escapes in quoted strings: the reader above
// and the JSONPath engine's string literals use it, with rules that differ in
// two places.
struct EscapeRules {
  // A backslash before any character but b, f, n, r, t and u gives that
  // character (JSONPath); else only '"', '\' and '/' do, and any other
  // escape is refused (JSON text).
  bool any_character = false;
  // A high surrogate escape followed by a low one gives their code point
  // (JSON text); else every surrogate escape is refused (JSONPath).
  bool surrogate_pairs = true;
};

enum class Escape : uint8_t {
  ok,
  bad_unicode,  // "\u" not followed by four hex digits the rules accept
  refused,      // an escape character the rules do not know
};

// Decodes the escape whose character after the backslash is `text[at]`:
// appends what it stands for to `out` as UTF-8 and moves `at` past it. On
// bad_unicode `at` stands just after the "u".
// REQUIRES: at < text.size().
Escape decode_escape(std::string_view text, std::size_t& at, EscapeRules rules, std::string& out);
Escape decode_escape(std::u32string_view text, std::size_t& at, EscapeRules rules, std::string& out);

}  // namespace velmor::types::json_text
