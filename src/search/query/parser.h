// search::query (parser): the search query language read into a `Query`.
//
// One recursive-descent pass over the text with the lexer's cursor: OR groups
// of AND groups of clauses (negation "-", optional "~", parenthesised groups,
// the wildcard, quoted phrases, "@field" clauses with comparisons, numeric
// ranges, tag lists and VECTOR_RANGE, bare words with prefix, suffix, infix
// and fuzzy forms), attribute blocks "=>{$name: value; ...}" after clauses,
// and the KNN tail "=>[KNN k @field $blob ...]". Plain words lose their
// stopwords and are widened with the index's synonym groups and, unless
// VERBATIM, with their stem.
//
// Fields are named by their AS attribute when they have one, else by their
// name; nodes hold schema names. A clause on a field of the wrong kind is
// `Nothing`, never an error. A parse counts at most 1024 clauses and 64
// nested clause levels, so a hostile query cannot exhaust the stack or the
// command thread.
//
// Errors are the system's own texts, returned without any prefix; every
// syntax error names the byte offset and the text near it.
//
// Concurrency: pure; reads the schema and the parameters it is handed, which
// the caller keeps unchanged during the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "search/query/lexer.h"
#include "search/query/tree.h"
#include "search/schema.h"
#include "search/text/stem.h"

namespace velmor::search::query {

inline constexpr uint64_t MAX_CLAUSES = 1024;
inline constexpr uint32_t MAX_DEPTH = 64;

struct ParseOptions {
  bool verbatim = false;                   // no stem alternatives
  std::optional<text::Language> language;  // the command's LANGUAGE; none: the index's default
};

// The query, or the error text (no prefix).
std::variant<Query, std::string> parse_query(std::string_view text, const Params& params, const IndexSchema& index,
                                             ParseOptions options = {});

// "ADHOC_BF" or "BATCHES", ASCII case ignored; else
// "Error parsing vector similarity parameters: invalid hybrid policy `{text}`".
std::variant<HybridPolicy, std::string> parse_hybrid_policy(std::string_view text);

// The first schema field the query names `name`: by AS attribute when the
// field has one, else by its name. Null when none.
const SchemaField* field_by_attribute(const IndexSchema& index, std::string_view name) noexcept;

}  // namespace velmor::search::query
