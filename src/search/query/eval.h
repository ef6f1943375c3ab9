// search::query (eval): whether one document satisfies a query tree, looking
// at nothing but that document's field values.
//
// Used wherever the postings cannot decide alone or may be stale: the
// candidate walk, paging from the postings, the planner's re-check of hashes
// with field deadlines, aggregation rows, and scoring (which runs `matches`
// over the term dictionary too). `eval` answers yes or no; it computes no
// score and keeps no reference to the fields after it returns.
//
// A field value takes part in a text, tag or number test only when it is
// valid UTF-8; other bytes count as a missing field. A VECTOR_RANGE node
// reads the raw bytes. Document words come from the indexing tokenizer
// (search/text/tokenize.h), so query terms and tokens compare directly.
//
// Concurrency: pure functions of their arguments. The caller keeps the
// document unchanged (holds its read lock, or owns the projection) during
// the call. The stemmer minimum is read at each use.
#pragma once

#include <optional>
#include <string_view>

#include "search/query/doc_fields.h"
#include "search/query/tree.h"

namespace velmor::search::query {

// Whether the document matches the tree. Never fails. An And does not look
// at its right side when the left fails, an Or not when the left matches.
bool eval(const Filter& filter, const DocFields& fields);

// Whether one document token satisfies a term matcher (Stemmed: the token's
// stem in the term's own language equals the term's stem).
bool matches(const TextMatch& term, std::string_view word);

// The field's value as a number: trimmed, decimal with optional sign,
// fraction and exponent, or inf/infinity/nan; none when missing, not UTF-8
// or not such a number.
std::optional<double> numeric_value(const DocFields& fields, std::string_view field);

// The distance between a VECTOR_RANGE node's query vector and the
// document's vector in the node's field; none for any other node, or when
// the field is missing or does not decode to the query's dimension.
std::optional<float> range_distance(const Filter& node, const DocFields& fields);
std::optional<float> range_distance(const VectorRange& node, const DocFields& fields);

}  // namespace velmor::search::query
