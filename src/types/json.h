// json: the representation of a JSON document (kind 3). Objects keep their
// members in insertion order.
//
// Callers: the JSON commands, the snapshot and RDB readers, under the value's
// lock (exclusive for changes). The heavy JSON library stays behind this
// header; types/value.h only declares JsonInner.
#pragma once

#include <nlohmann/json.hpp>

namespace velmor::types {

using JsonDoc = nlohmann::ordered_json;

struct JsonInner {
  JsonDoc doc;

  // The members of a top-level object or the elements of a top-level array;
  // 1 for a scalar.
  std::size_t element_count() const noexcept { return doc.is_array() || doc.is_object() ? doc.size() : 1; }

  // The whole document copied node by node.
  JsonInner deep_clone() const { return JsonInner{doc}; }
};

}  // namespace velmor::types
