// search::query (tree): the parsed form of a search query: a tree of
// `Filter` nodes plus an optional nearest-neighbour clause.
//
// The parser builds it; the planner reads it against the postings, the
// per-document evaluation tests it against one document's fields, scoring
// walks it per document, FT.EXPLAIN prints it. Field names in nodes are the
// schema fields' names, never their AS attributes.
//
// Concurrency: a Query is built per command and owned by it; nothing in it
// is shared. Dropping a node drops its children.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "search/text/stem.h"
#include "vector/distance.h"

namespace velmor::search::query {

// ---- term matchers of Text nodes -------------------------------------------------

struct Exact {  // the token equals `word`
  std::string word;
};
struct Prefix {  // the token starts with `word`
  std::string word;
};
struct Suffix {  // the token ends with `word`
  std::string word;
};
struct Infix {  // the token contains `word`
  std::string word;
};
struct Fuzzy {  // Levenshtein distance in characters at most `distance` (1 to 3)
  std::string word;
  uint64_t distance = 1;
};
struct Stemmed {  // the token's stem, in the document's language, equals `stem`
  std::string stem;
  std::vector<std::string> unstemmed_fields;  // the scope's NOSTEM fields
  std::optional<std::string> language_field;  // the index's LANGUAGE_FIELD
  text::Language language = text::Language::English;  // the index's default
};
struct Stem {  // the token equals `stem` (a stem used as a plain term)
  std::string stem;
};

// Variant order is the matcher's tag (0 Exact .. 6 Stem).
using TextMatch = std::variant<Exact, Prefix, Suffix, Infix, Fuzzy, Stemmed, Stem>;

// ---- nodes --------------------------------------------------------------------------

struct Filter;
using FilterBox = std::unique_ptr<Filter>;

struct Tag {  // the TAG field holds one of `values` or a tag starting with one of `prefixes`
  std::string field;
  std::vector<std::string> values;
  std::vector<std::string> prefixes;
  std::string separator = ",";  // one character, UTF-8
  bool case_sensitive = false;
};
struct Numeric {  // min <= v <= max, each bound strict when flagged; open sides are infinite
  std::string field;
  double min = 0;
  double max = 0;
  bool min_exclusive = false;
  bool max_exclusive = false;
};
struct NumericNot {  // the NUMERIC field has a value and it differs from `value`
  std::string field;
  double value = 0;
};
struct Text {  // some token of one of `fields` matches `term`
  std::vector<std::string> fields;
  TextMatch term;
};
struct Phrase {  // `words` occur as consecutive tokens, in order, in one of `fields`
  std::vector<std::string> fields;
  std::vector<std::string> words;  // two or more
};
struct VectorRange {  // the document's vector lies within `radius` of `vector`
  std::string field;
  std::vector<float> vector;
  std::optional<std::string> alias;
  double radius = 0;
  ::velmor::vector::DistanceMetric metric = ::velmor::vector::DistanceMetric::L2;
  ::velmor::vector::VectorType element_type = ::velmor::vector::VectorType::Float32;
};
struct And {
  FilterBox left, right;
};
struct Or {
  FilterBox left, right;
};
struct Not {
  FilterBox child;
};
struct Optional {  // always matches; the child is not a condition
  FilterBox child;
};
struct All {};      // every document (the wildcard)
struct Nothing {};  // no document

// Variant order is the node's tag (0 Tag .. 11 Nothing).
using Node = std::variant<Tag, Numeric, NumericNot, Text, Phrase, VectorRange, And, Or, Not, Optional, All, Nothing>;

struct Filter {
  Node node;

  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(node);
  }

  // Conjunction absorbing the wildcard: and(All, x) is x, and(x, All) is x;
  // otherwise And(a, b). Nothing else is simplified.
  static Filter and_(Filter a, Filter b);
  // A Text or Phrase node anywhere (through And, Or, Not, Optional).
  bool has_text() const noexcept;
  // The first VectorRange found descending through And nodes only, left
  // before right; the node itself when it is one.
  const VectorRange* vector_range() const noexcept;
};

inline FilterBox box(Filter f) { return std::make_unique<Filter>(std::move(f)); }

// ---- the KNN clause ------------------------------------------------------------------

enum class HybridPolicy : uint8_t { AdhocBf = 0, Batches = 1 };

struct Knn {
  uint64_t k = 0;
  std::string field;
  std::vector<float> vector;
  std::string alias;
  std::optional<uint64_t> ef_runtime;
  std::optional<uint64_t> batch_size;
  std::optional<HybridPolicy> hybrid_policy;
};

struct Query {
  std::optional<Knn> knn;
  Filter filter{All{}};
};

}  // namespace velmor::search::query
