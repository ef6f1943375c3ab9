// Text analysis: the tokenizer (separators, escapes, Unicode lower-casing and
// its two states agreeing), stopwords, language names, and the index words
// of a value with their stems under the stemmer table and MIN_STEM_LEN.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search/text/stem.h"
#include "search/text/stopwords.h"
#include "search/text/tokenize.h"

namespace text_analysis_test {
namespace {

namespace t = velmor::search::text;
using Words = std::vector<std::string>;

// Restores the process-wide minimum after a test that changes it.
struct MinStemLen {
  uint64_t saved = t::MIN_STEM_LEN.load();
  ~MinStemLen() { t::MIN_STEM_LEN.store(saved); }
};

TEST(Tokenizer, CutsAtWhiteSpaceAndAsciiPunctuationOnly) {
  const struct {
    std::string text;
    Words tokens;
  } cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"don't", {"don", "t"}},
      {"e-mail", {"e", "mail"}},
      {"A+B", {"a", "b"}},
      {"a.b.c", {"a", "b", "c"}},
      {"__init__ snake_case", {"__init__", "snake_case"}},
      {"hello\\,world", {"hello,world"}},
      {"new\\ york", {"new york"}},
      {"\\-5", {"-5"}},
      {"\\", {}},
      {"x\\", {"x"}},
      {"\\\\y", {"\\y"}},
      {"\\+plus", {"+plus"}},
      {"ÉCOLE école", {"école", "école"}},
      {"one\u00A0two", {"one", "two"}},            // no-break space separates
      {"a\u2014b", {"a\u2014b"}},                    // an em dash does not
      {"東京都\u3001大阪", {"東京都\u3001大阪"}},   // ideographic comma is no separator
      {"東京\u3000大阪", {"東京", "大阪"}},         // ideographic space is
      {"x\u2003y\u205Fz\u0085w", {"x", "y", "z", "w"}},
      {"", {}},
      {" ,.;!? \t\n", {}},
      {"{a}[b]~c|d`e^f@g", {"a", "b", "c", "d", "e", "f", "g"}},
  };
  for (const auto& c : cases) EXPECT_EQ(t::tokens(c.text), c.tokens) << c.text;
}

TEST(Tokenizer, LowerCasesWithTheFullUnicodeMapping) {
  EXPECT_EQ(t::tokens("ΟΔΟΣ"), Words{"οδος"});           // final sigma
  EXPECT_EQ(t::tokens("ΣΑΣ Σ"), Words({"σας", "σ"}));      // a lone sigma is not final
  EXPECT_EQ(t::tokens("İstanbul"), Words{"i\u0307stanbul"});  // one character becomes two
  EXPECT_EQ(t::tokens("ẞTRASSE"), Words{"ßtrasse"});
  // Bytes that are not UTF-8 stay word bytes, unchanged.
  EXPECT_EQ(t::tokens("AB\xff\xfe CD"), Words({"ab\xff\xfe", "cd"}));
}

TEST(Tokenizer, ChoosesItsStateByBackslash) {
  EXPECT_FALSE(t::Words("plain text").escaped());
  EXPECT_TRUE(t::Words("one \\ backslash").escaped());
}

// The plain state and the escaped one agree on any text without a
// backslash: an appended separator and lone backslash put the same text in
// the escaped state without adding a token.
TEST(Tokenizer, BothStatesGiveTheSameTokens) {
  const std::vector<std::string> alphabet = {"a", "B", "_", "1", " ", ",", "-", "+", "'", "\u00A0", "\u2014", "É",
                                             "Σ", "σ", "ß", "İ", "東", "\u3000", "\u3001", "\t", "\xff"};
  std::mt19937 rng(46);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(t::tokens(text), t::tokens(text + " \\")) << text;
  }
}

TEST(Stopwords, BuiltInOwnAndEmptyLists) {
  for (const char* w : {"a", "the", "with", "there", "their", "these", "into", "or", "to", "was", "will"})
    EXPECT_TRUE(t::is_stopword(nullptr, w)) << w;
  for (const char* w : {"The", "those", "", "an ", "then ", "x", "thethe"}) EXPECT_FALSE(t::is_stopword(nullptr, w)) << w;
  const std::vector<std::string> own = {"foo", "the"};
  EXPECT_TRUE(t::is_stopword(&own, "foo"));
  EXPECT_TRUE(t::is_stopword(&own, "the"));
  EXPECT_FALSE(t::is_stopword(&own, "with"));  // the built-in list is not consulted
  const std::vector<std::string> none;
  EXPECT_FALSE(t::is_stopword(&none, "the"));
}

TEST(Languages, NamesAndDocumentLanguages) {
  for (const char* n : {"ENGLISH", "English", "english"}) EXPECT_EQ(t::parse_language(n), t::Language::English);
  EXPECT_EQ(t::parse_language("yiddish"), t::Language::Yiddish);
  for (const char* n : {"en", "englis", "english ", ""}) EXPECT_FALSE(t::parse_language(n)) << n;
  const t::LanguageOptions opts{t::Language::German, "lang"};
  EXPECT_EQ(opts.of("French"), t::Language::French);
  EXPECT_EQ(opts.of("klingon"), t::Language::German);
  EXPECT_EQ(opts.of(std::string_view("fr\xffnch")), t::Language::German);
  EXPECT_EQ(opts.of(std::nullopt), t::Language::German);
}

TEST(IndexWords, StemsFollowTheirWords) {
  const t::FieldAnalysis text{true}, nostem{false};
  const struct {
    t::FieldAnalysis field;
    t::Language language;
    std::string text;
    Words words;
  } cases[] = {
      {text, t::Language::English, "Running dogs", {"running", "+run", "dogs", "+dog"}},
      {text, t::Language::English, "the cats", {"cats", "+cat"}},
      {text, t::Language::English, "go run runs cat", {"go", "run", "runs", "+run", "cat"}},
      {text, t::Language::English, "news", {"news"}},  // "english", not porter ("new")
      {nostem, t::Language::English, "Running dogs", {"running", "dogs"}},
      {text, t::Language::Chinese, "Running dogs", {"running", "dogs"}},
      {text, t::Language::Basque, "etxeak mendiak", {"etxeak", "mendiak"}},  // the library has it; we do not
      {text, t::Language::German, "Häuser", {"häuser", "+haus"}},
      {text, t::Language::English, "the a of", {}},
      {text, t::Language::English, "\\+runs", {"+runs", "++run"}},
  };
  for (const auto& c : cases) EXPECT_EQ(t::index_words(nullptr, c.field, c.language, c.text), c.words) << c.text;
  const std::vector<std::string> own = {"dogs"};
  EXPECT_EQ(t::index_words(&own, text, t::Language::English, "the dogs"), Words({"the"}));
}

TEST(IndexWords, MinimumStemLengthCountsBytesAndHasAFloor) {
  MinStemLen restore;
  t::set_min_stem_len(5);
  EXPECT_EQ(t::index_words(nullptr, {true}, t::Language::English, "runs"), Words{"runs"});
  EXPECT_EQ(t::index_stem_of(t::Language::English, "dogs"), std::nullopt);
  t::set_min_stem_len(0);
  EXPECT_EQ(t::MIN_STEM_LEN.load(), 2u);
  EXPECT_EQ(t::index_stem_of(t::Language::English, "go"), std::nullopt);  // its own stem
  t::set_min_stem_len(1);
  EXPECT_EQ(t::MIN_STEM_LEN.load(), 2u);
}

TEST(IndexWords, RussianWordsAreStemmedByTheirByteLength) {
  MinStemLen restore;
  // "книги" is five characters but ten bytes: a minimum of 6 still stems it.
  t::set_min_stem_len(6);
  EXPECT_EQ(t::index_stem_of(t::Language::Russian, "книги"), std::optional<std::string>("книг"));
  t::set_min_stem_len(11);
  EXPECT_EQ(t::index_stem_of(t::Language::Russian, "книги"), std::nullopt);
}

// Each thread makes its own stemmers: many threads stemming at once give
// the answers one thread gives.
TEST(IndexWords, ThreadsStemIndependently) {
  const std::vector<std::pair<t::Language, std::string>> words = {
      {t::Language::English, "running"}, {t::Language::French, "chanteuses"}, {t::Language::German, "häuser"},
      {t::Language::Spanish, "corriendo"}, {t::Language::Swedish, "flickorna"}};
  std::vector<std::optional<std::string>> expected;
  for (const auto& [l, w] : words) expected.push_back(t::index_stem_of(l, w));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 500; ++round) {
        for (std::size_t k = 0; k < words.size(); ++k) {
          if (t::index_stem_of(words[k].first, words[k].second) != expected[k]) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(expected[0].has_value());
}

}  // namespace
}  // namespace text_analysis_test
