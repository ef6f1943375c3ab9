// The search catalogue's sections of the native image: what they carry
// comes back, damage is refused with its text, and the store's catalogue is
// written back by the next freeze.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "persistence/snapshot/files.h"
#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/image.h"
#include "persistence/snapshot/search_sections.h"
#include "persistence/snapshot/values.h"
#include "search/catalogue.h"
#include "store/store.h"
#include "sync/write_gate.h"
#include "snapshot_image.h"

namespace velmor::persistence::snapshot::search_sections_test {
namespace {

using search::FieldType;
using search::IndexSchema;
using search::SchemaField;

// Uses the snapshot's own put_u32, so the hand-built bytes follow the encoder's byte order. A
// change of that order would move both sides together and go unnoticed by the comparisons that
// rest on this helper.
std::string u32(uint32_t v) {
  std::string s;
  put_u32(s, v);
  return s;
}
// A 4-byte length, then the bytes, with no terminator: text("idx") takes 7 bytes and text("")
// takes 4. The length counts bytes, not characters, and the content is not checked, so damaged
// names can be built with it too.
std::string text(std::string_view s) { return u32(static_cast<uint32_t>(s.size())) + std::string(s); }
std::string byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }
// A section magic is seven characters and a NUL, 8 bytes in all. The NUL is appended by hand
// because a string_view made from a literal stops before it.
std::string magic(std::string_view m) { return std::string(m) + std::string(1, '\0'); }
// Copies the bit pattern, so the exact double reaches the reader. The graph records below also
// take the first four bytes of f64(0) as one zero vector component.
std::string f64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string s;
  put_u64(s, bits);
  return s;
}

// An image of `dbs` empty databases followed by `sections`.
std::string image(std::string_view sections, uint32_t dbs = 1) {
  // Each database here is only its end marker, a zero key length. With 16 databases that makes 8 +
  // 4 + 16 * 4 = 76 bytes before the sections. No checksum is added, and the reader takes such an
  // image.
  std::string s(IMAGE_MAGIC);
  s += u32(dbs);
  for (uint32_t i = 0; i < dbs; ++i) s += u32(0);
  return s + std::string(sections);
}

// With `keep` false the reading still has to refuse the same damage and still returns the search
// parts, so several tests run both ways. `dbs` is the number of databases the server has, against
// which an index's database number is checked.
ImageResult read(std::string_view bytes, bool keep = true, uint64_t dbs = 16) {
  MemorySource src(bytes);
  ReadOptions o{keep, {}, false, dbs};
  return read_image(src, o, nullptr);
}

// A TEXT field record of the schema section.
std::string field(std::string_view name, uint8_t type = 0) { return text(name) + byte(type); }
// The record is name, database, kind byte, prefix count (none here), field count and fields. For a
// three-letter name the kind byte sits at offset 4 + 3 + 4 = 11, which the fallback test uses to
// splice in another kind.
std::string schema(std::string_view name, std::vector<std::string> fields, uint32_t db = 0) {
  std::string s = text(name) + u32(db) + byte(0) + u32(0) + u32(static_cast<uint32_t>(fields.size()));
  for (const std::string& f : fields) s += f;
  return s;
}
// The count comes from the vector, so it agrees with the records that follow. A record with
// prefixes cannot be made by schema() and is spelled out where it is needed.
std::string schemas(std::vector<std::string> records) {
  std::string s = magic("VELMDX1") + u32(static_cast<uint32_t>(records.size()));
  for (const std::string& r : records) s += r;
  return s;
}
std::string terms(std::vector<std::string_view> words) {
  std::string s = u32(static_cast<uint32_t>(words.size()));
  for (std::string_view w : words) s += text(w);
  return s;
}

// Every attribute the sections carry, on two indexes, and dictionaries.
search::Catalogue::Contents sample() {
  // Values are chosen to differ from what a freshly made schema holds, so that an attribute lost
  // on the way shows up when whole schemas are compared.
  IndexSchema a;
  a.name = "idx";
  a.db = 3;
  a.kind = search::DocKind::Json;
  // The second prefix is not ASCII but is valid UTF-8: it must pass the same check that refuses
  // the prefix FF FE in the damage test.
  a.prefixes = {"doc:", "\xC3\xA9:"};
  SchemaField title{"$.title", FieldType::Text};
  title.options.attribute = "title";
  title.options.weight = 0.5;
  title.options.nostem = true;
  title.options.phonetic = "dm:en";
  title.options.sortable = true;
  SchemaField tags{"$.tags", FieldType::Tag};
  tags.options.separator = ";";
  tags.options.case_sensitive = tags.options.index_empty = tags.options.with_suffix_trie = true;
  tags.options.index_missing = true;
  SchemaField n{"$.n", FieldType::Numeric};
  n.options.sortable = n.options.unf = n.options.noindex = true;
  // One HNSW field and, below it, one left at the default algorithm. The schema record holds no
  // vector type, so Float16 and BFloat16 come back only if the separate VELMVT1 section is written
  // and applied.
  SchemaField v{"$.v", FieldType::Vector, search::Algorithm::Hnsw, 8, 100, 20, 4, search::Metric::Cosine,
                search::VectorType::Float16};
  SchemaField w{"$.w", FieldType::Vector};
  w.dim = 2;
  w.metric = search::Metric::Ip;
  w.vector_type = search::VectorType::BFloat16;
  a.fields = {title, tags, n, v, w};
  a.aliases = {"al1", "al2"};
  // A list that is present but empty differs from no list at all: the first is written with flag 1
  // and no words, the second with flag 0, which stands for the built-in stop words.
  a.stopwords = std::vector<std::string>{};
  a.language = *search::parse_language("french");
  a.language_field = "lang";
  a.score = 0.25;
  a.score_field = "s";
  // The map sorts the group ids, but the terms of a group are a vector, so "b" before "a" has to
  // survive for the schemas to compare equal.
  a.synonyms = {{"g2", {"x", "y"}}, {"g1", {"b", "a"}}};
  IndexSchema b;
  // Sorts before "idx" yet is added after it, so a writer that ordered the indexes by name would
  // fail the comparison with c.indexes.
  b.name = "another";
  b.fields = {SchemaField{"body", FieldType::Text}, SchemaField{"l2", FieldType::Vector}};
  b.fields[1].dim = 3;
  b.stopwords = std::vector<std::string>{"and"};
  b.score = 2.0;
  search::Catalogue::Contents c;
  c.indexes = {a, b};
  // Dictionary terms, unlike synonym terms, come back sorted: {"b", "a"} is read as {"a", "b"}.
  // The dictionary without terms disappears on the way.
  c.dictionaries = {{"dict", {"b", "a"}}, {"no terms", {}}};
  return c;
}

TEST(SearchSections, WhatTheyCarryComesBackAndIsWrittenAgainAlike) {
  const search::Catalogue::Contents c = sample();
  const std::string sections = search_sections(c);
  // Both modes must give the same search parts; `keep` has no say in what the sections yield.
  for (bool keep : {true, false}) {
    ImageResult r = read(image(sections), keep);
    ASSERT_TRUE(r.snapshot) << r.error->message;
    const SearchParts& got = r.snapshot->search;
    EXPECT_EQ(got.schemas, c.indexes);
    // A dictionary without terms is not written.
    EXPECT_EQ(got.dictionaries, (std::vector<search::Dictionary>{{"dict", {"a", "b"}}}));
  }
  // Through a store's catalogue and its next freeze: the same bytes.
  store::Store s = store::new_store(16, 4);
  // The image is read once more for the store, so that what goes through install_search, the
  // catalogue and a freeze starts from the bytes and not from the sample itself.
  ImageResult r = read(image(sections));
  install_search(s, r.snapshot->search);
  const std::string frozen = testing_support::image_of(s);
  EXPECT_EQ(trailer_of(frozen), Trailer::Matches);
  // The store has 16 databases, all empty, so the expected container is built with 16 and not with
  // the default of one. Equal bytes also show that order and sorting are stable over a second
  // writing.
  EXPECT_EQ(frozen.substr(0, frozen.size() - CHECK_BYTES), image(sections, 16));
  // An empty catalogue writes no section but the checksum.
  search::catalogue_of(s)->clear();
  EXPECT_EQ(search_sections(search::catalogue_of(s)->contents()), "");
  // 76 bytes are the container of 16 empty databases: 8 for the magic, 4 for the count and 4 for
  // the end marker of each.
  EXPECT_EQ(testing_support::image_of(s).size(), 76u + CHECK_BYTES);
}

TEST(SearchSections, DamagedSectionsAreRefusedWithTheirText) {
  // Neither byte can occur in UTF-8, so the string fails the text check wherever it is put.
  const std::string bad = "\xFF\xFE";
  // A good schema section with a TEXT field `t` and a flat VECTOR field `v` of dimension 2. It
  // goes before sections whose refusal depends on a known index or field; the text checks need no
  // such index, so "score field" or "stop word" fail without it.
  const std::string idx = schemas({schema("idx", {field("t"), field("v", 3) + byte(0) + u32(2) + byte(1)})});
  // Messages are compared whole. Some name the section they come from and others give only the
  // reason, so the prefix is part of what each case pins down.
  struct Case {
    const char* name;
    std::string sections;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"index name", schemas({schema(bad, {})}), ErrorKind::InvalidData,
       "the snapshot's index section cannot be used: bad index name utf8"},
      {"prefix", magic("VELMDX1") + u32(1) + text("i") + u32(0) + byte(0) + terms({bad}) + u32(0),
       ErrorKind::InvalidData, "the snapshot's index section cannot be used: bad prefix utf8"},
      {"field name", schemas({schema("i", {field(bad)})}), ErrorKind::InvalidData,
       "the snapshot's index section cannot be used: bad field name utf8"},
      {"graph index name", magic("VELMHN1") + u32(1) + text(bad), ErrorKind::InvalidData,
       "the snapshot's HNSW graph section cannot be used: bad hnsw index name"},
      {"graph field name", magic("VELMHN1") + u32(1) + text("i") + text(bad), ErrorKind::InvalidData,
       "the snapshot's HNSW graph section cannot be used: bad hnsw field name"},
      // FT.CREATE refuses such an M; a refill would size every link record by it.
      {"HNSW M below 2", schemas({schema("i", {field("v", 3) + byte(1) + u32(1) + u32(200) + u32(10) + u32(2) + byte(0)})}),
       ErrorKind::InvalidData, "the snapshot's index section cannot be used: bad HNSW M 1 for field `v`"},
      {"huge HNSW M",
       schemas({schema("i", {field("v", 3) + byte(1) + u32(4294967295u) + u32(200) + u32(10) + u32(2) + byte(0)})}),
       ErrorKind::InvalidData, "the snapshot's index section cannot be used: bad HNSW M 4294967295 for field `v`"},
      {"alias", magic("VELMAL1") + u32(1) + text("a") + text(bad), ErrorKind::InvalidData,
       "the snapshot's index alias section cannot be used: bad index alias utf8"},
      {"score name", idx + magic("VELMSR1") + u32(1) + text(bad), ErrorKind::InvalidData, "bad index score utf8"},
      {"score field", magic("VELMSR1") + u32(1) + text("idx") + f64(2) + byte(1) + text(bad), ErrorKind::InvalidData,
       "bad index score utf8"},
      {"score flag", idx + magic("VELMSR1") + u32(1) + text("idx") + f64(2) + byte(2), ErrorKind::InvalidData,
       "bad index score field flag"},
      {"language text", magic("VELMLG1") + u32(1) + text("idx") + text(bad) + text(""), ErrorKind::InvalidData,
       "bad index language utf8"},
      // Refused whether or not an index of that name was read.
      {"unknown language", magic("VELMLG1") + u32(1) + text("nowhere") + text("klingon") + text(""),
       ErrorKind::InvalidData, "unknown language `klingon` for index `nowhere`"},
      {"synonym term", magic("VELMSD1") + u32(0) + u32(1) + text("d") + terms({"ok", bad}), ErrorKind::InvalidData,
       "bad synonym utf8"},
      {"vector type text", magic("VELMVT1") + u32(1) + text("idx") + text(bad) + text("FLOAT64"),
       ErrorKind::InvalidData, "bad vector type utf8"},
      {"vector type", idx + magic("VELMVT1") + u32(1) + text("idx") + text("v") + text("INT8"),
       ErrorKind::InvalidData, "unknown vector type `INT8` for field `v`"},
      {"stop word", magic("VELMFO1") + u32(1) + text("idx") + byte(1) + terms({bad}), ErrorKind::InvalidData,
       "bad field option utf8"},
      {"unknown option", idx + magic("VELMFO1") + u32(1) + text("idx") + byte(0) + u32(1) + text("t") +
                             terms({"NOSTEM", "BOGUS"}),
       ErrorKind::InvalidData, "unknown option `BOGUS` for field `t`"},
      {"lone AS", idx + magic("VELMFO1") + u32(1) + text("idx") + byte(0) + u32(1) + text("t") + terms({"AS"}),
       ErrorKind::InvalidData, "unknown option `AS` for field `t`"},
      {"option for another type", idx + magic("VELMFO1") + u32(1) + text("idx") + byte(0) + u32(1) + text("t") +
                                      terms({"SEPARATOR", ";"}),
       ErrorKind::InvalidData, "unknown option `SEPARATOR` for field `t`"},
      {"bad option value", idx + magic("VELMFO1") + u32(1) + text("idx") + byte(0) + u32(1) + text("t") +
                               terms({"WEIGHT", "-1"}),
       ErrorKind::InvalidData, "Invalid WEIGHT `-1` for field `t`"},
      {"index past the databases", schemas({schema("far", {}, 20)}), ErrorKind::InvalidInput,
       "the file has the index far in database 20, and this server has 16 databases: start it with databases 21 or "
       "more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage has to be found in a reading that keeps nothing as well, with the same kind and the
    // same words.
    for (bool keep : {true, false}) {
      ImageResult r = read(image(c.sections), keep);
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->kind, c.kind);
      EXPECT_EQ(r.error->message, c.message);
      // The payload sets apart a file that is sound but needs more databases from a damaged one.
      // Only the last case has it: database 20 counts from zero, so the server needs 21.
      EXPECT_EQ(r.error->payload == ErrorPayload::PastDatabases, c.kind == ErrorKind::InvalidInput);
    }
  }
}

// Each section of the sample, cut anywhere inside its body, names itself.
TEST(SearchSections, CutBodiesNameTheirSection) {
  const std::string sections = search_sections(sample());
  // Written by hand because the catalogue's contents produce no graph section. One node: entry
  // flag 1 with entry 0, one node present under key "k", one component, one layer holding the
  // single id 0, then the two closing numbers, which are read as m and ef_construction.
  const std::string graph = magic("VELMHN1") + u32(1) + text("idx") + text("$.v") + byte(1) + u32(0) + u32(1) +
                            byte(1) + text("k") + u32(1) + f64(0).substr(0, 4) + u32(1) + u32(1) + u32(0) + u32(8) +
                            u32(100);
  // The order must be the order in which the sections are written: each body is taken from its own
  // magic up to the magic of the next entry, and the last one runs to the end.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"VELMDX1", "index"},  {"VELMAL1", "index alias"},  {"VELMFO1", "field options"}, {"VELMSD1", "synonyms"},
      {"VELMVT1", "vector types"}, {"VELMLG1", "language"}, {"VELMSR1", "score"},
  };
  std::vector<std::pair<std::string, std::string_view>> bodies;  // (section, name)
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::size_t at = sections.find(magic(names[i].first));
    ASSERT_NE(at, std::string::npos) << names[i].first;
    const std::size_t end = i + 1 < std::size(names) ? sections.find(magic(names[i + 1].first)) : sections.size();
    bodies.emplace_back(sections.substr(at, end - at), names[i].second);
  }
  bodies.emplace_back(graph, "HNSW graph");
  for (const auto& [section, name] : bodies) {
    SCOPED_TRACE(std::string(name));
    // Each section must load uncut and alone first, so that a failure below is due to the cut.
    // Apart from the index section they name indexes that were not read, which is no error.
    ASSERT_TRUE(read(image(section)).snapshot);
    // Starts at 8, just past the magic, where even the count is missing. A shorter cut would fall
    // inside the magic, which is refused with another message.
    for (std::size_t cut = 8; cut < section.size(); ++cut) {
      for (bool keep : {true, false}) {
        ImageResult r = read(image(section.substr(0, cut)), keep);
        ASSERT_TRUE(r.error) << cut;
        EXPECT_EQ(r.error->kind, ErrorKind::UnexpectedEof) << cut;
        EXPECT_EQ(r.error->message, "the snapshot ends inside its " + std::string(name) + " section: it is cut short")
            << cut;
      }
    }
  }
}

// Codes outside the tables fall back; later sections change only the first
// schema of a name, and only schemas of a schema section before them.
TEST(SearchSections, FallbacksAndWhichSchemaASectionChanges) {
  // Type 7, algorithm 2 and metric 9 lie outside the known codes. A field of unknown type is read
  // as TEXT, so its record ends after the type byte with no vector parameters behind it.
  const std::string odd = schema("idx", {field("seven", 7), field("v", 3) + byte(2) + u32(4) + byte(9)});
  const std::string sections =
      // Before any schema: dropped.
      magic("VELMSR1") + u32(1) + text("idx") + f64(9) + byte(0) + magic("VELMSD1") + u32(0) + u32(1) + text("d") +
      terms({}) +
      // A kind byte 2 reads as HASH.
      magic("VELMDX1") + u32(2) + odd.substr(0, 3 + 4 + 4) + byte(2) + odd.substr(3 + 4 + 4 + 1) + schema("idx", {}) +
      magic("VELMAL1") + u32(2) + text("a1") + text("idx") + text("a2") + text("nowhere") +
      magic("VELMLG1") + u32(1) + text("idx") + text("FRENCH") + text("") +
      magic("VELMSR1") + u32(1) + text("idx") + f64(1.0) + byte(1) + text("sf") +
      magic("VELMVT1") + u32(2) + text("idx") + text("seven") + text("float64") + text("idx") + text("v") +
      text("float64") +
      magic("VELMSD1") + u32(1) + text("idx") + u32(2) + text("g") + terms({"a"}) + text("g") + terms({"b", "c"}) +
      u32(0);
  ImageResult r = read(image(sections));
  ASSERT_TRUE(r.snapshot) << r.error->message;
  const SearchParts& p = r.snapshot->search;
  // The later synonyms section replaced the dictionaries of the earlier one.
  EXPECT_TRUE(p.dictionaries.empty());
  // The reader keeps both records named "idx". Choosing one holder for a name is left to the
  // catalogue, as the last test shows.
  ASSERT_EQ(p.schemas.size(), 2u);
  const IndexSchema& first = p.schemas[0];
  EXPECT_EQ(first.kind, search::DocKind::Hash);
  ASSERT_EQ(first.fields.size(), 2u);
  EXPECT_EQ(first.fields[0].type, FieldType::Text);
  EXPECT_EQ(first.fields[0].vector_type, search::VectorType::Float32);  // not a VECTOR field: unchanged
  EXPECT_EQ(first.fields[1].algorithm, search::Algorithm::Flat);
  EXPECT_EQ(first.fields[1].metric, search::Metric::Cosine);
  // The type was written "float64" and the language "FRENCH": both names are matched without
  // regard to case.
  EXPECT_EQ(first.fields[1].vector_type, search::VectorType::Float64);
  EXPECT_EQ(first.aliases, std::vector<std::string>{"a1"});
  EXPECT_EQ(first.language, *search::parse_language("french"));
  // An empty language field in the section means none is set; it does not become a field with an
  // empty name.
  EXPECT_EQ(first.language_field, std::nullopt);
  // The score 9 came in a section before any schema and left no trace; 1.0 came after.
  EXPECT_EQ(first.score, 1.0);
  EXPECT_EQ(first.score_field, "sf");
  // Group "g" occurs twice in one record. The second replaces the first and is not merged with it,
  // so "a" is gone.
  EXPECT_EQ(first.synonyms, (std::map<std::string, std::vector<std::string>>{{"g", {"b", "c"}}}));
  EXPECT_EQ(p.schemas[1], IndexSchema{.name = "idx"});

  // Options and stop words are replaced as a whole: no words means the
  // options of a field declared without any, flag 0 the built-in list.
  search::Catalogue::Contents c = sample();
  // The section is appended to a full set that already has a VELMFO1, so it is applied over
  // schemas whose options and stop words are set. It names only `$.title`.
  std::string again = search_sections(c) + magic("VELMFO1") + u32(1) + text("idx") + byte(0) + u32(1) +
                      text("$.title") + terms({});
  ImageResult reset = read(image(again));
  ASSERT_TRUE(reset.snapshot) << reset.error->message;
  EXPECT_EQ(reset.snapshot->search.schemas[0].stopwords, std::nullopt);
  EXPECT_TRUE(reset.snapshot->search.schemas[0].fields[0].options.is_default());
  // `$.tags` is not named in the later section and keeps what the earlier one gave it: replacement
  // works per field, not per index.
  EXPECT_EQ(reset.snapshot->search.schemas[0].fields[1].options, c.indexes[0].fields[1].options);
  // A second schema section replaces the first, aliases and all.
  ImageResult replaced = read(image(search_sections(c) + schemas({schema("x", {})})));
  ASSERT_TRUE(replaced.snapshot);
  EXPECT_EQ(replaced.snapshot->search.schemas, std::vector<IndexSchema>{IndexSchema{.name = "x"}});
}

TEST(SearchSections, GraphsKeepTheirSlotsAndDropIdsPastThem) {
  // The presence byte is 7 on purpose, since a value other than 0 and 1 must count as present. The
  // key may be bytes that are not UTF-8, unlike the index and field names.
  auto node = [](std::string_view key, std::vector<std::vector<uint32_t>> layers) {
    std::string s = byte(7) + text(key) + u32(2) + f64(0).substr(0, 4) + f64(0).substr(0, 4) +
                    u32(static_cast<uint32_t>(layers.size()));
    for (const auto& ids : layers) {
      s += u32(static_cast<uint32_t>(ids.size()));
      for (uint32_t id : ids) s += u32(id);
    }
    return s;
  };
  // Same index and field as `second`, so this graph is replaced as a whole: neither the node "old"
  // nor its m of 4 may be seen afterwards.
  const std::string first = text("idx") + text("v") + byte(1) + u32(1) + u32(1) + node("old", {}) + u32(4) + u32(8);
  // Entry flag 2 is read as no entry, and no entry number follows it. An absent node is its zero
  // byte alone, yet it takes slot 1, so that the ids in the layers still point at the right nodes.
  const std::string second = text("idx") + text("v") + byte(2) + u32(3) + node("k\xFF", {{2, 3, 1, 9}, {}}) +
                             byte(0) + node("z", {}) + u32(16) + u32(200);
  ImageResult r = read(image(magic("VELMHN1") + u32(2) + first + second));
  ASSERT_TRUE(r.snapshot) << r.error->message;
  const search::HnswGraph& g = r.snapshot->search.graphs.at("idx").at("v");
  EXPECT_EQ(g.entry, std::nullopt);
  EXPECT_EQ(g.m, 16u);
  EXPECT_EQ(g.ef_construction, 200u);
  ASSERT_EQ(g.nodes.size(), 3u);
  EXPECT_EQ(g.nodes[0].key, "k\xFF");
  // Three nodes make 0 to 2 the valid ids. Of {2, 3, 1, 9} the ids 3 and 9 fall out, the others
  // keep their order, and the empty upper layer stays.
  EXPECT_EQ(g.nodes[0].layers, (std::vector<std::vector<uint32_t>>{{2, 1}, {}}));
  EXPECT_FALSE(g.nodes[1].present);
  EXPECT_TRUE(g.nodes[2].present);
  // The catalogue keeps no graph: the next image carries the index without it.
  store::Store s = store::new_store(1, 1);
  install_search(s, r.snapshot->search);
  EXPECT_EQ(search_sections(search::catalogue_of(s)->contents()), "");
}

TEST(SearchCatalogue, TheFirstHolderOfANameKeepsIt) {
  search::Catalogue c;
  // The first "a" loses alias "b" to the index "b" of the same call and keeps "al" once. The
  // second "a" is dropped although it is in database 2: names are shared by all databases.
  c.register_index_schemas({IndexSchema{.name = "a", .aliases = {"b", "al", "al"}}, IndexSchema{.name = "b"},
                            IndexSchema{.name = "a", .db = 2}});
  // Names taken by an earlier call count too. Index "al" is dropped because it is an alias of "a",
  // while "c" is registered without its alias "a".
  c.register_index_schemas({IndexSchema{.name = "al"}, IndexSchema{.name = "c", .aliases = {"a"}}});
  const search::Catalogue::Contents got = c.contents();
  ASSERT_EQ(got.indexes.size(), 3u);
  EXPECT_EQ(got.indexes[0], (IndexSchema{.name = "a", .aliases = {"al"}}));
  EXPECT_EQ(got.indexes[1], IndexSchema{.name = "b"});
  EXPECT_EQ(got.indexes[2], IndexSchema{.name = "c"});
}

}  // namespace
}  // namespace velmor::persistence::snapshot::search_sections_test
