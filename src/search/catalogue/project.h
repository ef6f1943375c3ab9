// search::catalogue (project): one document as an index sees it, and the
// writing of one document into (or out of) one index definition.
//
// A HASH document is the hash's own (field, value) pairs. A JSON document is
// projected onto the schema: each field's identifier is a JSONPath (compiled
// once per thread, up to 1024 paths), and what it selects becomes the bytes
// the field type expects: TEXT strings joined by a blank, TAG strings and
// booleans joined by the field's separator, NUMERIC the first number, VECTOR
// an array of exactly DIM numbers encoded by the field's element type.
//
// `index_fields` writes a document: its language, its TAG and NUMERIC values
// and text under the document id the postings give (at once when the
// postings lock is free, else queued: a keyspace write never waits behind a
// search), then its vectors. `unindex_from` removes it.
//
// Concurrency: run under the catalogue read lock the caller holds (or on a
// backfill's own copy of a definition); they take the language map, the
// postings and the vector indexes' own locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/catalogue/catalogue.h"
#include "types/json.h"
#include "types/value.h"

namespace velmor::search {

// Owned document pairs in document order.
using DocPairs = std::vector<std::pair<std::string, std::string>>;
using DocView = std::span<const std::pair<std::string_view, std::string_view>>;

// The projection of a JSON document onto `fields` (the caller holds the
// document's read lock).
DocPairs project_json(const std::vector<SchemaField>& fields, const types::JsonDoc& doc);

// The document of a value as owned pairs, as the index sees it: a hash's
// fields, or a JSON document projected onto `fields`; none for a value of
// another kind. Takes the value's read lock for the copy.
std::optional<DocPairs> document_of(const types::VelmorValue& v, DocKind kind, const std::vector<SchemaField>& fields);

void index_fields(const IndexDef& d, std::string_view key_text, DocView pairs, IndexMode mode);
void unindex_from(const IndexDef& d, std::string_view key_text);

// The pairs of `owned` as views.
std::vector<std::pair<std::string_view, std::string_view>> views_of(const DocPairs& owned);

}  // namespace velmor::search
