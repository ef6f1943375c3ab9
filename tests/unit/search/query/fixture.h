// A small keyspace with one search index over it, for the query side's
// tests: documents are stored in the keyspace and written into the index the
// way the indexing hooks write them, so postings, text index and vectors are
// the real ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/helpers/helpers.h"
#include "keyspace/field_expiry.h"
#include "search/catalogue/catalogue.h"
#include "search/catalogue/project.h"
#include "search/query/parser.h"
#include "search/query/tree.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/key_bytes.h"
#include "types/value.h"

namespace query_fixture {

namespace s = velmor::search;
namespace q = velmor::search::query;

inline s::SchemaField field(std::string name, s::FieldType type) {
  s::SchemaField f;
  f.identifier = std::move(name);
  f.type = type;
  return f;
}
inline s::SchemaField vector_field(std::string name, uint64_t dim, s::Algorithm algorithm,
                                   s::Metric metric = s::Metric::L2) {
  s::SchemaField f = field(std::move(name), s::FieldType::Vector);
  f.dim = dim;
  f.algorithm = algorithm;
  f.metric = metric;
  return f;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Keyspace {
  velmor::store::Store store = velmor::store::new_store(2, 4);
  s::IndexSchema schema;
  s::IndexDef def;
  s::Indexes catalogue;

  explicit Keyspace(std::vector<s::SchemaField> fields, std::vector<std::string> prefixes = {"doc:"},
                    uint64_t db = 0, s::DocKind kind = s::DocKind::Hash) {
    schema.name = "idx";
    schema.kind = kind;
    schema.db = db;
    schema.prefixes = std::move(prefixes);
    schema.fields = std::move(fields);
    def = s::into_def(schema);
    s::IndexesWriteGuard g = catalogue.write();
    g.map().insert_or_assign(std::string("idx"), def.clone());
  }

  // Stores the hash and indexes it.
  void put(const std::string& key, const Pairs& pairs, std::optional<uint64_t> deadline_ms = std::nullopt) {
    velmor::types::FieldMap map;
    for (const auto& [n, v] : pairs) map.insert(n, velmor::types::ElemBytes(v));
    store_and_index(key, velmor::types::VelmorValue::from_hash(std::move(map)), pairs, deadline_ms);
  }
  // Stores a hash whose fields carry deadlines (name -> Unix ms) and indexes
  // every field, due or not, as the index saw it when it was written.
  void put_expiring(const std::string& key, const Pairs& pairs,
                    const std::vector<std::pair<std::string, uint64_t>>& field_deadlines,
                    std::optional<uint64_t> key_deadline_ms = std::nullopt) {
    velmor::types::HashInner h;
    for (const auto& [n, v] : pairs) h.fields.insert(n, velmor::types::ElemBytes(v));
    for (const auto& [n, d] : field_deadlines) h.expiries.insert(n, d);
    const velmor::types::VelmorValue v = velmor::types::VelmorValue::from_expiring_hash(std::move(h));
    store_and_index(key, v, pairs, std::nullopt);
    // Watched while live; a key deadline in the past is set afterwards.
    velmor::keyspace::field_expiry::track_key(store, schema.db, key);
    if (key_deadline_ms)
      velmor::commands::helpers::store_value_expiring(store, schema.db, key, v, wall_time(*key_deadline_ms));
  }
  // Stores the JSON document and indexes its projection onto the schema.
  void put_json(const std::string& key, const char* json) {
    velmor::types::JsonDoc doc = velmor::types::JsonDoc::parse(json);
    const Pairs pairs = s::project_json(def.fields, doc);
    velmor::commands::helpers::store_value(store, schema.db, key,
                                           velmor::types::VelmorValue::from_json(velmor::types::JsonInner{std::move(doc)}));
    std::vector<std::pair<std::string_view, std::string_view>> views;
    for (const auto& [n, val] : pairs) views.emplace_back(n, val);
    s::index_fields(def, key, views, s::IndexMode::Whole);
  }
  // Replaces the key's value without telling the index (a stale document).
  void overwrite_quietly(const std::string& key, velmor::types::VelmorValue v) {
    velmor::commands::helpers::store_value(store, schema.db, key, std::move(v));
  }
  // Removes the key without telling the index.
  void drop_quietly(const std::string& key) { velmor::commands::helpers::delete_key(store, schema.db, key); }

  q::Filter parse(const std::string& text) const {
    auto r = q::parse_query(text, q::Params{}, schema, q::ParseOptions{true, std::nullopt});
    if (auto* e = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << text << ": " << *e;
      return q::Filter{q::Nothing{}};
    }
    return std::move(std::get<q::Query>(r).filter);
  }

 private:
  static velmor::commands::helpers::WallTime wall_time(uint64_t ms) {
    return {static_cast<int64_t>(ms / 1000), static_cast<uint32_t>(ms % 1000 * 1000000)};
  }
  void store_and_index(const std::string& key, velmor::types::VelmorValue v, const Pairs& pairs,
                       std::optional<uint64_t> deadline_ms) {
    std::optional<velmor::commands::helpers::WallTime> deadline;
    if (deadline_ms) deadline = wall_time(*deadline_ms);
    velmor::commands::helpers::store_value_expiring(store, schema.db, key, std::move(v), deadline);
    std::vector<std::pair<std::string_view, std::string_view>> views;
    for (const auto& [n, val] : pairs) views.emplace_back(n, val);
    s::index_fields(def, key, views, s::IndexMode::Whole);
  }
};

}  // namespace query_fixture
