// search::query (lexer): the cursor the query parser reads the query string
// with, and its primitive readers: white space, single characters, where a
// bare word ends, counts, numbers and "$name" parameters.
//
// Every syntax error of the query language is written by `syntax_error_at`,
// so that each carries the byte offset it refers to and up to 16 characters
// of the query from there: enough for a client to find the spot in a long
// query without echoing all of it back.
//
// Positions are byte offsets and always sit on a character boundary. Bytes
// that are not UTF-8 read as one U+FFFD character per broken sequence (the
// commands hand in text, so this only keeps the cursor sound).
//
// Concurrency: a Lexer borrows the query text and the parameters for one
// parse on one thread; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::search::query {

// The command's PARAMS: name -> value bytes; names compare byte for byte.
using Params = std::map<std::string, std::string, std::less<>>;

// The characters that end a bare word: Unicode white space and " ( ) @ [ ] { | } ~.
bool is_word_end(char32_t c) noexcept;

// "Syntax error at offset {pos} near {up to 16 characters from pos}"; the
// near-text starts at min(pos, text length) and is empty at the end.
std::string syntax_error_at(std::string_view text, std::size_t pos);

class Lexer {
 public:
  Lexer(std::string_view text, const Params& params) noexcept : text_(text), params_(params) {}

  std::size_t pos() const noexcept { return pos_; }
  void set_pos(std::size_t pos) noexcept { pos_ = pos; }
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  std::string_view text() const noexcept { return text_; }
  std::string_view rest() const noexcept { return text_.substr(pos_); }
  bool rest_starts(std::string_view s) const noexcept { return rest().substr(0, s.size()) == s; }

  // The character at pos, or none at the end; does not move.
  std::optional<char32_t> peek() const noexcept;
  // The character at pos, moving past it; none (and no move) at the end.
  std::optional<char32_t> bump() noexcept;
  // Consumes `c` when it is the next character.
  bool eat(char32_t c) noexcept;
  // Moves past white space.
  void skip_ws() noexcept;

  std::string syntax_error_at(std::size_t pos) const { return query::syntax_error_at(text_, pos); }

  // The value of parameter `name`, or "No such parameter `name`" in `err`.
  const std::string* param(std::string_view name, std::string& err) const;
  // The same, and the value must be UTF-8: else "Parameter `name` is not text".
  const std::string* param_text(std::string_view name, std::string& err) const;

  // A non-negative 64-bit integer: "+"? digits; "$name" reads the parameter.
  // Else "Syntax error: '{text}' is not a non-negative integer".
  std::optional<uint64_t> count(std::string_view text, std::string& err) const;
  // A floating-point number, the infinity words, or "$name"; else
  // "Syntax error: '{text}' is not a number".
  std::optional<double> number(std::string_view text, std::string& err) const;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  const Params& params_;
};

// Strict decimal floating-point syntax (optional sign, ".5" and "5." allowed,
// optional exponent, "inf", "infinity" and "nan" in any case), whole text.
std::optional<double> read_number(std::string_view text) noexcept;

}  // namespace velmor::search::query
