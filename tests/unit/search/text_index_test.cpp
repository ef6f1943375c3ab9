// The text index: term ids, records, document sets with their two forms, the
// counters FT.INFO reports, the three text writers, and the whole index
// against a naive model under random writes and removals.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/schema.h"
#include "search/text/stem.h"
#include "search/text/text_index.h"
#include "search/text/text_write.h"

namespace text_index_test {
namespace {

namespace t = velmor::search::text;
namespace s = velmor::search;
using Words = std::vector<std::string>;
using t::FieldWords;

constexpr uint32_t H = t::RECORD_HEADER;
constexpr uint32_t STEM = t::RECORD_STEM;

std::vector<uint32_t> record(const t::TextIndex& ix, uint32_t d) {
  auto r = ix.record(d);
  return {r.begin(), r.end()};
}

// The words of one field of a record (field 0 unless said).
Words words_of(const t::TextIndex& ix, uint32_t d, uint32_t field = 0) {
  Words out;
  bool in = false;
  for (uint32_t e : ix.record(d)) {
    if (e & t::RECORD_HEADER) {
      in = (e & 0xFFFF) == field;
    } else if (in) {
      out.push_back(ix.terms()[e & t::RECORD_TERM_MASK].word);
    }
  }
  return out;
}

std::vector<uint32_t> set_of(const t::TextIndex& ix, std::string_view word, uint16_t field) {
  const auto id = ix.term(word);
  if (!id) return {};
  const t::DocSet* set = ix.terms()[*id].set_of(field);
  return set ? set->ids() : std::vector<uint32_t>{};
}

TEST(TextIndex, FirstDocumentBuildsTermsRecordAndCounters) {
  t::TextIndex ix;
  ASSERT_TRUE(ix.set(5, std::vector<FieldWords>{{0, {"hello", "world"}}}, std::vector<uint32_t>{1}));
  EXPECT_EQ(ix.term("hello"), 0u);
  EXPECT_EQ(ix.term("world"), 1u);
  EXPECT_EQ(ix.plain_terms(), 2u);
  EXPECT_EQ(ix.record_slots(), 6u);
  EXPECT_EQ(record(ix, 5), (std::vector<uint32_t>{H | 0, 0, 1}));
  EXPECT_EQ(set_of(ix, "hello", 0), std::vector<uint32_t>{5});
  EXPECT_EQ(ix.terms()[1].doc_count, 1u);
  EXPECT_EQ(ix.entries(), 2u);
  EXPECT_EQ(ix.text_docs(), 1u);
  EXPECT_EQ(ix.total_len(), 2u);

  // The same text again changes nothing.
  ix.set(5, std::vector<FieldWords>{{0, {"hello", "world"}}}, std::vector<uint32_t>{1});
  EXPECT_EQ(record(ix, 5), (std::vector<uint32_t>{H | 0, 0, 1}));
  EXPECT_EQ(ix.entries(), 2u);
  EXPECT_EQ(ix.total_len(), 2u);

  // A plain word no document holds keeps its id and is still found.
  ix.set(5, std::vector<FieldWords>{{0, {"hello"}}}, std::vector<uint32_t>{1});
  EXPECT_EQ(set_of(ix, "world", 0), std::vector<uint32_t>{});
  EXPECT_EQ(ix.term("world"), 1u);
  EXPECT_EQ(ix.terms()[1].doc_count, 0u);
  const auto live = ix.live_words();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].second, "hello");
  EXPECT_EQ(ix.plain_terms(), 2u);
}

TEST(TextIndex, StemTermsAreRecycledPlainTermsAreNot) {
  t::TextIndex ix;
  const std::vector<uint32_t> units{1};
  ix.set(1, std::vector<FieldWords>{{0, {"running", "+run"}}}, units);
  EXPECT_EQ(record(ix, 1), (std::vector<uint32_t>{H, 0, STEM | 1}));
  EXPECT_EQ(ix.plain_terms(), 1u);
  EXPECT_EQ(ix.total_len(), 1u);  // a stem entry adds no length
  ix.set(1, std::vector<FieldWords>{{0, {"dog"}}}, units);
  EXPECT_FALSE(ix.term("+run").has_value());
  EXPECT_TRUE(ix.term("running").has_value());
  EXPECT_EQ(ix.free_ids(), std::vector<uint32_t>{1});
  ix.set(2, std::vector<FieldWords>{{0, {"cat"}}}, units);
  EXPECT_EQ(ix.term("cat"), 1u);  // took the freed id
  // An escaped plus makes a plain token that is stored as a stem entry.
  ix.set(3, std::vector<FieldWords>{{0, {"+plus"}}}, units);
  EXPECT_EQ(ix.plain_terms(), 3u);
  EXPECT_EQ(ix.text_docs(), 2u);  // document 3 has no weighted length
  ix.set(3, std::vector<FieldWords>{{0, {}}}, units);
  EXPECT_FALSE(ix.term("+plus").has_value());
}

TEST(TextIndex, FieldsAreReplacedOnlyWhenListed) {
  t::TextIndex ix;
  const std::vector<uint32_t> units{1, 3, 1};
  ix.set(0, std::vector<FieldWords>{{0, {"a"}}, {2, {"c", "d"}}}, units);
  ix.set(0, std::vector<FieldWords>{{1, {"b", "b"}}}, units);
  EXPECT_EQ(record(ix, 0), (std::vector<uint32_t>{H | 0, 0, H | 1, 3, 3, H | 2, 1, 2}));
  EXPECT_EQ(ix.total_len(), 1u + 6u + 2u);
  EXPECT_EQ(ix.entries(), 4u);
  // Emptying every field removes the record and the document's length.
  ix.set(0, std::vector<FieldWords>{{0, {}}, {1, {}}, {2, {}}}, units);
  EXPECT_TRUE(record(ix, 0).empty());
  EXPECT_EQ(ix.text_docs(), 0u);
  EXPECT_EQ(ix.total_len(), 0u);
  EXPECT_EQ(ix.entries(), 0u);
  // Nothing to remove and nothing to write: no change at all.
  ix.set(9, std::vector<FieldWords>{{0, {}}}, units);
  EXPECT_EQ(ix.record_slots(), 10u);
  EXPECT_EQ(ix.text_docs(), 0u);
}

TEST(DocSet, TurnsIntoABitmapWhenDenseAndBackWellBelow) {
  // 64 ids over 1000 slots: dense (64 x 32 > 1000); over 3000: still sorted.
  for (const auto& [universe, bitmap] : std::vector<std::pair<uint64_t, bool>>{{1000, true}, {3000, false}}) {
    t::DocSet set;
    for (uint32_t i = 0; i < 63; ++i) set.insert(i * 10, universe);
    EXPECT_FALSE(set.is_bitmap());
    set.insert(999, universe);
    EXPECT_EQ(set.is_bitmap(), bitmap) << universe;
    EXPECT_EQ(set.size(), 64u);
  }
  // Over 10000 slots a bitmap returns to an array at 156 members, not 157.
  t::DocSet set;
  for (uint32_t i = 0; i < 400; ++i) set.insert(i, 10000);
  ASSERT_TRUE(set.is_bitmap());
  for (uint32_t i = 399; i >= 157; --i) set.remove(i, 10000);
  EXPECT_TRUE(set.is_bitmap());
  EXPECT_EQ(set.size(), 157u);
  set.remove(156, 10000);
  EXPECT_FALSE(set.is_bitmap());
  EXPECT_EQ(set.ids().size(), 156u);
  EXPECT_TRUE(set.contains(155));
  EXPECT_FALSE(set.insert(155, 10000));
  EXPECT_FALSE(set.remove(156, 10000));
}

// A term id must fit the record's 30 bits: words that would need a new id
// past the limit are left out, the document is still written with the rest
// and counted as a failure, and no entry carries a bad id.
TEST(TextIndex, WordsPastTheTermLimitAreLeftOut) {
  t::TextIndex ix(3);
  const std::vector<uint32_t> units{1};
  EXPECT_TRUE(ix.set(0, std::vector<FieldWords>{{0, {"a", "b"}}}, units));
  EXPECT_FALSE(ix.set(1, std::vector<FieldWords>{{0, {"a", "c", "d", "+d", "e", "b"}}}, units));
  EXPECT_EQ(record(ix, 1), (std::vector<uint32_t>{H, 0, 2, 1}));  // d, its stem and e left out
  EXPECT_EQ(ix.failures(), 1u);
  EXPECT_EQ(ix.terms().size(), 3u);
  EXPECT_EQ(ix.total_len(), 2u + 3u);
  // Known words still index, and a recycled stem id is usable again.
  EXPECT_TRUE(ix.set(2, std::vector<FieldWords>{{0, {"c", "a"}}}, units));
  EXPECT_EQ(ix.failures(), 1u);
}

TEST(TextWriters, WeightUnits) {
  std::vector<s::SchemaField> fields(6);
  const double weights[] = {2.9, 0.5, 0, 3, 1e12, 7};
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].options.weight = weights[i];
  fields[4].type = s::FieldType::Tag;  // only TEXT fields have units
  fields[5].options.noindex = true;    // and only indexed ones
  EXPECT_EQ(t::text_units(fields), (std::vector<uint32_t>{2, 1, 1, 3}));
  fields[4].type = s::FieldType::Text;
  EXPECT_EQ(t::text_units(fields).back(), 4294967295u);
}

TEST(TextWriters, ClosuresReplaceRestemAndRemove) {
  auto text = t::make_text_index();
  const std::vector<uint32_t> units{3, 1};
  auto write = [&](std::vector<FieldWords> words, std::vector<std::pair<uint16_t, bool>> restem,
                   t::Language language) {
    t::TextWrite w{std::move(restem), std::move(words), units, text, language};
    std::move(w)(7);
  };
  const auto& ix = text->index;
  write({{0, t::index_words(nullptr, {true}, t::Language::English, "running dogs")},
         {1, t::index_words(nullptr, {true}, t::Language::English, "houses")}},
        {}, t::Language::English);
  EXPECT_EQ(ix.total_len(), 2u * 3 + 1);  // WEIGHT 3 on field 0
  // The language changed; field 0 is re-stemmed in German, field 1 (NOSTEM)
  // keeps plain words only, the stems it had go.
  write({}, {{0, true}, {1, false}}, t::Language::German);
  Words german;
  for (const char* w : {"running", "dogs"}) {
    german.push_back(w);
    if (auto stem = t::index_stem_of(t::Language::German, w)) german.push_back("+" + *stem);
  }
  EXPECT_EQ(words_of(ix, 7), german);
  EXPECT_NE(german, Words({"running", "+run", "dogs", "+dog"}));
  EXPECT_FALSE(ix.term("+run").has_value());
  EXPECT_FALSE(ix.term("+hous").has_value());
  EXPECT_EQ(set_of(ix, "houses", 1), std::vector<uint32_t>{7});
  // Listing field 1 with no words removes it and keeps field 0.
  write({{1, {}}}, {}, t::Language::English);
  EXPECT_EQ(set_of(ix, "houses", 1), std::vector<uint32_t>{});
  EXPECT_EQ(set_of(ix, "dogs", 0), std::vector<uint32_t>{7});
  // Removal takes every group; removing a document without text is a no-op.
  t::TextRemoval{units, text}(7);
  EXPECT_TRUE(ix.record(7).empty());
  EXPECT_EQ(ix.text_docs(), 0u);
  EXPECT_EQ(ix.entries(), 0u);
  t::TextRemoval{units, text}(3);
  EXPECT_EQ(ix.record_slots(), 8u);
}

TEST(TextWriters, WriteTextUsesTheSchemaUnits) {
  std::vector<s::SchemaField> schema(1);
  schema[0].options.weight = 3;
  t::LockedTextIndex text;
  EXPECT_TRUE(t::write_text(text, schema, 0, {}));
  EXPECT_EQ(text.index.record_slots(), 0u);
  t::write_text(text, schema, 0, {{0, {"a", "b", "c", "d", "e"}}});
  EXPECT_EQ(text.index.total_len(), 15u);
}

// The text index against a naive model: random documents written and
// removed field by field; every term's sets and counts, the records and the
// counters follow.
TEST(TextIndex, FollowsANaiveModel) {
  const Words vocabulary = {"alpha", "beta", "gamma", "delta", "+alph", "+bet", "+gam", "eps", "+eps", "zeta"};
  const std::vector<uint32_t> units{1, 2, 5};
  std::mt19937 rng(28103);
  for (int run = 0; run < 4; ++run) {
    auto text = t::make_text_index();
    const t::TextIndex& ix = text->index;
    std::map<uint32_t, std::map<uint16_t, Words>> model;
    std::set<std::string> plain_seen;
    for (int op = 0; op < 3000; ++op) {
      const uint32_t d = rng() % (run % 2 ? 40 : 400);
      if (rng() % 8 == 0) {
        t::TextRemoval{units, text}(d);
        model.erase(d);
      } else {
        std::vector<FieldWords> fields;
        for (uint16_t f = 0; f < 4; ++f) {
          if (rng() % 2) continue;
          Words words;
          const int n = static_cast<int>(rng() % 5);
          for (int i = 0; i < n; ++i) words.push_back(vocabulary[rng() % vocabulary.size()]);
          fields.emplace_back(f, words);
        }
        for (const auto& [f, words] : fields) {
          for (const std::string& w : words)
            if (w[0] != '+') plain_seen.insert(w);
          if (words.empty()) {
            model[d].erase(f);
          } else {
            model[d][f] = words;
          }
        }
        if (model.count(d) && model[d].empty()) model.erase(d);
        t::TextWrite{{}, fields, units, text, t::Language::English}(d);
      }
      if (op % 100 != 99) continue;
      // Expected figures from the model.
      std::map<std::string, std::map<uint16_t, std::set<uint32_t>>> sets;
      std::map<std::string, std::set<uint32_t>> docs;
      uint64_t total = 0, with_len = 0;
      for (const auto& [doc, fields] : model) {
        uint64_t len = 0;
        for (const auto& [f, words] : fields) {
          for (const std::string& w : words) {
            sets[w][f].insert(doc);
            docs[w].insert(doc);
            if (w[0] != '+') len += f < units.size() ? units[f] : 1;
          }
        }
        total += len;
        with_len += len != 0;
      }
      uint64_t entries = 0;
      for (const auto& [w, per_field] : sets)
        for (const auto& [f, ids] : per_field) entries += ids.size();
      ASSERT_EQ(ix.entries(), entries);
      ASSERT_EQ(ix.total_len(), total);
      ASSERT_EQ(ix.text_docs(), with_len);
      ASSERT_EQ(ix.plain_terms(), plain_seen.size());
      for (const std::string& w : vocabulary) {
        const auto id = ix.term(w);
        if (!docs.count(w)) {
          if (w[0] == '+') {
            ASSERT_FALSE(id.has_value()) << w;
          }
          if (id) {
            ASSERT_EQ(ix.terms()[*id].doc_count, 0u) << w;
          }
          continue;
        }
        ASSERT_TRUE(id.has_value()) << w;
        ASSERT_EQ(ix.terms()[*id].doc_count, docs[w].size()) << w;
        ASSERT_EQ(ix.terms()[*id].field_sets.size(), sets[w].size()) << w;
        for (const auto& [f, ids] : sets[w])
          ASSERT_EQ(set_of(ix, w, f), std::vector<uint32_t>(ids.begin(), ids.end())) << w << " field " << f;
      }
      // Records decode back to the model's words, fields ascending.
      for (uint32_t doc = 0; doc < ix.record_slots(); ++doc) {
        Words got, want;
        for (uint32_t e : ix.record(doc)) {
          if (e & H) {
            got.push_back("#" + std::to_string(e & 0xFFFF));
          } else {
            got.push_back(ix.terms()[e & t::RECORD_TERM_MASK].word);
          }
        }
        if (model.count(doc)) {
          for (const auto& [f, words] : model[doc]) {
            want.push_back("#" + std::to_string(f));
            want.insert(want.end(), words.begin(), words.end());
          }
        }
        ASSERT_EQ(got, want) << "document " << doc;
      }
    }
  }
}

}  // namespace
}  // namespace text_index_test
