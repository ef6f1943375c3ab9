// search::score: relevance scores of matching documents for FT.SEARCH,
// FT.AGGREGATE and FT.HYBRID.
//
// A search builds one `Scoring` for its index and query (corpus statistics
// and the query's term frequencies, gathered once), then asks `score_id` for
// each candidate. Per document, `node` walks the query tree over the
// document's text record and field values and yields a tree of partial
// results (`Res`) mirroring the matched part of the query; the scorer turns
// the root into the final value. Scoring never decides whether a document
// matches: that is the query side's evaluation, which the caller hands in
// (`Checks`) together with its term matcher.
//
// The BM25 constants are single-precision values used in double-precision
// arithmetic (k1 = 1.2f, k1 + 1 = 2.2f, k1(1 - b) = 0.3f, b = 0.75f applied
// in single precision), so scores agree to the last bit with what clients
// of the reference formulas expect.
//
// Concurrency: `Scoring::make` takes the text index's read lock, releases
// it, then takes the postings read lock (applying queued writes); never
// both. `score_id` holds the postings read lock (plain: queued writes stay
// queued) and then the text index's read lock, released together. A Scoring
// is read-only once made and may be shared by the threads of one query.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "absl/container/flat_hash_map.h"
#include "search/postings/postings_lock.h"
#include "search/query/doc_fields.h"
#include "search/query/tree.h"
#include "search/schema.h"
#include "search/text/seeded_hash.h"
#include "search/text/text_index.h"

namespace velmor::json_path {
class Query;
}

namespace velmor::search::score {

enum class Scorer : uint8_t {
  Bm25Std = 0,      // document score x BM25 sum (the default)
  Bm25StdTanh = 1,  // tanh(document score x BM25 sum / tanh factor)
  Bm25 = 2,         // document score x classic BM25 sum / slop
  Tfidf = 3,        // document score x TF-IDF sum / highest tf / slop
  TfidfDocnorm = 4, // document score x TF-IDF sum / document length / slop
  Dismax = 5,       // sum of tfs, the best branch of each OR
  Docscore = 6,     // the document score alone
  Hamming = 7,      // always 0
};

// The scorer of that name, ASCII case ignored; none for any other name.
std::optional<Scorer> parse_scorer(std::string_view name);
std::string_view scorer_name(Scorer s);
// The scorer a DEFAULT_SCORER setting names; BM25STD when it names none.
Scorer scorer_from_setting(std::string_view setting);
// The scorer of the current DEFAULT_SCORER search setting.
Scorer default_scorer();

// What the query side decides for scoring: whether a document satisfies a
// node (NUMERIC, GEO, VECTOR_RANGE conditions and negations), and whether a
// word satisfies a term matcher (prefix, suffix, infix, fuzzy patterns).
struct Checks {
  std::function<bool(const query::Filter&, const query::DocFields&)> eval;
  std::function<bool(const query::TextMatch&, std::string_view)> matches;
};

// The index a query runs on.
struct Index {
  const IndexSchema* schema = nullptr;
  text::SharedTextIndex text;             // null: no TEXT field
  postings::SharedPostings postings;      // null: no postings
};

struct Res {
  enum Kind : uint8_t { Word = 0, Blank = 1, Check = 2, Union = 3, Intersection = 4 };
  std::vector<uint32_t> positions;  // ascending
  std::vector<Res> children;
  double score = 0;
  Kind kind = Word;
};

struct DocTerm {
  uint32_t term = 0;
  std::vector<uint32_t> positions;  // ascending, 1-based across the record
  uint64_t fields = 0;              // bit min(field, 63) per field holding it
  uint32_t tf = 0;                  // sum of its occurrences' weights
};

class Scoring;

struct DocTerms {
  std::vector<DocTerm> groups;  // ascending term id, counted terms only
  uint32_t doc_len = 0;         // full units of every plain entry
  uint32_t max_tf = 0;

  static DocTerms read(const Scoring& scoring, const text::TextIndex* text, std::optional<uint32_t> id);
  const DocTerm* find(uint32_t term) const noexcept;
};

class Scoring {
 public:
  // Gathers the query's statistics ("Scoring::new"). A query with patterns
  // (prefix, suffix, infix, fuzzy) matches them against the whole term
  // dictionary here; with a `deadline` (monotonic µs) that pass reads the
  // clock once per 1024 terms and, once past it, stops and marks the
  // Scoring `timed_out`: its statistics are then incomplete and the caller
  // answers as for a query that ran out of time.
  static Scoring make(const Index& index, const query::Filter& query, Scorer scorer, Checks checks,
                      std::optional<int64_t> deadline = std::nullopt);

  // The score of one document. No id for DOCSCORE and HAMMING, or when the
  // key has none; `json` is the document of an index ON JSON (read only for
  // SCORE_FIELD). Hot path: a query of words, phrases, AND, OR, OPTIONAL
  // and wildcards under BM25STD, BM25STD.TANH or DISMAX is compiled by
  // `make` and scored with one pass over the text record, allocating
  // nothing; any other query walks the tree (`node`) and builds results.
  double score_id(const Index& index, std::optional<uint32_t> id, const query::DocFields& fields,
                  const nlohmann::ordered_json* json) const;

  // True when a document's score depends on its id alone, never on its
  // field values or JSON document: no SCORE_FIELD, and no TAG, NUMERIC,
  // vector-range or negation node. Such candidates may be ranked straight
  // from the index (`score_ids`) before any document is read.
  bool scores_from_index() const noexcept { return from_index_; }
  // score_id of each of `ids` into `out` (same length), with no field
  // values. Takes the text index's read lock once for the whole span, never
  // the postings lock, so a caller may hold the postings read lock around
  // it (the postings lock comes first). REQUIRES: scores_from_index().
  void score_ids(const Index& index, std::span<const uint32_t> ids, std::span<double> out) const;

  std::optional<Res> node(const Index& index, const postings::Postings* postings, const text::TextIndex* text,
                          const query::Filter& node, const DocTerms& terms, const query::DocFields& fields) const;
  Res word(const text::TextIndex* text, uint32_t term, std::optional<uint64_t> df, const DocTerm& occurrence,
           uint32_t doc_len) const;
  static std::optional<Res> aggregate(Scorer scorer, Res::Kind kind, std::vector<Res> results);

  // Statistics, as gathered.
  const std::vector<std::pair<uint32_t, uint32_t>>& units() const noexcept { return units_; }
  bool counted(uint32_t term) const noexcept {
    return term / 64 < counted_.size() && (counted_[term / 64] >> (term % 64) & 1);
  }
  // (term id, document frequency) of a named term found in the dictionary.
  std::optional<std::pair<uint32_t, uint64_t>> term_stat(std::string_view word) const;
  std::optional<uint64_t> tag_stat(std::string_view field, std::string_view value) const;
  uint64_t corpus_docs() const noexcept { return corpus_docs_; }
  double avg_len() const noexcept { return avg_len_; }
  double tanh_factor() const noexcept { return tanh_factor_; }
  Scorer scorer() const noexcept { return scorer_; }
  // True when `make` stopped at its deadline.
  bool timed_out() const noexcept { return timed_out_; }

 private:
  std::optional<Res> tag_node(const postings::Postings* postings, const query::Tag& node, const DocTerms& terms,
                              const query::DocFields& fields) const;
  uint64_t field_mask(const Index& index, const std::vector<std::string>& fields) const;
  double document_score(const Index& index, const query::DocFields& fields, const nlohmann::ordered_json* json) const;
  // The final value under the scorer of a document scoring `doc_score`
  // whose query walk gave `root` (none: nothing to score).
  double tree_finish(double doc_score, const std::optional<Res>& root, const DocTerms& terms) const;
  double fast_finish(double doc_score, std::optional<double> raw) const;
  // The compiled query's raw score of a document. REQUIRES: the text
  // index's read lock.
  std::optional<double> fast_score(const text::TextIndex* text, std::optional<uint32_t> id) const;

  // ---- the compiled query (see score_id) ----
  // Per document: the weighted frequency and the field bits of each query
  // term (by slot), and the weighted length.
  struct Tally;
  struct FastWord {
    uint32_t slot = 0;  // index into fast_terms_
    uint64_t df = 0;
    double idf = 0;     // BM25's, computed once per query
  };
  struct FastNode {
    enum class Op : uint8_t { Word, Phrase, All, And, Or, Optional, None };
    Op op = Op::None;
    uint64_t mask = 0;               // Word, Phrase: the fields the node names
    uint32_t begin = 0, end = 0;     // Word, Phrase: fast_words_; And, Or, Optional: fast_kids_
  };
  // The node compiled from `f`, or none when `f` needs the tree walk.
  std::optional<uint32_t> compile(const Index& index, const query::Filter& f);
  uint32_t fast_slot(uint32_t term);
  void tally(const text::TextIndex* text, std::optional<uint32_t> id, Tally& t) const;
  std::optional<double> fast_node(uint32_t n, const Tally& t, double k) const;

  struct PairHash {
    using is_transparent = void;
    std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept;
  };
  struct PairEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return std::string_view(a.first) == std::string_view(b.first) &&
             std::string_view(a.second) == std::string_view(b.second);
    }
  };

  std::vector<std::pair<uint32_t, uint32_t>> units_;  // (full, stem) per TEXT field number
  std::vector<uint64_t> counted_;
  const query::Filter* query_ = nullptr;
  absl::flat_hash_map<std::string, std::pair<uint32_t, uint64_t>, text::SeededHash, std::equal_to<>> term_stats_;
  absl::flat_hash_map<std::pair<std::string, std::string>, uint64_t, PairHash, PairEq> tag_stats_;
  uint64_t corpus_docs_ = 0;
  double avg_len_ = 0;
  double tanh_factor_ = 4;
  Scorer scorer_ = Scorer::Bm25Std;
  bool timed_out_ = false;
  Checks checks_;
  // SCORE_FIELD of an index ON JSON, compiled once per query.
  std::shared_ptr<const json_path::Query> score_path_;
  bool from_index_ = false;
  std::optional<uint32_t> fast_root_;  // set when the query is compiled
  std::vector<uint32_t> fast_terms_;   // term id of each slot, ascending
  std::vector<FastWord> fast_words_;
  std::vector<FastNode> fast_nodes_;
  std::vector<uint32_t> fast_kids_;
};

// The query's named terms (dictionary forms; a stem expansion as "+stem")
// and (field, value) tag pairs; true when it has prefix, suffix, infix or
// fuzzy matchers.
bool named_terms(const query::Filter& node, std::vector<std::string>& terms,
                 std::vector<std::pair<std::string, std::string>>& tags);
// The query's pattern matchers, in tree order.
void pattern_terms(const query::Filter& node, std::vector<const query::TextMatch*>& matchers);

namespace operands {
// The operands of an AND (and_mode) or OR node, flattening left-nested
// chains; with `flat` an OR chain is flattened through its right children
// too (a word with its stem alternatives).
void walk(const query::Filter& node, bool and_mode, bool flat, std::vector<const query::Filter*>& out);
}  // namespace operands

// The proximity divisor of a root result: from the distances between its
// first-level operands' positions.
uint32_t slop(const Res& r);

}  // namespace velmor::search::score
