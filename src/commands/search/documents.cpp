// One search hit's document read back from the keyspace.
#include "commands/search/documents.h"

#include <optional>
#include <string>
#include <string_view>

#include "search/query/stored_doc.h"
#include "types/key_bytes.h"
#include "types/value.h"

namespace velmor::commands::search {

// Looks up the live value under the key, gathers its fields as views and hands them to the
// callback within the same call, so the views must not be kept afterwards. A database number out
// of range counts as a missing key.
bool read_document(const store::Store& s, uint64_t db, const ::velmor::search::IndexDef& d, std::string_view key_text,
                   absl::FunctionRef<void(const FieldViews&, const types::JsonDoc*)> f) {
  namespace stored_doc = ::velmor::search::query::stored_doc;
  if (db >= s->size()) return false;
  const types::key_bytes::MaybeOwned key = types::key_bytes::bytes_of(key_text);
  const std::optional<types::VelmorValue> value = stored_doc::live_value(s, db, key.view());
  if (!value) return false;
  FieldViews views;
  return stored_doc::with_document(*value, d.key_type, d.fields, [&](const auto& fields, const types::JsonDoc* json) {
    // Gathered into one list so that the callback has a single type for hashes and JSON
    // projections alike.
    fields.each([&](std::string_view name, std::string_view v) { views.emplace_back(name, v); });
    f(views, json);
  });
}

}  // namespace velmor::commands::search
