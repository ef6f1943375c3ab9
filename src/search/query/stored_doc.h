// search::query (stored_doc): a stored value read as a document of an index,
// the one way a query reads documents: the query side's own walks (planner
// re-check, candidate walk, planned KNN) and FT.SEARCH's reads of its hits,
// so that every search sees a document the same way. (Indexing reads the
// full document instead: search/catalogue's `document_of`.)
//
// A HASH index reads a hash (plain, or with field deadlines) on its stored
// fields without copying them; fields of a hash that are past their own
// deadline are hidden unless field expiry is held on this thread, as every
// hash read hides them. A JSON index reads a JSON document projected onto
// its schema (an owned copy). Any other kind is not a document of the index.
//
// Concurrency: `live_value` holds the key's shard read lock only for the
// look-up and hands out its own reference; `with_document` holds the value's
// read lock while it calls back.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "keyspace/expiry.h"
#include "search/catalogue/project.h"
#include "search/query/doc_fields.h"
#include "search/schema.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/value.h"

namespace velmor::search::query::stored_doc {

// The live value of a key (bytes) in `db`, looked up as every read does: a
// key past its deadline is absent unless expiry is held on this thread, and
// the read stamps the key's access. REQUIRES: db is a database of `store`.
inline std::optional<types::VelmorValue> live_value(const store::Store& store, uint64_t db, std::string_view key) {
  store::ShardRead r = store::shard_for(store, db, key).read();
  std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v) return std::nullopt;
  return v->to_value();
}

// Whether a value kind is a document of an index of that kind.
// The callback of `with_document` gets one of the readers below (each a
// DocFields); `each(g)` calls g(name, value) for every visible field in the
// document's order.
inline bool kind_fits(types::Kind k, DocKind doc) noexcept {
  if (doc == DocKind::Json) return k == types::Kind::Json;
  return k == types::Kind::Hash || k == types::Kind::ExpiringHash;
}

// A plain hash's fields, borrowed.
class HashFields final : public DocFields {
 public:
  explicit HashFields(const types::FieldMap& map) noexcept : map_(map) {}
  std::optional<std::string_view> value(std::string_view name) const override {
    if (const types::ElemBytes* v = map_.find(name)) return v->view();
    return std::nullopt;
  }
  void each(absl::FunctionRef<void(std::string_view, std::string_view)> f) const override {
    for (const types::FieldMap::Field& x : map_) f(x.name.view(), x.value.view());
  }

 private:
  const types::FieldMap& map_;
};

// A hash with field deadlines, borrowed; due fields read as missing.
class ExpiringHashFields final : public DocFields {
 public:
  ExpiringHashFields(const types::HashInner& hash, uint64_t now_ms) noexcept
      : hash_(hash), now_(now_ms), hide_(keyspace::expiry::FIELDS_HELD == 0 && hash.expiries.any_due(now_ms)) {}
  std::optional<std::string_view> value(std::string_view name) const override {
    const types::ElemBytes* v = hash_.fields.find(name);
    if (!v) return std::nullopt;
    if (hide_) {
      const std::optional<uint64_t> d = hash_.expiries.deadline_of(name);
      if (d && *d < now_) return std::nullopt;
    }
    return v->view();
  }
  void each(absl::FunctionRef<void(std::string_view, std::string_view)> f) const override {
    for (const types::FieldMap::Field& x : hash_.fields) {
      if (hide_) {
        const std::optional<uint64_t> d = hash_.expiries.deadline_of(x.name.view());
        if (d && *d < now_) continue;
      }
      f(x.name.view(), x.value.view());
    }
  }

 private:
  const types::HashInner& hash_;
  uint64_t now_;
  bool hide_;
};

// Calls f(fields, const nlohmann::ordered_json* json) under the value's read
// lock, `fields` a DocFields (HashFields, ExpiringHashFields or FieldList) with the value's fields as the index sees them (`json`
// is the document for an index ON JSON, null for a hash). False, without
// calling, when the value is not a document of the index's kind.
template <class F>
bool with_document(const types::VelmorValue& v, DocKind kind, const std::vector<SchemaField>& schema, F&& f) {
  if (!kind_fits(v.kind(), kind)) return false;
  if (v.kind() == types::Kind::Json) {
    auto& obj = v.object<types::JsonInner>();
    types::ReadGuard g(obj.lock);
    const FieldList fields(project_json(schema, obj.value.doc));
    std::forward<F>(f)(fields, static_cast<const nlohmann::ordered_json*>(&obj.value.doc));
    return true;
  }
  if (v.kind() == types::Kind::Hash) {
    auto& obj = v.object<types::FieldMap>();
    types::ReadGuard g(obj.lock);
    const HashFields fields(obj.value);
    std::forward<F>(f)(fields, static_cast<const nlohmann::ordered_json*>(nullptr));
    return true;
  }
  auto& obj = v.object<types::HashInner>();
  types::ReadGuard g(obj.lock);
  const ExpiringHashFields fields(obj.value, keyspace::expiry::now_ms());
  std::forward<F>(f)(fields, static_cast<const nlohmann::ordered_json*>(nullptr));
  return true;
}

}  // namespace velmor::search::query::stored_doc
