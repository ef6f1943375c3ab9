// commands::search (explain): FT.EXPLAIN and FT.EXPLAINCLI, which parse a
// query exactly as FT.SEARCH would and print the tree as indented text
// without running it, and the textual forms of query-tree nodes that
// FT.PROFILE shares.
//
// The printer fixes one spelling per node: FT.PROFILE names its iterators
// with the same term and bound texts, so a term reads the same in both.
//
// Concurrency: the handlers copy the index definition under the catalogue's
// read lock and parse and print with no lock held. The printing functions
// are pure.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "command_context/context.h"
#include "search/query/tree.h"

namespace velmor::commands::search {

using command_context::CommandContext;
using command_context::MaybeReply;

// The term's text: the word for an exact match, "PREFIX{w*}", "SUFFIX{*w}",
// "INFIX{*w*}", "FUZZY{w}" (no distance), "+stem(expanded)" for a stem
// expansion and "stem(expanded)" for a stem used as a plain term.
std::string term_text(const ::velmor::search::query::TextMatch& term);
// "@a|b:" when the node names some but not all of the index's TEXT fields;
// the empty text when it names none or all of them.
std::string scope(const std::vector<std::string>& fields, std::size_t text_fields);
// A numeric bound: "inf", "-inf", "NaN", else fixed with 6 decimals.
std::string bound(double v);
// Appends the lines of `node` and its children, indented 2 spaces per level
// from `depth`.
void explain_filter(const ::velmor::search::query::Filter& node, std::size_t text_fields, std::size_t depth,
                    std::vector<std::string>& lines);
// Every line of a query: its filter, wrapped in the KNN clause when it has
// one.
std::vector<std::string> explain_lines(const ::velmor::search::query::Query& query, std::size_t text_fields);
// The operands a group node prints as its children: an AND's left-leaning
// chain flattened; an OR chain flattened, through its right side too when it
// is a word with its expansions (`expansion` then says so).
std::vector<const ::velmor::search::query::Filter*> group_operands(const ::velmor::search::query::Filter& node,
                                                                   bool* expansion = nullptr);

// FT.EXPLAIN (`as_lines` false: one bulk string) and FT.EXPLAINCLI (`as_lines`
// true: one bulk string per line and a final empty one).
MaybeReply ft_explain(CommandContext& ctx, bool as_lines);

}  // namespace velmor::commands::search
