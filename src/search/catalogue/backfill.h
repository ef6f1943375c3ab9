// search::catalogue (backfill): fills an index from the keys that exist when
// it comes into being, gains fields or is rebuilt, while writers keep going.
//
// One walk serves every entry point: shard by shard, the keys under the
// index's prefixes are copied under the shard's read lock; then each key is
// read under its write-order lock (so no writer of the key runs between the
// read and the index write, and the key's next hooks run after it), and
// written into the definition's shared structures. Keys that vanished,
// expired or hold another kind are skipped. The catalogue lock is never
// taken: the caller passes a copy of the definition.
#pragma once

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "search/catalogue/catalogue.h"
#include "search/catalogue/project.h"
#include "store/store.h"

namespace velmor::search {

// Every field of the definition; progress lines (VERBOSE, every 50000 keys)
// when `progress`. With `keep_restored_graphs` an HNSW graph that already
// holds nodes (one restored from the snapshot) is brought in line instead of
// rebuilt: a node holding the document's current vector stays, a changed
// vector replaces its node, and keys whose documents give the field no vector
// any more are removed after the walk.
void backfill_from_db_progress(const store::Db& db, const IndexDef& d, bool progress, bool keep_restored_graphs);
// Only the named TEXT fields (added by FT.ALTER).
void backfill_text_fields(const store::Db& db, const IndexDef& d, const std::vector<std::string>& names);
// Registers the added TAG and NUMERIC fields' postings and fills them (`walk`),
// or only gives every matching key a document id.
void backfill_postings(const store::Db& db, const IndexDef& d, const std::vector<SchemaField>& fields, bool walk);
// Only the named VECTOR identifiers (added by FT.ALTER).
void backfill_vector_fields(const store::Db& db, const IndexDef& d, const std::vector<std::string>& identifiers);
// f(key text, fields) for every document of the database under d's
// prefixes, shard by shard, each read under its key's write-order lock.
void for_each_document(const store::Db& db, const IndexDef& d,
                       const std::function<void(std::string_view, const DocPairs&)>& f);

}  // namespace velmor::search
