#include "search/query/plan.h"

#include "search/catalogue/catalogue.h"

namespace velmor::search::query {

std::optional<QueryPlan> plan(const store::Store&, uint64_t, const IndexDef&, const Filter&, const InKeys*) {
  return std::nullopt;
}
Cand resolve(const Filter&, const IndexDef&, const postings::Postings&) { return Cand::any(); }
std::optional<TextCandidates> candidates(const Filter&, const IndexDef&) { return std::nullopt; }
bool covers(std::span<const std::string> prefixes, std::string_view) { return prefixes.empty(); }
std::vector<types::shared_bytes::SharedBytes> keys_of(const IndexDef&, const postings::Bits&) { return {}; }
void query_terms(const Filter&, absl::flat_hash_set<std::string>&) {}
postings::Bits intersect(const postings::Bits&, const postings::Bits&) { return {}; }
postings::Bits unite(const postings::Bits&, const postings::Bits&) { return {}; }
postings::Bits subtract(const postings::Bits&, const postings::Bits&) { return {}; }

}  // namespace velmor::search::query
