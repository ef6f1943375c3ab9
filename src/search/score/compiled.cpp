// The compiled form of a query (see Scoring::score_id): scores a document
// with one pass over its text record, allocating nothing.
#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "search/score/formulas_internal.h"
#include "search/score/score.h"
#include "search/text/stopwords.h"

namespace velmor::search::score {

using namespace formulas;

// Writes the score of ids[i] to out[i]. Takes the compiled path when the query has a root node
// there, else walks the filter tree for each document.
void Scoring::score_ids(const Index& index, std::span<const uint32_t> ids, std::span<double> out) const {
  assert(from_index_ && ids.size() == out.size());
  static const query::FieldList NO_FIELDS;
  // Computed once, from no fields, and shared by the whole batch.
  const double s = document_score(index, NO_FIELDS, nullptr);
  if (scorer_ == Scorer::Docscore || scorer_ == Scorer::Hamming) {
    std::fill(out.begin(), out.end(), scorer_ == Scorer::Docscore ? s : 0.0);
    return;
  }
  // Declared outside the block so that the read lock lasts until the return; t points into the
  // index it guards.
  std::optional<types::ReadGuard> g;
  const text::TextIndex* t = nullptr;
  if (index.text) {
    g.emplace(index.text->lock);
    t = &index.text->index;
  }
  if (fast_root_) {
    // Scattered records cost a cache miss each: fetch the slots a few
    // documents ahead and the records' words a few less ahead.
    constexpr std::size_t SLOT_AHEAD = 48, WORDS_AHEAD = 24;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (t) {
        if (i + SLOT_AHEAD < ids.size()) t->prefetch_slot(ids[i + SLOT_AHEAD]);
        if (i + WORDS_AHEAD < ids.size()) {
          const std::span<const uint32_t> r = t->record(ids[i + WORDS_AHEAD]);
          // One prefetch per 64-byte cache line, which is every 16 words of the record.
          for (std::size_t w = 0; w < r.size(); w += 64 / sizeof(uint32_t)) __builtin_prefetch(r.data() + w);
        }
      }
      out[i] = fast_finish(s, fast_score(t, ids[i]));
    }
    return;
  }
  // The walk reads the postings only for TAG nodes, which such a query has
  // none of.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const DocTerms terms = DocTerms::read(*this, t, ids[i]);
    std::optional<Res> root;
    if (query_) root = node(index, nullptr, t, *query_, terms, NO_FIELDS);
    out[i] = tree_finish(s, root, terms);
  }
}

// Per-document term counts, small enough for the stack because a compiled query has at most
// FAST_TERMS terms. The arrays start uninitialised; tally clears the slots in use.
struct Scoring::Tally {
  uint32_t doc_len = 0;
  std::array<uint32_t, FAST_TERMS> tf;       // by slot
  std::array<uint64_t, FAST_TERMS> fields;   // by slot; 0: the document lacks the term
};

// Needs fast_terms_ sorted and holding the term: with terms 4, 9, 20, term 9 gets slot 1. An
// absent term would get its insertion point, which belongs to another term or lies past the end.
uint32_t Scoring::fast_slot(uint32_t term) {
  const auto it = std::lower_bound(fast_terms_.begin(), fast_terms_.end(), term);
  return static_cast<uint32_t>(it - fast_terms_.begin());
}

// Appends the filter's nodes, children first, and returns the index of its own. No value means the
// query cannot be compiled, and this spreads up to the root; a None node is a compiled node that
// matches no document. fast_terms_ and corpus_docs_ must be set beforehand, as slots and IDFs are
// fixed here.
std::optional<uint32_t> Scoring::compile(const Index& index, const query::Filter& f) {
  auto add = [&](FastNode n) {
    fast_nodes_.push_back(n);
    return static_cast<uint32_t>(fast_nodes_.size() - 1);
  };
  auto none = [&] { return add(FastNode{}); };
  auto word_of_stat = [&](const std::pair<uint32_t, uint64_t>& stat) {
    fast_words_.push_back(FastWord{fast_slot(stat.first), stat.second, idf_bm25(corpus_docs_, stat.second)});
  };
  if (const auto* t = f.as<query::Text>()) {
    const std::optional<std::string> dictionary_word = dictionary_word_of(*t);
    if (!dictionary_word) return std::nullopt;  // a pattern scores the document's smallest matching word
    const uint64_t mask = field_mask(index, t->fields);
    const std::optional<std::pair<uint32_t, uint64_t>> stat = term_stat(*dictionary_word);
    // Without a matching field or a dictionary entry the word cannot occur, so the node is None
    // and the rest of the query still compiles.
    if (mask == 0 || !stat) return none();
    word_of_stat(*stat);
    const auto w = static_cast<uint32_t>(fast_words_.size() - 1);
    return add(FastNode{FastNode::Op::Word, mask, w, w + 1});
  }
  if (const auto* p = f.as<query::Phrase>()) {
    if (term_stats_.empty()) return none();
    const std::vector<std::string>* stopwords =
        index.schema && index.schema->stopwords ? &*index.schema->stopwords : nullptr;
    const auto begin = static_cast<uint32_t>(fast_words_.size());
    for (const std::string& w : p->words) {
      if (text::is_stopword(stopwords, w)) continue;
      const std::optional<std::pair<uint32_t, uint64_t>> stat = term_stat(w);
      if (!stat) {
        // Drops the words already added for this phrase, which no node would refer to.
        fast_words_.resize(begin);
        return none();
      }
      word_of_stat(*stat);
    }
    const auto end = static_cast<uint32_t>(fast_words_.size());
    if (begin == end) return none();  // only stopwords
    return add(FastNode{FastNode::Op::Phrase, field_mask(index, p->fields), begin, end});
  }
  if (f.is<query::All>()) return add(FastNode{FastNode::Op::All, 0, 0, 0});
  if (f.is<query::Nothing>()) return none();
  FastNode n;
  std::vector<const query::Filter*> ops;
  if (f.is<query::And>()) {
    n.op = FastNode::Op::And;
    operands::walk(f, true, false, ops);
  } else if (const auto* o = f.as<query::Or>()) {
    n.op = FastNode::Op::Or;
    operands::walk(f, false, is_expansion(*o->right), ops);
  } else if (const auto* op = f.as<query::Optional>()) {
    n.op = FastNode::Op::Optional;
    ops.push_back(op->child.get());
  } else {
    return std::nullopt;  // conditions and negations read the document's fields
  }
  std::vector<uint32_t> kids;
  kids.reserve(ops.size());
  for (const query::Filter* op : ops) {
    const std::optional<uint32_t> k = compile(index, *op);
    if (!k) return std::nullopt;
    kids.push_back(*k);
  }
  // The range is laid down only after all children are compiled, because they append their own
  // ranges to fast_kids_. For operands a and Or(b, c), the Or takes entries 0 to 1 and the parent
  // 2 to 3; appending each child at once would mix the two.
  n.begin = static_cast<uint32_t>(fast_kids_.size());
  fast_kids_.insert(fast_kids_.end(), kids.begin(), kids.end());
  n.end = static_cast<uint32_t>(fast_kids_.size());
  return add(n);
}

// Sums one record into t. After a header for field 2 with units (5, 1), a full term seen twice and
// another term's stem entry give a length of 10, counts of 10 and 1, and bit 2 for both.
void Scoring::tally(const text::TextIndex* text, std::optional<uint32_t> id, Tally& t) const {
  const std::size_t slots = fast_terms_.size();
  std::fill_n(t.fields.begin(), slots, uint64_t{0});
  std::fill_n(t.tf.begin(), slots, 0u);
  t.doc_len = 0;
  // Counts as an empty document: only wildcard and optional nodes can still score.
  if (!text || !id) return;
  const std::span<const uint32_t> record = text->record(*id);
  // Sums in 64 bits, cut to 32 at the end: the same as adding with
  // saturation, as every weight is positive.
  std::array<uint64_t, FAST_TERMS> tf;
  std::fill_n(tf.begin(), slots, uint64_t{0});
  uint64_t doc_len = 0;
  uint32_t full = 1, stem = 1;
  uint64_t field = 1;
  const uint64_t* counted = counted_.data();
  const std::size_t counted_words = counted_.size();
  const uint32_t* terms = fast_terms_.data();
  for (const uint32_t w : record) {
    if (w & text::RECORD_HEADER) [[unlikely]] {
      const uint32_t f = w & 0xFFFF;
      std::tie(full, stem) = f < units_.size() ? units_[f] : std::pair<uint32_t, uint32_t>(1, 1);
      // Fields from 63 up share the last bit, as a shift by 64 or more would be undefined.
      field = uint64_t{1} << std::min<uint32_t>(f, 63);
      continue;
    }
    const uint32_t term = w & text::RECORD_TERM_MASK;
    const bool is_stem = (w & text::RECORD_STEM) != 0;
    // Stem entries add to their term's count but not to the document length.
    doc_len += is_stem ? 0 : full;
    // Bitmap test that skips terms outside the query before the slot search: term 130 is bit 2 of
    // word 2.
    if (term / 64 >= counted_words || !(counted[term / 64] >> (term % 64) & 1)) [[likely]]
      continue;
    std::size_t slot = 0;
    while (terms[slot] != term) ++slot;  // counted: one of the slots
    tf[slot] += is_stem ? stem : full;
    t.fields[slot] |= field;
  }
  constexpr uint64_t MAX32 = std::numeric_limits<uint32_t>::max();
  t.doc_len = static_cast<uint32_t>(std::min(doc_len, MAX32));
  for (std::size_t i = 0; i < slots; ++i) t.tf[i] = static_cast<uint32_t>(std::min(tf[i], MAX32));
}

// No value means the node does not match, which differs from a score of 0. The k passed down is
// the document's BM25 length part, the same for every word.
std::optional<double> Scoring::fast_node(uint32_t n, const Tally& t, double k) const {
  const FastNode& node = fast_nodes_[n];
  auto word = [&](const FastWord& w) -> std::optional<double> {
    // The mask decides only whether the word matches; its count covers the entire record.
    if (!(t.fields[w.slot] & node.mask)) return std::nullopt;
    const auto tf = static_cast<double>(t.tf[w.slot]);
    return scorer_ == Scorer::Dismax ? tf : bm25_word(w.idf, tf, k);
  };
  switch (node.op) {
    case FastNode::Op::None:
      return std::nullopt;
    case FastNode::Op::Word:
      return word(fast_words_[node.begin]);
    case FastNode::Op::All:
      return wildcard_score(scorer_, t.doc_len, avg_len_);
    case FastNode::Op::Phrase:
    case FastNode::Op::And: {
      // Adding to -0.0 returns the first score unchanged, even a negative zero, which a start of
      // 0.0 would turn positive.
      double sum = -0.0;
      for (uint32_t i = node.begin; i < node.end; ++i) {
        const std::optional<double> r =
            node.op == FastNode::Op::Phrase ? word(fast_words_[i]) : fast_node(fast_kids_[i], t, k);
        // One missing operand fails the whole conjunction. A phrase is scored the same way over
        // its words, as the tally holds no positions.
        if (!r) return std::nullopt;
        sum += *r;
      }
      return sum;
    }
    case FastNode::Op::Or: {
      bool any = false;
      // DISMAX keeps the largest operand and the other scorers add them up: 2 and 5 give 5 or 7.
      double acc = scorer_ == Scorer::Dismax ? 0.0 : -0.0;
      for (uint32_t i = node.begin; i < node.end; ++i) {
        const std::optional<double> r = fast_node(fast_kids_[i], t, k);
        if (!r) continue;
        any = true;
        if (scorer_ != Scorer::Dismax) {
          acc += *r;
        } else if (!std::isnan(*r)) {
          acc = std::max(acc, *r);
        }
      }
      if (!any) return std::nullopt;
      return acc;
    }
    case FastNode::Op::Optional: {
      const std::optional<double> r = fast_node(fast_kids_[node.begin], t, k);
      // A miss becomes 0 rather than no value, so an enclosing And still matches.
      return r ? *r : 0.0;
    }
  }
  return std::nullopt;
}

std::optional<double> Scoring::fast_score(const text::TextIndex* text, std::optional<uint32_t> id) const {
  Tally t;
  // Must come first: the length part below is computed from the doc_len it fills in.
  tally(text, id, t);
  return fast_node(*fast_root_, t, bm25_k(t.doc_len, avg_len_));
}

double Scoring::fast_finish(double doc_score, std::optional<double> raw) const {
  // A document the query does not match scores 0 whatever its document score.
  if (!raw) return 0.0;
  switch (scorer_) {
    case Scorer::Bm25Std:
      return doc_score * *raw;
    case Scorer::Bm25StdTanh:
      // Squeezes the product below 1: document score 2, raw 3 and factor 4 give tanh(1.5), about
      // 0.905.
      return std::tanh(doc_score * *raw / tanh_factor_);
    default:  // DISMAX: the raw sum, no document score
      return *raw;
  }
}

}  // namespace velmor::search::score
