// What the aggregation pipeline tests build their input from: command words
// split from one line, and rows of one field.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "search/aggregate/pipeline.h"

namespace aggregate_fixture {

namespace a = velmor::search::aggregate;

// Words split at spaces (so no word holds one); args() views them.
class Words {
 public:
  explicit Words(std::string_view line) {
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) owned_.push_back(w);
    for (const std::string& w : owned_) views_.push_back(w);
  }
  Words(std::initializer_list<std::string> words) : owned_(words) {
    for (const std::string& w : owned_) views_.push_back(w);
  }
  a::ArgList args() const { return views_; }

 private:
  std::vector<std::string> owned_;
  std::vector<std::string_view> views_;
};

// One row per value: the field set to it, or left out for none.
inline a::Rows rows_of(std::string_view field, const std::vector<std::optional<std::string>>& values) {
  a::Rows rows;
  for (const auto& v : values) {
    a::Row r;
    if (v) r.emplace(std::string(field), *v);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The field's value in each row ("<none>" where the row lacks it).
inline std::vector<std::string> column(const a::Rows& rows, std::string_view field) {
  std::vector<std::string> out;
  for (const a::Row& r : rows) {
    const auto it = r.find(field);
    out.push_back(it == r.end() ? "<none>" : it->second);
  }
  return out;
}

}  // namespace aggregate_fixture
