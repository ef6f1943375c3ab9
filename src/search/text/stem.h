// search::text (stem): languages, Snowball stemming and the index words of a
// TEXT value.
//
// Index words are a value's tokens without stopwords, each followed by "+"
// and its stem when the document's language has a stemmer and the stem
// differs from the word. The "+" marks a stem entry: since "+" separates
// tokens, a token starts with it only when the text escaped it, and the text
// index stores every such word as a stem entry.
//
// 18 of the 31 languages have a stemmer, by a fixed table (the stemming
// library ships more; those languages stay unstemmed, as do the others).
// English uses the "english" algorithm, never the older "porter" one.
// A Snowball stemmer is not safe to share, so each thread makes its own per
// language on first use and frees them when it ends.
//
// `MIN_STEM_LEN` is the process-wide minimum byte length of a word to be
// stemmed (at least 2, 4 at start); CONFIG SET search-min-stem-len and the
// search settings change it at run time. Readers load it at each use, so a
// change applies to words analysed after it; stems already stored stay.
//
// Concurrency: everything here may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/schema.h"

namespace velmor::search::text {

// One of the 31 languages of search::language_name, by id (english = 7).
enum class Language : uint8_t {
  Arabic = 0, Armenian, Basque, Catalan, Chinese, Danish, Dutch, English, Finnish, French, German,
  Greek, Hindi, Hungarian, Indonesian, Irish, Italian, Lithuanian, Malay, Nepali, Norwegian,
  Portuguese, Romanian, Russian, Serbian, Spanish, Swedish, Tagalog, Tamil, Turkish, Yiddish,
};

// The language of that name, ASCII case ignored; none for any other text.
std::optional<Language> parse_language(std::string_view name) noexcept;

// An index's language settings.
struct LanguageOptions {
  Language default_language = Language::English;
  std::optional<std::string> language_field;  // LANGUAGE_FIELD

  // The language of a document whose language field holds `value` (none: no
  // such field): the language it names when it is UTF-8 naming one of the
  // 31, otherwise the default.
  Language of(std::optional<std::string_view> value) const noexcept;
};

inline std::atomic<uint64_t> MIN_STEM_LEN{4};
inline constexpr uint64_t MIN_STEM_LEN_FLOOR = 2;
// Stores max(n, 2).
void set_min_stem_len(uint64_t n) noexcept;

bool has_stemmer(Language language) noexcept;

// The stem of `word`, only when the word has at least MIN_STEM_LEN bytes, the
// language has a stemmer and the stem differs from the word.
std::optional<std::string> index_stem_of(Language language, std::string_view word);
// The stemmer's output for `word` whatever its length, equal to the word or
// not (the query side widens terms with it); none when the language has no
// stemmer or the word is not UTF-8.
std::optional<std::string> stem_of(Language language, std::string_view word);
// The index_stem_of test; the stem is appended to `out` (nothing appended when false).
bool append_index_stem(std::string& out, Language language, std::string_view word);

// How a field's value is analysed: stems are added only for a TEXT field
// without NOSTEM.
struct FieldAnalysis {
  bool stemmed = true;
  static FieldAnalysis of(const SchemaField& field) noexcept {
    return {field.type == FieldType::Text && !field.options.nostem};
  }
};

// The index words of one TEXT value. `stopwords` is the index's own list, or
// null for the built-in one.
std::vector<std::string> index_words(const std::vector<std::string>* stopwords, FieldAnalysis field,
                                     Language language, std::string_view text);

}  // namespace velmor::search::text
