// commands::search (documents): reading one search hit's document back from
// the keyspace, as the index sees it.
//
// FT.SEARCH reads documents after the candidates are chosen: for SORTBY
// values, for the checks of a page read from the postings, and for the
// fields a page returns. Each read is a keyspace read: a key that is absent
// or past its deadline is missing, and a found key's access is stamped. A
// HASH index sees a hash (fields that are due are hidden), a JSON index a
// JSON document and its projection onto the schema; any other kind is
// missing.
//
// Concurrency: the key's shard is read-locked only while the entry is found
// and its value handle taken; the callback runs under the value's own read
// lock and no shard lock, so it may take the postings lock (which comes after
// the value lock in the catalogue's lock order).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "search/catalogue/catalogue.h"
#include "search/query/doc_fields.h"
#include "store/store.h"
#include "types/json.h"

namespace velmor::commands::search {

// A document's fields by name, borrowed from the value (or its projection)
// for the length of one read.
using FieldViews = std::vector<std::pair<std::string_view, std::string_view>>;

class ViewFields final : public ::velmor::search::query::DocFields {
 public:
  explicit ViewFields(const FieldViews& fields) noexcept : fields_(fields) {}
  std::optional<std::string_view> value(std::string_view name) const override {
    for (const auto& [n, v] : fields_)
      if (n == name) return v;
    return std::nullopt;
  }

 private:
  const FieldViews& fields_;
};

// Calls f(fields, json) for the document under `key_text` (a key's text
// form) in database `db`: `json` is the whole document for a JSON index,
// null for a hash. False, without calling f, when the key is missing or of a
// kind the index does not cover.
bool read_document(const store::Store& s, uint64_t db, const ::velmor::search::IndexDef& d,
                   std::string_view key_text,
                   absl::FunctionRef<void(const FieldViews&, const types::JsonDoc*)> f);

}  // namespace velmor::commands::search
