// commands::search (returned_fields): the fields a result page shows for
// each document, and HIGHLIGHT markup inside TEXT values.
//
// Once a search has cut its hits to the page, each hit's document is read
// again from the keyspace, so the values are those current when the page is
// built. A hit keeps the fields the search computed (distances) ahead of the
// document's own: all of a hash's fields in byte order of their names, the
// whole JSON document as "$", or the RETURN list with its AS names. A
// document that is gone by now, or of another kind, shows no fields.
//
// SUMMARIZE keeps nothing: values are never cut into fragments.
//
// Concurrency: one keyspace read per hit (documents.h); nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/search/page.h"
#include "commands/search/search_args.h"
#include "search/catalogue/catalogue.h"
#include "search/query/plan.h"
#include "store/store.h"

namespace velmor::commands::search {

// What every hit of one page is rendered with.
struct ReturnSpec {
  const ::velmor::search::IndexDef& index;
  const SearchArgs& args;
  // The query's words, and "+" followed by the stem of each stemmed word.
  const ::velmor::search::query::TextSet& terms;
  bool no_content = false;
};

// Replaces the hit's fields (those the search computed) by the fields the
// reply shows, read from the document in database `db` now. With no content
// the list is emptied and nothing is read.
void fill_returned_fields(const store::Store& s, uint64_t db, const ReturnSpec& spec, PageHit& hit);

// The value with every word that matches a query term wrapped in the tags:
// a word matches when its normalized form is in `terms`, or, when `terms`
// holds a stem entry, when "+" and its stem in `language` is.
std::string highlight_text(std::string_view value, const ::velmor::search::query::TextSet& terms,
                           ::velmor::search::text::Language language, std::string_view open, std::string_view close);

}  // namespace velmor::commands::search
