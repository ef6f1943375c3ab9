// search::text (tokenize): the one tokenizer of the search engine. Indexing
// of TEXT fields, the query language, highlighting, per-document evaluation
// and the spell checker's vocabulary all cut text into words here, so that
// query words and document words compare directly.
//
// A word (token) is a maximal run of non-separator characters, lower-cased
// with the full Unicode mapping (context-sensitive: a final capital sigma
// becomes a final small sigma; one character may become several). Separators
// are the Unicode White_Space characters and the 31 ASCII punctuation marks
// other than "_"; every other character, non-ASCII punctuation included,
// belongs to words. A backslash makes the next character (separator or not)
// part of the word and is itself dropped.
//
// Bytes that are not valid UTF-8 are word bytes and pass through unchanged.
//
// Concurrency: pure; a `Words` borrows its text and owns its state, so any
// thread may tokenize at any time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::search::text {

// White space (Unicode White_Space) or ASCII punctuation other than "_".
bool is_token_separator(char32_t c) noexcept;

// Appends the full Unicode lower-case form of `piece` to `out`.
void append_lower(std::string& out, std::string_view piece);
std::string lower(std::string_view piece);
// Appends the full Unicode upper-case form of `piece` (ß becomes SS).
void append_upper(std::string& out, std::string_view piece);
std::string upper(std::string_view piece);

// The tokens of one borrowed text, in text order.
//
// Two states, chosen once: a text holding a backslash is read character by
// character (escaped); any other text is split at separators and each piece
// lower-cased whole (plain), which skips the per-character copying. Both give
// the same tokens for a text without a backslash.
class Words {
 public:
  explicit Words(std::string_view text) noexcept;

  // The next token into `out` (replacing its contents); false when the text
  // is used up.
  bool next(std::string& out);
  bool escaped() const noexcept { return escaped_; }

 private:
  bool next_plain(std::string& out);
  bool next_escaped(std::string& out);

  std::string_view rest_;
  bool escaped_;
};

Words tokenize_for_vocab(std::string_view text) noexcept;

// Every token of the text, in order.
std::vector<std::string> tokens(std::string_view text);

}  // namespace velmor::search::text
