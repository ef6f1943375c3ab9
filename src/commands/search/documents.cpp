// One search hit's document read back from the keyspace.
#include "commands/search/documents.h"

#include <optional>
#include <string>
#include <string_view>

#include "commands/helpers/helpers.h"
#include "search/catalogue/project.h"
#include "store/shard_map.h"
#include "types/hash.h"
#include "types/key_bytes.h"
#include "types/value.h"

namespace velmor::commands::search {

bool read_document(const store::Store& s, uint64_t db, const ::velmor::search::IndexDef& d, std::string_view key_text,
                   absl::FunctionRef<void(const FieldViews&, const types::JsonDoc*)> f) {
  if (db >= s->size()) return false;
  const types::key_bytes::MaybeOwned key = types::key_bytes::bytes_of(key_text);
  std::optional<types::VelmorValue> value;
  {
    const store::ShardRead r = store::shard_for(s, db, key.view()).read();
    const std::optional<store::shard_map::ValueRef> v = r.map().get(key.view());
    if (!v || v->is_inline()) return false;
    const types::Kind k = v->kind();
    const bool fits = d.key_type == ::velmor::search::DocKind::Json
                          ? k == types::Kind::Json
                          : (k == types::Kind::Hash || k == types::Kind::ExpiringHash);
    if (!fits) return false;
    value = v->to_value();
  }
  FieldViews views;
  switch (value->kind()) {
    case types::Kind::Json: {
      auto& obj = value->object<types::JsonInner>();
      types::ReadGuard g(obj.lock);
      const ::velmor::search::DocPairs projected = ::velmor::search::project_json(d.fields, obj.value.doc);
      views.reserve(projected.size());
      for (const auto& [n, v] : projected) views.emplace_back(n, v);
      f(views, &obj.value.doc);
      return true;
    }
    case types::Kind::Hash: {
      auto& obj = value->object<types::FieldMap>();
      types::ReadGuard g(obj.lock);
      views.reserve(obj.value.size());
      for (const auto& field : obj.value) views.emplace_back(field.name.view(), field.value.view());
      f(views, nullptr);
      return true;
    }
    default: {
      auto& obj = value->object<types::HashInner>();
      types::ReadGuard g(obj.lock);
      // A field past its deadline is gone for every reader, even before the
      // hash is tidied.
      const uint64_t now = helpers::now_ms();
      const bool any_due = obj.value.expiries.any_due(now);
      views.reserve(obj.value.fields.size());
      for (const auto& field : obj.value.fields) {
        if (any_due) {
          const std::optional<uint64_t> at = obj.value.expiries.deadline_of(field.name.view());
          if (at && *at < now) continue;
        }
        views.emplace_back(field.name.view(), field.value.view());
      }
      f(views, nullptr);
      return true;
    }
  }
}

}  // namespace velmor::commands::search
