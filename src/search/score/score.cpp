/*
 * Computes how relevant a document is to a query. Scoring::make walks the query once to collect
 * its words, tag values and patterns, and freezes their corpus counts, so that later documents are
 * scored against the same figures. For each document score_id either runs the compiled query or,
 * when there is none, has DocTerms::read group the text record by term and lets node build a tree
 * of partial results. tree_finish then combines the root's score with the document score, the
 * normalisers and the proximity divisor. The text index and postings are read under their locks,
 * and the Scoring keeps a bare pointer to the query tree, which has to outlive it.
 */
#include "search/score/score.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "base/utf8.h"
#include "json_path/json_path.h"
#include "search/postings/tag_postings.h"
#include "search/score/formulas_internal.h"
#include "search/settings/settings.h"
#include "search/text/seeded_hash.h"
#include "search/text/stopwords.h"

namespace velmor::search::score {

namespace {

using query::Filter;
using namespace formulas;

// parse_scorer casts an index in this array to Scorer and scorer_name indexes it with the
// enumerator, so its order must match the values of the enum.
constexpr const auto& SCORER_NAMES = settings::SCORER_NAMES;

// A double rounded to the nearest float; magnitudes past the float range
// become infinities (as the hardware conversion gives).
double to_single(double v) noexcept {
  if (std::isnan(v)) return v;
  // Converting a double outside the float range is undefined behaviour in C++, so such values are
  // replaced before the cast: 1e39 gives infinity and -1e39 gives minus infinity.
  if (std::fabs(v) > std::numeric_limits<float>::max()) return std::copysign(HUGE_VAL, v);
  return static_cast<double>(static_cast<float>(v));
}

// A float cut to u32: negatives and NaN give 0, past the largest float below
// 2^32 gives 2^32 - 1.
uint32_t trunc_u32(float f) noexcept {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // takes this branch.
  if (!(f > 0)) return 0;
  // The limit is 2^32 - 256. The next float up is 2^32 itself, which does not fit, and casting it
  // would be undefined.
  if (f > 4294967040.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(f);
}

// A decimal float in the standard syntax (optional sign, fraction, exponent,
// "inf", "infinity", "nan"); nothing trimmed.
std::optional<double> parse_decimal(std::string_view t) {
  // std::from_chars does not accept a leading plus, so it is removed here. A second sign is
  // refused, otherwise "+-5" would parse as -5.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The whole text has to be consumed: "1.5x" stops early, and " 1" stops at once because
  // from_chars skips no blanks.
  if (end != t.data() + t.size()) return std::nullopt;
  // On a range error from_chars leaves v untouched, so strtod supplies the limit value: "1e999"
  // becomes infinity and "1e-999" becomes 0. The copy provides the terminating null that strtod
  // needs.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(t).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// floor(log2((N + 1) / max(df, 1) + 1)), the classic IDF.
double idf2(uint64_t n, uint64_t df) noexcept {
  // With n = 9 and df = 2 this is log2(10 / 2 + 1) = 2.58, floored to 2. The added 1 keeps the
  // logarithm from going negative, even when df exceeds n.
  const uint64_t np1 = n + 1;
  return std::floor(std::log2(static_cast<double>(np1) / static_cast<double>(std::max<uint64_t>(df, 1)) + 1.0));
}


// One term's contribution under `scorer`: the word `tf` times in a document
// of `dl` words, found in `df` of the `n` documents (a tag value counts as
// one occurrence).
double term_score(Scorer scorer, double tf, uint64_t n, uint64_t df, uint32_t dl, double avg) noexcept {
  switch (scorer) {
    case Scorer::Bm25Std:
    case Scorer::Bm25StdTanh:
      return bm25_word(idf_bm25(n, df), tf, bm25_k(dl, avg));
    case Scorer::Bm25:
      // The average length, not the document's, normalises classic BM25.
      return tf / (classic_norm(avg) + tf) * idf2(n, df);
    case Scorer::Tfidf:
    case Scorer::TfidfDocnorm:
      // Only the raw product is formed here. Dividing by the highest frequency or by the document
      // length happens once, at the root, in tree_finish.
      return tf * idf2(n, df);
    case Scorer::Dismax:
      return tf;
    case Scorer::Docscore:
    case Scorer::Hamming:
      return 0;
  }
  return 0;
}

std::string_view word_of(const text::TextIndex* text, uint32_t term) noexcept {
  // An unknown id gives an empty word, which callers must allow for. The view refers to the
  // index's own term, so it may be used only while the text index's read lock is held.
  if (!text || term >= text->terms().size()) return {};
  return text->terms()[term].word;
}

// True when scoring the node reads the document's field values: TAG values,
// conditions, and negations (which evaluate their child).
bool reads_fields(const Filter& f) noexcept {
  if (const auto* a = f.as<query::And>()) return reads_fields(*a->left) || reads_fields(*a->right);
  if (const auto* o = f.as<query::Or>()) return reads_fields(*o->left) || reads_fields(*o->right);
  if (const auto* op = f.as<query::Optional>()) return reads_fields(*op->child);
  // A negation counts without a look at its child, because node also runs the eval check on that
  // child with the field values. Words, phrases and the wildcard need only the text record.
  return f.is<query::Tag>() || f.is<query::Numeric>() || f.is<query::NumericNot>() || f.is<query::VectorRange>() ||
         f.is<query::Not>();
}

bool is_pattern(const query::TextMatch& m) noexcept {
  // This list must stay the complement of the matchers named_terms recognises. A kind missing from
  // both would make named_terms report a pattern for which pattern_terms collects no matcher.
  return std::holds_alternative<query::Prefix>(m) || std::holds_alternative<query::Suffix>(m) ||
         std::holds_alternative<query::Infix>(m) || std::holds_alternative<query::Fuzzy>(m);
}

}  // namespace

// ---- scorers ----------------------------------------------------------------------

std::optional<Scorer> parse_scorer(std::string_view name) {
  for (std::size_t i = 0; i < SCORER_NAMES.size(); ++i) {
    if (base::ascii_iequal(name, SCORER_NAMES[i])) return static_cast<Scorer>(i);
  }
  return std::nullopt;
}

std::string_view scorer_name(Scorer s) { return SCORER_NAMES[static_cast<std::size_t>(s)]; }

// An unknown name falls back instead of failing, so a mistyped setting still yields a scorer.
Scorer scorer_from_setting(std::string_view setting) { return parse_scorer(setting).value_or(Scorer::Bm25Std); }

Scorer default_scorer() { return scorer_from_setting(settings::config_value("DEFAULT_SCORER")); }

// ---- query walks -------------------------------------------------------------------

bool named_terms(const Filter& node, std::vector<std::string>& terms,
                 std::vector<std::pair<std::string, std::string>>& tags) {
  if (const auto* a = node.as<query::And>()) {
    // The left result is stored and the right side is called before the ||. Short-circuiting on a
    // pattern in the left branch would leave the words of the right branch uncollected.
    const bool l = named_terms(*a->left, terms, tags);
    return named_terms(*a->right, terms, tags) || l;
  }
  if (const auto* o = node.as<query::Or>()) {
    const bool l = named_terms(*o->left, terms, tags);
    return named_terms(*o->right, terms, tags) || l;
  }
  // Words under a negation are collected too, since node scores the child to find out whether it
  // is present, and that needs the term statistics.
  if (const auto* n = node.as<query::Not>()) return named_terms(*n->child, terms, tags);
  if (const auto* op = node.as<query::Optional>()) return named_terms(*op->child, terms, tags);
  if (const auto* p = node.as<query::Phrase>()) {
    terms.insert(terms.end(), p->words.begin(), p->words.end());
    return false;
  }
  if (const auto* t = node.as<query::Tag>()) {
    // Only whole values are listed. The pieces a tag prefix hits are not known until a document is
    // read, so tag_node looks up their counts then.
    for (const std::string& v : t->values) tags.emplace_back(t->field, v);
    return false;
  }
  if (const auto* t = node.as<query::Text>()) {
    if (const auto* e = std::get_if<query::Exact>(&t->term)) {
      terms.push_back(e->word);
    } else if (const auto* s = std::get_if<query::Stem>(&t->term)) {
      terms.push_back(s->stem);
    } else if (const auto* st = std::get_if<query::Stemmed>(&t->term)) {
      // Stems stand in the dictionary with a leading plus, which keeps the stem "run" apart from
      // the plain word "run".
      terms.push_back("+" + st->stem);
    } else {
      return true;
    }
  }
  return false;
}

void pattern_terms(const Filter& node, std::vector<const query::TextMatch*>& matchers) {
  if (const auto* a = node.as<query::And>()) {
    pattern_terms(*a->left, matchers);
    pattern_terms(*a->right, matchers);
  } else if (const auto* o = node.as<query::Or>()) {
    pattern_terms(*o->left, matchers);
    pattern_terms(*o->right, matchers);
  } else if (const auto* n = node.as<query::Not>()) {
    pattern_terms(*n->child, matchers);
  } else if (const auto* op = node.as<query::Optional>()) {
    pattern_terms(*op->child, matchers);
  } else if (const auto* t = node.as<query::Text>()) {
    // The pointer refers into the query tree, so the collected list is valid only as long as that
    // tree.
    if (is_pattern(t->term)) matchers.push_back(&t->term);
  }
}

namespace operands {

void walk(const Filter& node, bool and_mode, bool flat, std::vector<const Filter*>& out) {
  if (and_mode) {
    // Only the left side is unrolled: (a AND b) AND c gives a, b, c, while a AND (b AND c) gives a
    // and the inner AND as one operand. That inner node then gets its own result and counts as one
    // child in slop.
    if (const auto* a = node.as<query::And>()) {
      walk(*a->left, true, flat, out);
      out.push_back(a->right.get());
      return;
    }
    out.push_back(&node);
    return;
  }
  const auto* o = node.as<query::Or>();
  if (!o) {
    out.push_back(&node);
    return;
  }
  if (flat) {
    const Filter* cur = &node;
    // Follows the right-hand links of the chain and flattens each left side as well, so x | (y |
    // z) gives x, y, z. The loop ends on the first node that is not an OR, which is the last
    // operand.
    while (const auto* chain = cur->as<query::Or>()) {
      walk(*chain->left, false, true, out);
      cur = chain->right.get();
    }
    out.push_back(cur);
    return;
  }
  // A word with its stem alternatives stays one operand, scored as its own OR.
  if (is_expansion(*o->right)) {
    out.push_back(&node);
    return;
  }
  walk(*o->left, false, false, out);
  out.push_back(o->right.get());
}

}  // namespace operands

// ---- results ------------------------------------------------------------------------

uint32_t slop(const Res& r) {
  // The comparison relies on the order of Res::Kind, where Union and Intersection come last.
  // Single words, blanks, checks and one-child results have no distance to measure and divide by
  // 1.
  if (r.kind < Res::Union || r.children.size() < 2) return 1;
  // Decides which operands enter the distance sum. Tag values are words without positions and drop
  // out, as do wildcards, conditions, and groups made up wholly of blanks or wholly of checks.
  auto takes_part = [](const Res& c) {
    if (c.kind == Res::Word) return !c.positions.empty();
    if (c.kind == Res::Union || c.kind == Res::Intersection) {
      if (c.children.empty()) return true;
      const bool all_blank =
          std::all_of(c.children.begin(), c.children.end(), [](const Res& x) { return x.kind == Res::Blank; });
      const bool all_check =
          std::all_of(c.children.begin(), c.children.end(), [](const Res& x) { return x.kind == Res::Check; });
      return !all_blank && !all_check;
    }
    return false;
  };
  auto diff = [](uint32_t a, uint32_t b) { return a > b ? a - b : b - a; };
  // The sum wraps in 32 bits, as the divisor has always been computed.
  uint32_t sum = 0;
  const Res* prev = nullptr;
  for (const Res& c : r.children) {
    if (!takes_part(c)) continue;
    if (prev) {
      const std::vector<uint32_t>& xs = prev->positions;
      const std::vector<uint32_t>& ys = c.positions;
      // A group can take part and still have no positions, for example a union of tag values.
      // NO_POSITION then stands in for its first position and the search below is skipped.
      const uint32_t a = xs.empty() ? NO_POSITION : xs[0];
      const uint32_t b = ys.empty() ? NO_POSITION : ys[0];
      uint32_t d = diff(a, b);
      // Finds the smallest gap between two ascending lists by moving forward in whichever holds
      // the smaller position. With {3, 20} and {9, 21} the gap starts at 6, then 20 against 9
      // gives 11, and 20 against 21 gives 1. A gap below 2 ends the search, as no closer placement
      // matters.
      if (!(d < 2 || a == NO_POSITION || b == NO_POSITION)) {
        std::size_t i = 0, j = 0;
        for (;;) {
          d = std::min(d, diff(xs[i], ys[j]));
          if (d < 2) break;
          if (xs[i] < ys[j]) {
            if (++i >= xs.size() || xs[i] == NO_POSITION) break;
          } else {
            if (++j >= ys.size() || ys[j] == NO_POSITION) break;
          }
        }
      }
      // Squared gaps between neighbouring operands add up: single positions 2, 5 and 9 give 9 + 16
      // = 25, so the divisor is 5.
      sum += d * d;
    }
    prev = &c;
  }
  // The wrapped sum is read as signed, so large totals can turn negative and then give a divisor
  // of 1.
  const auto s = static_cast<int32_t>(sum);
  if (s > 0) {
    const auto root = static_cast<uint32_t>(std::floor(std::sqrt(static_cast<double>(s))));
    return root < 2 ? 1 : root;
  }
  // A zero sum also arises when fewer than two operands took part. The count covers all children,
  // including those skipped above, and is at least 1 because of the size test at the top, so the
  // result is never a zero divisor.
  if (s == 0) return static_cast<uint32_t>(r.children.size() - 1);
  return 1;
}

std::optional<Res> Scoring::aggregate(Scorer scorer, Res::Kind kind, std::vector<Res> results) {
  // No results means no match to score: an OR without a matching branch, or a phrase made only of
  // stopwords.
  if (results.empty()) return std::nullopt;
  Res out;
  out.kind = kind;
  // Under DISMAX a union is worth its best branch, not the sum. The maximum starts at 0 and passes
  // over NaN, so branches that are all NaN give 0.
  if (kind == Res::Union && scorer == Scorer::Dismax) {
    out.score = 0.0;
    for (const Res& r : results) {
      if (!std::isnan(r.score)) out.score = std::max(out.score, r.score);
    }
  } else {
    // Negative zero is the neutral element of floating-point addition. Starting from +0.0 would
    // turn a sum of negative zeros into +0.0.
    out.score = -0.0;
    for (const Res& r : results) out.score += r.score;
  }
  // Positions are gathered before the children are moved away below, and sorted because slop's
  // search needs ascending lists. Equal positions from different children are kept.
  for (const Res& r : results) out.positions.insert(out.positions.end(), r.positions.begin(), r.positions.end());
  std::sort(out.positions.begin(), out.positions.end());
  out.children = std::move(results);
  return out;
}

// ---- statistics ----------------------------------------------------------------------

std::size_t Scoring::PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  // Delegates to the view overload so that a stored pair and a pair of views with the same text
  // hash alike. Lookups by view in tag_stats_ depend on that.
  return (*this)(std::pair<std::string_view, std::string_view>(p.first, p.second));
}

std::size_t Scoring::PairHash::operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
  // The hash of the field seeds the hash of the value, so the order of the two strings and the
  // point where they divide both enter the result.
  return text::hash_bytes(p.second, text::hash_bytes(p.first, 0x9E3779B97F4A7C15ull));
}

Scoring Scoring::make(const Index& index, const Filter& query, Scorer scorer, Checks checks,
                      std::optional<int64_t> deadline) {
  Scoring s;
  s.scorer_ = scorer;
  // Only the address is kept, and score_id walks this tree later, so the caller must keep the
  // query alive as long as the Scoring.
  s.query_ = &query;
  s.checks_ = std::move(checks);
  std::vector<std::string> terms;
  std::vector<std::pair<std::string, std::string>> tags;
  const bool patterns = named_terms(query, terms, tags);
  std::vector<const query::TextMatch*> matchers;
  if (patterns) pattern_terms(query, matchers);

  uint64_t text_docs = 0, total_len = 0;
  if (index.text) {
    const text::LockedTextIndex& locked = *index.text;
    types::ReadGuard g(locked.lock);
    const text::TextIndex& t = locked.index;
    // One bit per term id, with an extra word for the remainder: term 130 is bit 2 of word 2.
    // Terms that join the dictionary later have no bit set, so counted reports false for them.
    s.counted_.assign(t.terms().size() / 64 + 1, 0);
    auto count = [&](uint32_t id) { s.counted_[id / 64] |= uint64_t{1} << (id % 64); };
    for (const std::string& word : terms) {
      // A word missing from the dictionary gets no entry, and node takes the missing entry as a
      // sign that no document holds the word.
      if (const std::optional<uint32_t> id = t.term(word)) {
        s.term_stats_[word] = {*id, t.terms()[*id].doc_count};
        count(*id);
      }
    }
    if (patterns && s.checks_.matches) {
      // A fuzzy pattern costs an edit distance per term: over a large
      // dictionary this pass alone can outlast the query's time budget.
      constexpr std::size_t CLOCK_EVERY = 1024;
      for (std::size_t id = 0; id < t.terms().size(); ++id) {
        // The clock is first read at id 1023, so a dictionary of fewer than 1024 terms is matched
        // in full whatever the deadline.
        if (deadline && id % CLOCK_EVERY == CLOCK_EVERY - 1 && base::clock::mono_us() >= *deadline) {
          s.timed_out_ = true;
          // Leaves the pattern loop only. The corpus totals and the remaining fields are still
          // filled in below.
          break;
        }
        const text::Term& term = t.terms()[id];
        // Terms that no document holds any more cannot score, and stems are left out because
        // patterns apply to plain words. The pattern branch of node skips stems likewise.
        if (term.doc_count == 0 || term.is_stem()) continue;
        for (const query::TextMatch* m : matchers) {
          if (s.checks_.matches(*m, term.word)) {
            count(static_cast<uint32_t>(id));
            break;
          }
        }
      }
    }
    text_docs = t.text_docs();
    total_len = t.total_len();
  }

  if (index.schema) {
    for (const SchemaField& f : index.schema->fields) {
      // Entries are numbered over indexed TEXT fields only, and DocTerms::read uses the field
      // number of a record as an index into units_. field_mask skips the same fields, so the two
      // filters must change together.
      if (f.type != FieldType::Text || f.options.noindex) continue;
      const auto w = static_cast<float>(f.options.weight);
      // Weights are cut to whole units with a floor of 1: 2.7 counts as 2, and 0.5 as 1 instead of
      // vanishing.
      s.units_.emplace_back(std::max<uint32_t>(trunc_u32(w), 1), std::max<uint32_t>(trunc_u32(w * STEM_SHARE), 1));
    }
  }

  s.corpus_docs_ = text_docs;
  if (index.postings) {
    postings::PostingsLock::ReadGuard r = index.postings->read();
    // Documents without text still count as part of the corpus, so the larger of the two counts is
    // used.
    if (!r->fields().empty()) s.corpus_docs_ = std::max(text_docs, r->key_count());
    for (auto& [field, value] : tags) {
      // The count has to be read before the next line, which moves both strings out of the pair.
      const uint64_t n = r->tag_docs(field, value);
      s.tag_stats_[std::pair<std::string, std::string>(std::move(field), std::move(value))] = n;
    }
  }
  // The divisor is the corpus size chosen above, not the number of text documents: 1000 units over
  // 50 text documents among 100 keys average 10, not 20. An empty corpus gives 0 instead of a
  // division by zero.
  s.avg_len_ = s.corpus_docs_ ? static_cast<double>(total_len) / static_cast<double>(s.corpus_docs_) : 0.0;
  const uint64_t f = settings::config_number("BM25STD_TANH_FACTOR", 4);
  // tree_finish divides by this factor, so a setting of 0 is replaced by 1.
  s.tanh_factor_ = f == 0 ? 1.0 : static_cast<double>(f);

  if (index.schema && index.schema->kind == DocKind::Json && index.schema->score_field) {
    auto compiled = json_path::Query::parse(*index.schema->score_field);
    // If the path does not parse, score_path_ stays null and document_score keeps the index's own
    // score.
    if (auto* q = std::get_if<json_path::Query>(&compiled))
      s.score_path_ = std::make_shared<const json_path::Query>(std::move(*q));
  }

  s.from_index_ = !(index.schema && index.schema->score_field) && !reads_fields(query);
  // Compiled only where no result needs positions (the proximity divisor)
  // or the highest frequency of every word, and no pattern needs the
  // document's words by name.
  const bool no_proximity =
      scorer == Scorer::Bm25Std || scorer == Scorer::Bm25StdTanh || scorer == Scorer::Dismax;
  if (no_proximity && !patterns && s.term_stats_.size() <= FAST_TERMS) {
    for (const auto& [word, stat] : s.term_stats_) s.fast_terms_.push_back(stat.first);
    // The slots stored in compiled words are indexes into this list, so it must be sorted and free
    // of duplicates before compile runs and must not be reordered afterwards.
    std::sort(s.fast_terms_.begin(), s.fast_terms_.end());
    s.fast_terms_.erase(std::unique(s.fast_terms_.begin(), s.fast_terms_.end()), s.fast_terms_.end());
    s.fast_root_ = s.compile(index, query);
    // Without a root score_id takes the tree walk, and any partly built tables are dropped.
    if (!s.fast_root_) {
      s.fast_terms_.clear();
      s.fast_words_.clear();
      s.fast_nodes_.clear();
      s.fast_kids_.clear();
    }
  }
  return s;
}

std::optional<std::pair<uint32_t, uint64_t>> Scoring::term_stat(std::string_view word) const {
  // The map hashes and compares string views directly, so no string is built for a lookup.
  auto it = term_stats_.find(word);
  if (it == term_stats_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> Scoring::tag_stat(std::string_view field, std::string_view value) const {
  auto it = tag_stats_.find(std::pair<std::string_view, std::string_view>(field, value));
  if (it == tag_stats_.end()) return std::nullopt;
  return it->second;
}

// ---- per document ---------------------------------------------------------------------

DocTerms DocTerms::read(const Scoring& scoring, const text::TextIndex* text, std::optional<uint32_t> id) {
  DocTerms out;
  // A document without text keeps empty groups and zero totals. tree_finish tests those zeros
  // before dividing by them.
  if (!text || !id) return out;
  const std::span<const uint32_t> record = text->record(*id);
  if (record.empty()) return out;
  struct Occurrence {
    uint32_t term, position, weight;
    uint64_t field;
  };
  std::vector<Occurrence> counted;
  std::vector<std::pair<uint32_t, uint32_t>> every;  // TFIDF: (term, weight) of every entry
  const bool tfidf = scoring.scorer() == Scorer::Tfidf;
  const auto& units = scoring.units();
  uint32_t position = 0, full = 1, stem = 1;
  uint64_t field = 1;
  for (uint32_t w : record) {
    // A record is a flat run of words in which a header names the field for the entries after it,
    // until the next header.
    if (w & text::RECORD_HEADER) {
      const uint32_t f = w & 0xFFFF;
      // A field number beyond the known units weighs 1. Its bit is clamped at 63, as in
      // field_mask, so all fields from 63 on share one bit.
      std::tie(full, stem) = f < units.size() ? units[f] : std::pair<uint32_t, uint32_t>(1, 1);
      field = uint64_t{1} << std::min<uint32_t>(f, 63);
      continue;
    }
    const uint32_t term = w & text::RECORD_TERM_MASK;
    uint32_t weight;
    // A stem entry takes the position of the plain word before it and adds nothing to the length.
    // A word, its stem and a second word get positions 1, 1 and 2, for a length of 2 at weight 1.
    if (w & text::RECORD_STEM) {
      weight = stem;
    } else {
      ++position;
      weight = full;
      out.doc_len = sat_add32(out.doc_len, full);
    }
    if (scoring.counted(term)) counted.push_back({term, position, weight, field});
    // TFIDF divides by the frequency of the document's commonest term, which need not be in the
    // query, so every entry is kept, not just the counted ones.
    if (tfidf) every.emplace_back(term, weight);
  }
  // The sort must be stable: it keeps the record order within a term, which leaves each group's
  // positions ascending as slop requires.
  std::stable_sort(counted.begin(), counted.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.term < b.term; });
  for (const Occurrence& o : counted) {
    if (out.groups.empty() || out.groups.back().term != o.term) out.groups.push_back(DocTerm{o.term, {}, 0, 0});
    DocTerm& g = out.groups.back();
    g.positions.push_back(o.position);
    g.fields |= o.field;
    g.tf = sat_add32(g.tf, o.weight);
  }
  if (tfidf) {
    // Sorting brings equal terms together, and each run is then summed: (3,1), (7,2), (7,2) gives
    // 4 for term 7 and a max_tf of 4.
    std::sort(every.begin(), every.end());
    for (std::size_t i = 0; i < every.size();) {
      uint32_t sum = 0;
      std::size_t j = i;
      for (; j < every.size() && every[j].first == every[i].first; ++j) sum = sat_add32(sum, every[j].second);
      out.max_tf = std::max(out.max_tf, sum);
      i = j;
    }
  } else {
    // Here the maximum covers query terms only. That is enough, as tree_finish reads max_tf under
    // TFIDF alone.
    for (const DocTerm& g : out.groups) out.max_tf = std::max(out.max_tf, g.tf);
  }
  return out;
}

const DocTerm* DocTerms::find(uint32_t term) const noexcept {
  // The binary search depends on read having left the groups in ascending term order. The pointer
  // returned refers into groups.
  auto it = std::lower_bound(groups.begin(), groups.end(), term,
                             [](const DocTerm& g, uint32_t t) { return g.term < t; });
  return it != groups.end() && it->term == term ? &*it : nullptr;
}

Res Scoring::word(const text::TextIndex* text, uint32_t term, std::optional<uint64_t> df_given,
                  const DocTerm& occurrence, uint32_t doc_len) const {
  // Named words pass the count frozen by make. Pattern words pass none and take the dictionary's
  // count at this moment.
  const uint64_t df = df_given ? *df_given
                               : (text && term < text->terms().size() ? text->terms()[term].doc_count : 0);
  Res r;
  r.positions = occurrence.positions;
  r.score = term_score(scorer_, static_cast<double>(occurrence.tf), corpus_docs_, df, doc_len, avg_len_);
  r.kind = Res::Word;
  return r;
}

uint64_t Scoring::field_mask(const Index& index, const std::vector<std::string>& fields) const {
  if (!index.schema) return 0;
  uint64_t mask = 0;
  for (const std::string& name : fields) {
    uint32_t k = 0;
    for (const SchemaField& f : index.schema->fields) {
      // Skipped fields do not advance k, so with title, a noindex body and notes, the field notes
      // is number 1 and sets mask 2. Unknown names add no bit, and an empty list of names gives 0,
      // meaning no field rather than all.
      if (f.type != FieldType::Text || f.options.noindex) continue;
      if (f.identifier == name) {
        mask |= uint64_t{1} << std::min<uint32_t>(k, 63);
        break;
      }
      ++k;
    }
  }
  return mask;
}

std::optional<Res> Scoring::tag_node(const postings::Postings* postings, const query::Tag& node,
                                     const DocTerms& terms, const query::DocFields& fields) const {
  const std::optional<std::string_view> value = fields.value(node.field);
  if (!value || !base::utf8::valid(*value)) return std::nullopt;
  const std::vector<std::string> pieces =
      postings::TagPostings::pieces(*value, node.separator, node.case_sensitive);
  const double avg = avg_len_;
  // A tag hit counts as one occurrence and carries no positions. Values named in the query use the
  // count from make, while pieces found by prefix usually need a lookup in the postings.
  auto tag_result = [&](std::string_view v) {
    uint64_t df;
    if (const std::optional<uint64_t> known = tag_stat(node.field, v)) {
      df = *known;
    } else {
      df = postings ? postings->tag_docs(node.field, v) : 0;
    }
    Res r;
    r.score = term_score(scorer_, 1.0, corpus_docs_, df, terms.doc_len, avg);
    r.kind = Res::Word;
    return r;
  };
  std::vector<Res> results;
  for (const std::string& v : node.values) {
    if (std::find(pieces.begin(), pieces.end(), v) != pieces.end()) results.push_back(tag_result(v));
  }
  for (const std::string& p : node.prefixes) {
    // Each prefix scores one piece, the smallest in byte order: "re" over "red" and "real" scores
    // "real". Further matching pieces add nothing.
    const std::string* best = nullptr;
    for (const std::string& piece : pieces) {
      if (piece.size() >= p.size() && std::string_view(piece).substr(0, p.size()) == p && (!best || piece < *best))
        best = &piece;
    }
    if (best) results.push_back(tag_result(*best));
  }
  if (results.empty()) return std::nullopt;
  // A single plain value is returned bare, but any query with prefixes is wrapped in a union. The
  // difference shows in slop, where a word without positions is ignored and a union takes part.
  if (results.size() == 1 && node.prefixes.empty()) return std::move(results[0]);
  return aggregate(scorer_, Res::Union, std::move(results));
}

std::optional<Res> Scoring::node(const Index& index, const postings::Postings* postings, const text::TextIndex* text,
                                 const Filter& node, const DocTerms& terms, const query::DocFields& fields) const {
  const double avg = avg_len_;
  auto blank = [](double score) {
    Res r;
    r.score = score;
    r.kind = Res::Blank;
    return r;
  };
  if (const auto* t = node.as<query::Text>()) {
    const uint64_t mask = field_mask(index, t->fields);
    // No indexed TEXT field is named, so nothing in the record can count.
    if (mask == 0) return std::nullopt;
    const std::optional<std::string> dictionary_word = dictionary_word_of(*t);
    if (!dictionary_word) {
      // A pattern: the smallest matching word of the document is scored.
      const DocTerm* best = nullptr;
      std::string_view best_word;
      for (const DocTerm& g : terms.groups) {
        if (!(g.fields & mask)) continue;
        const std::string_view w = word_of(text, g.term);
        // Only terms marked by make are in groups, but stems named elsewhere in the query can be
        // among them, and a pattern must not match those.
        if (!w.empty() && w[0] == '+') continue;
        if (!checks_.matches || !checks_.matches(t->term, w)) continue;
        if (!best || w < best_word) best = &g, best_word = w;
      }
      if (!best) return std::nullopt;
      std::vector<Res> one;
      one.push_back(word(text, best->term, std::nullopt, *best, terms.doc_len));
      // Wrapped as a union of one, unlike a named word, which returns its result directly.
      return aggregate(scorer_, Res::Union, std::move(one));
    }
    const std::optional<std::pair<uint32_t, uint64_t>> stat = term_stat(*dictionary_word);
    if (!stat) return std::nullopt;
    const DocTerm* g = terms.find(stat->first);
    if (!g || !(g->fields & mask)) return std::nullopt;
    return word(text, stat->first, stat->second, *g, terms.doc_len);
  }
  if (const auto* p = node.as<query::Phrase>()) {
    const uint64_t mask = field_mask(index, p->fields);
    if (term_stats_.empty()) return std::nullopt;
    const std::vector<std::string>* stopwords =
        index.schema && index.schema->stopwords ? &*index.schema->stopwords : nullptr;
    std::vector<Res> results;
    for (const std::string& w : p->words) {
      // Stopwords are passed over, so they cannot make the phrase fail. Any other word that is
      // absent, or present only in fields outside the mask, drops the whole phrase. Adjacency is
      // not tested here, as matching is the caller's business.
      if (text::is_stopword(stopwords, w)) continue;
      const std::optional<std::pair<uint32_t, uint64_t>> stat = term_stat(w);
      if (!stat) return std::nullopt;
      const DocTerm* g = terms.find(stat->first);
      if (!g || !(g->fields & mask)) return std::nullopt;
      results.push_back(word(text, stat->first, stat->second, *g, terms.doc_len));
    }
    return aggregate(scorer_, Res::Intersection, std::move(results));
  }
  if (const auto* tag = node.as<query::Tag>()) return tag_node(postings, *tag, terms, fields);
  if (node.is<query::Numeric>() || node.is<query::NumericNot>() || node.is<query::VectorRange>()) {
    if (!checks_.eval || !checks_.eval(node, fields)) return std::nullopt;
    Res r;
    r.kind = Res::Check;
    switch (scorer_) {
      case Scorer::Tfidf:
      case Scorer::TfidfDocnorm:
      case Scorer::Dismax:
        r.score = 1.0;
        break;
      case Scorer::Bm25:
        // This is the classic BM25 term with a frequency of 1 and no IDF factor, so a condition
        // adds a small constant.
        r.score = 1.0 / (classic_norm(avg) + 1.0);
        break;
      default:
        r.score = 0.0;
    }
    return r;
  }
  if (node.is<query::All>()) return blank(wildcard_score(scorer_, terms.doc_len, avg));
  if (node.is<query::And>()) {
    std::vector<const Filter*> ops;
    operands::walk(node, true, false, ops);
    std::vector<Res> results;
    results.reserve(ops.size());
    for (const Filter* op : ops) {
      // The parameter node hides the member function of the same name, hence the explicit this.
      // One operand without a result drops the whole AND.
      std::optional<Res> r = this->node(index, postings, text, *op, terms, fields);
      if (!r) return std::nullopt;
      results.push_back(std::move(*r));
    }
    return aggregate(scorer_, Res::Intersection, std::move(results));
  }
  if (const auto* o = node.as<query::Or>()) {
    std::vector<const Filter*> ops;
    operands::walk(node, false, is_expansion(*o->right), ops);
    std::vector<Res> results;
    for (const Filter* op : ops) {
      // Branches without a result are left out. If none remains, aggregate returns nothing.
      if (std::optional<Res> r = this->node(index, postings, text, *op, terms, fields)) results.push_back(std::move(*r));
    }
    return aggregate(scorer_, Res::Union, std::move(results));
  }
  if (const auto* n = node.as<query::Not>()) {
    // Both the scoring walk and the query side's evaluation can find the child present, and either
    // one ends the negation without a result. Otherwise it yields a zero blank, which leaves a
    // surrounding AND intact.
    if (this->node(index, postings, text, *n->child, terms, fields)) return std::nullopt;
    if (checks_.eval && checks_.eval(*n->child, fields)) return std::nullopt;
    return blank(0.0);
  }
  if (const auto* op = node.as<query::Optional>()) {
    // An absent optional part gives a zero blank instead of nothing, since an empty result would
    // drop the enclosing AND.
    if (std::optional<Res> r = this->node(index, postings, text, *op->child, terms, fields)) return r;
    return blank(0.0);
  }
  return std::nullopt;  // Nothing
}

double Scoring::document_score(const Index& index, const query::DocFields& fields,
                               const nlohmann::ordered_json* json) const {
  if (!index.schema) return 1.0;
  // Both possible sources are rounded to single precision, so a score of 0.1 enters the arithmetic
  // as about 0.1000000015.
  double s = to_single(index.schema->score);
  if (!index.schema->score_field) return s;
  std::optional<double> v;
  if (index.schema->kind == DocKind::Hash) {
    const std::optional<std::string_view> text = fields.value(*index.schema->score_field);
    if (text && base::utf8::valid(*text)) v = parse_decimal(*text);
  } else if (json && score_path_) {
    const json_path::Values values = score_path_->values(*json);
    // Only the first value the path selects is considered, and only if it is a number. A numeric
    // string leaves the index's score in place.
    if (!values.empty() && values[0].is_number()) v = values[0].get<double>();
  }
  if (v) {
    const double f = to_single(*v);
    // A field holding "nan" is ignored in favour of the index's score, whereas an infinity is
    // accepted.
    if (!std::isnan(f)) s = f;
  }
  return s;
}

double Scoring::tree_finish(double doc_score, const std::optional<Res>& root, const DocTerms& terms) const {
  if (!root) return 0.0;
  const double x = doc_score * root->score;
  double y;
  switch (scorer_) {
    case Scorer::Bm25Std:
      return x;
    case Scorer::Bm25StdTanh:
      return std::tanh(x / tanh_factor_);
    case Scorer::Dismax:
      // DISMAX leaves the document score out altogether.
      return root->score;
    case Scorer::Bm25:
      y = x / slop(*root);
      break;
    case Scorer::Tfidf:
      // For a document score of 1, a root of 12, a max_tf of 3 and a slop of 2 this gives 12 / 3 /
      // 2 = 2.
      y = terms.max_tf == 0 ? 0.0 : x / terms.max_tf / slop(*root);
      break;
    case Scorer::TfidfDocnorm:
      y = terms.doc_len == 0 ? 0.0 : x / terms.doc_len / slop(*root);
      break;
    default:
      return 0.0;
  }
  // NaN fails the comparison as well, so the scorers that reach this line return 0 for it and for
  // negative values. BM25STD returned its product earlier, without this floor.
  return y > 0 ? y : 0.0;
}

double Scoring::score_id(const Index& index, std::optional<uint32_t> id, const query::DocFields& fields,
                         const nlohmann::ordered_json* json) const {
  const double s = document_score(index, fields, json);
  // These two scorers need no term data, so they return before any lock is taken.
  if (scorer_ == Scorer::Docscore) return s;
  if (scorer_ == Scorer::Hamming) return 0.0;

  if (fast_root_) {
    // The compiled query reads the text record only: no postings lock.
    if (!index.text) return fast_finish(s, fast_score(nullptr, id));
    const text::LockedTextIndex& locked = *index.text;
    types::ReadGuard g(locked.lock);
    return fast_finish(s, fast_score(&locked.index, id));
  }

  // Declared outside the block so that both locks are released before tree_finish, which works on
  // these copies alone.
  std::optional<Res> root;
  DocTerms terms;
  {
    std::optional<postings::PostingsLock::ReadGuard> held;
    // The postings guard is taken before the text index's lock inside the block, and that order
    // has to be kept. The optional lets an index without postings skip it.
    if (index.postings) held.emplace(index.postings->read_plain());
    const postings::Postings* p = held ? &**held : nullptr;
    auto walk = [&](const text::TextIndex* t) {
      // The record is read first because node looks its words up in terms, and both steps run
      // under the same lock so that they see one state of the index.
      terms = DocTerms::read(*this, t, id);
      if (query_) root = node(index, p, t, *query_, terms, fields);
    };
    if (index.text) {
      const text::LockedTextIndex& locked = *index.text;
      types::ReadGuard g(locked.lock);
      walk(&locked.index);
    } else {
      walk(nullptr);
    }
  }
  return tree_finish(s, root, terms);
}

}  // namespace velmor::search::score
