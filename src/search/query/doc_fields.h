// search::query (doc_fields): one document's field values as the query side
// reads them: by schema field name, the value's raw bytes.
//
// For a HASH document these are the hash's own fields; for a JSON document
// the projection of the document onto the index's schema. The reader
// borrows the values: whoever hands a DocFields over keeps the document
// unchanged (holds its lock, or owns the projection) while it is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"

namespace velmor::search::query {

class DocFields {
 public:
  virtual ~DocFields() = default;
  // The first value of that field, or none when the document lacks it.
  virtual std::optional<std::string_view> value(std::string_view name) const = 0;
  // Calls f(name, value) for every field the document shows, in document
  // order: what aggregation turns into a row. A reader that cannot list its
  // fields lists none.
  virtual void each(absl::FunctionRef<void(std::string_view, std::string_view)> f) const { (void)f; }
};

// Fields held as (name, value) pairs in document order.
class FieldList final : public DocFields {
 public:
  FieldList() = default;
  explicit FieldList(std::vector<std::pair<std::string, std::string>> fields) : fields_(std::move(fields)) {}
  std::optional<std::string_view> value(std::string_view name) const override {
    for (const auto& [n, v] : fields_) {
      if (n == name) return std::string_view(v);
    }
    return std::nullopt;
  }
  void each(absl::FunctionRef<void(std::string_view, std::string_view)> f) const override {
    for (const auto& [n, v] : fields_) f(n, v);
  }
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace velmor::search::query
