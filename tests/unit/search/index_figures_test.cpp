// What FT.INFO will show for one document under an index with one TEXT
// field: its number of terms (plain terms of the dictionary) and records
// (document-set memberships), from analysis through the text index; and the
// tag values and spell-check vocabulary of a few documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/postings/postings_lock.h"
#include "search/text/stem.h"
#include "search/text/text_index.h"
#include "search/text/text_write.h"

namespace index_figures_test {
namespace {

namespace t = velmor::search::text;
namespace p = velmor::search::postings;
namespace s = velmor::search;

struct Figures {
  uint64_t terms, records;
  bool operator==(const Figures&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Figures& f) {
  return o << "{terms " << f.terms << ", records " << f.records << "}";
}

// Indexes `value` as field t of document 1, as the indexing hook does.
Figures index_one(std::string_view value, t::Language language = t::Language::English, bool nostem = false) {
  t::TextIndex ix;
  const std::vector<t::FieldWords> fields{{0, t::index_words(nullptr, {!nostem}, language, value)}};
  ix.set(1, fields, std::vector<uint32_t>{1});
  return {ix.plain_terms(), ix.entries()};
}

TEST(IndexFigures, TermsAndRecordsOfOneDocument) {
  EXPECT_EQ(index_one("Running dogs"), (Figures{2, 4}));
  EXPECT_EQ(index_one("Running dogs", t::Language::English, true), (Figures{2, 2}));
  EXPECT_EQ(index_one("Running dogs", t::Language::Chinese), (Figures{2, 2}));
  EXPECT_EQ(index_one("etxeak mendiak", t::Language::Basque), (Figures{2, 2}));
  EXPECT_EQ(index_one("news"), (Figures{1, 1}));  // a porter stemmer would add "+new"
  EXPECT_EQ(index_one("the cats"), (Figures{1, 2}));
  EXPECT_EQ(index_one("runs"), (Figures{1, 2}));
  const uint64_t saved = t::MIN_STEM_LEN.load();
  t::set_min_stem_len(5);
  EXPECT_EQ(index_one("runs"), (Figures{1, 1}));
  t::MIN_STEM_LEN.store(saved);
}

TEST(IndexFigures, TermsThroughTheTokenizer) {
  const struct {
    std::string value;
    uint64_t terms;
  } cases[] = {
      {"Hello, World!", 2}, {"don't", 2},        {"e-mail", 2},
      {"__init__", 1},      {"hello\\,world", 1}, {"a\u2014b", 1},
      {"one\u00A0two", 2},  {"ÉCOLE école", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(index_one(c.value).terms, c.terms) << c.value;
}

uint64_t tag_values(const p::Postings& postings) {
  uint64_t n = 0;
  for (const p::FieldPostings& f : postings.fields())
    if (const p::TagPostings* tag = f.tag()) n += tag->value_count();
  return n;
}

TEST(IndexFigures, TagValues) {
  for (const bool case_sensitive : {false, true}) {
    std::vector<s::SchemaField> schema(1);
    schema[0].identifier = "g";
    schema[0].type = s::FieldType::Tag;
    schema[0].options.case_sensitive = case_sensitive;
    auto lock = p::PostingsLock::make(schema);
    const p::FieldValue one[] = {{"g", " red ,, BLUE "}};
    lock->submit_write("d:1", one, true);
    EXPECT_EQ(tag_values(*lock->read()), 2u);
    const p::FieldValue a[] = {{"g", "Blue"}}, b[] = {{"g", "blue"}};
    lock->submit_write("d:1", a, true);
    lock->submit_write("d:2", b, true);
    EXPECT_EQ(tag_values(*lock->read()), case_sensitive ? 2u : 1u);
    lock->submit_remove("d:2");
    EXPECT_EQ(tag_values(*lock->read()), 1u);
    lock->submit_remove("d:1");
    EXPECT_EQ(tag_values(*lock->read()), 0u);
  }
}

// The spell checker's vocabulary is the live plain words: a deleted
// document's words leave it.
TEST(IndexFigures, LiveWordsFollowDeletes) {
  auto text = t::make_text_index();
  const std::vector<uint32_t> units{1};
  t::TextWrite{{}, {{0, t::index_words(nullptr, {true}, t::Language::English, "hello")}}, units, text}(1);
  t::TextWrite{{}, {{0, t::index_words(nullptr, {true}, t::Language::English, "help")}}, units, text}(2);
  auto words = [&] {
    std::vector<std::string> out;
    for (const auto& [id, w] : text->index.live_words()) out.emplace_back(w);
    return out;
  };
  EXPECT_EQ(words(), (std::vector<std::string>{"hello", "help"}));
  t::TextRemoval{units, text}(2);
  EXPECT_EQ(words(), (std::vector<std::string>{"hello"}));
}

}  // namespace
}  // namespace index_figures_test
