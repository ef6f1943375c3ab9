#include "search/query/eval.h"

namespace velmor::search::query {

bool eval(const Filter&, const DocFields&) { return false; }
bool matches(const TextMatch&, std::string_view) { return false; }
std::optional<double> numeric_value(const DocFields&, std::string_view) { return std::nullopt; }
std::optional<float> range_distance(const Filter&, const DocFields&) { return std::nullopt; }
std::optional<float> range_distance(const VectorRange&, const DocFields&) { return std::nullopt; }

}  // namespace velmor::search::query
