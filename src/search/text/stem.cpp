/*
 * Turns text into index words and stems single words with Snowball. A word passes the length,
 * language and UTF-8 tests before it reaches a stemmer, which comes from a per-thread cache, so
 * stemming takes no lock. The library's result lies in a buffer owned by that stemmer and is
 * copied out before the stemmer is used again. The minimum length is one atomic shared by all
 * threads, and only the indexing path consults it.
 */
#include "search/text/stem.h"

#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.h"
#include "search/text/stopwords.h"
#include "search/text/tokenize.h"

namespace velmor::search::text {

namespace {

// Ties the enum to the id range of search::LANGUAGES, which sizes the arrays below. A language
// added on one side only stops the build instead of indexing past an array.
static_assert(static_cast<std::size_t>(Language::Yiddish) + 1 == search::LANGUAGES);

// The Snowball algorithm of each language, by id; null: no stemmer.
constexpr std::array<const char*, search::LANGUAGES> ALGORITHMS = [] {
  // Starts with null for every language, so one without an assignment below has no stemmer.
  std::array<const char*, search::LANGUAGES> a{};
  a[static_cast<int>(Language::Arabic)] = "arabic";
  a[static_cast<int>(Language::Danish)] = "danish";
  a[static_cast<int>(Language::Dutch)] = "dutch";
  a[static_cast<int>(Language::English)] = "english";
  a[static_cast<int>(Language::Finnish)] = "finnish";
  a[static_cast<int>(Language::French)] = "french";
  a[static_cast<int>(Language::German)] = "german";
  a[static_cast<int>(Language::Greek)] = "greek";
  a[static_cast<int>(Language::Hungarian)] = "hungarian";
  a[static_cast<int>(Language::Italian)] = "italian";
  a[static_cast<int>(Language::Norwegian)] = "norwegian";
  a[static_cast<int>(Language::Portuguese)] = "portuguese";
  a[static_cast<int>(Language::Romanian)] = "romanian";
  a[static_cast<int>(Language::Russian)] = "russian";
  a[static_cast<int>(Language::Spanish)] = "spanish";
  a[static_cast<int>(Language::Swedish)] = "swedish";
  a[static_cast<int>(Language::Tamil)] = "tamil";
  a[static_cast<int>(Language::Turkish)] = "turkish";
  return a;
}();

// This thread's stemmers, made on first use per language.
class ThreadStemmers {
 public:
  ThreadStemmers() = default;
  ThreadStemmers(const ThreadStemmers&) = delete;
  ThreadStemmers& operator=(const ThreadStemmers&) = delete;
  // Runs at thread exit. Copying is deleted because two owners would free the same stemmers twice.
  ~ThreadStemmers() {
    for (sb_stemmer* s : made_) {
      if (s) sb_stemmer_delete(s);
    }
  }

  // Call only after has_stemmer has returned true: the index is not checked here, and a null
  // algorithm name would go to the library. A failed creation leaves the slot null, so the next
  // call tries again.
  sb_stemmer* get(Language language) {
    const auto i = static_cast<std::size_t>(language);
    if (!made_[i]) made_[i] = sb_stemmer_new(ALGORITHMS[i], "UTF_8");
    return made_[i];
  }

 private:
  std::array<sb_stemmer*, search::LANGUAGES> made_{};
};

thread_local ThreadStemmers STEMMERS;

bool all_ascii(std::string_view s) noexcept {
  for (char c : s) {
    // The cast matters where char is signed: byte 0xC3 would read as -61 and pass for ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::optional<Language> parse_language(std::string_view name) noexcept {
  const std::optional<uint8_t> id = search::parse_language(name);
  if (!id) return std::nullopt;
  return static_cast<Language>(*id);
}

Language LanguageOptions::of(std::optional<std::string_view> value) const noexcept {
  if (value && base::utf8::valid(*value)) {
    if (std::optional<Language> l = parse_language(*value)) return *l;
  }
  return default_language;
}

void set_min_stem_len(uint64_t n) noexcept {
  // Relaxed order is enough because the number stands alone and no other data is published through
  // it. An n of 0 stores 2, and 7 stores 7.
  MIN_STEM_LEN.store(std::max(n, MIN_STEM_LEN_FLOOR), std::memory_order_relaxed);
}

bool has_stemmer(Language language) noexcept {
  const auto i = static_cast<std::size_t>(language);
  return i < ALGORITHMS.size() && ALGORITHMS[i] != nullptr;
}

std::optional<std::string> stem_of(Language language, std::string_view word) {
  // ASCII is already valid UTF-8, so the full validation runs only for words with a high byte.
  if (!has_stemmer(language) || (!all_ascii(word) && !base::utf8::valid(word))) return std::nullopt;
  sb_stemmer* stemmer = STEMMERS.get(language);
  if (!stemmer) return std::nullopt;
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (!stem) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
}

bool append_index_stem(std::string& out, Language language, std::string_view word) {
  // The length counts bytes, not letters: "été" is 5 bytes in UTF-8 and passes a minimum of 4.
  if (word.size() < MIN_STEM_LEN.load(std::memory_order_relaxed) || !has_stemmer(language)) return false;
  // Snowball reads its input as UTF-8; a word that is not (possible only for
  // a value that was not text) is kept unstemmed rather than fed to it.
  if (!all_ascii(word) && !base::utf8::valid(word)) return false;
  sb_stemmer* stemmer = STEMMERS.get(language);
  if (!stemmer) return false;  // out of memory inside the library
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (!stem) return false;
  const auto len = static_cast<std::size_t>(sb_stemmer_length(stemmer));
  // This view points into the stemmer's own buffer, which the next call on the same stemmer
  // overwrites, so it is appended before returning.
  const std::string_view s(reinterpret_cast<const char*>(stem), len);
  if (s == word) return false;
  out.append(s);
  return true;
}

std::optional<std::string> index_stem_of(Language language, std::string_view word) {
  std::string stem;
  if (!append_index_stem(stem, language, word)) return std::nullopt;
  return stem;
}

// With stemming on, English "running" gives "running" and then "+run". A word that is too short or
// equal to its stem gives one entry.
std::vector<std::string> index_words(const std::vector<std::string>* stopwords, FieldAnalysis field,
                                     Language language, std::string_view text) {
  std::vector<std::string> out;
  out.reserve(4);
  Words words(text);
  std::string token;
  std::string stem;
  while (words.next(token)) {
    if (is_stopword(stopwords, token)) continue;
    if (field.stemmed) {
      // Sets the marker afresh each round, which also gives the string a known value after the
      // move below. If no stem is appended, the lone "+" is never pushed.
      stem.assign(1, '+');
      if (append_index_stem(stem, language, token)) {
        // The token is moved only after the stemmer has read it.
        out.push_back(std::move(token));
        out.push_back(std::move(stem));
        continue;
      }
    }
    out.push_back(std::move(token));
  }
  return out;
}

}  // namespace velmor::search::text
