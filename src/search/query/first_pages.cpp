#include "search/query/first_pages.h"

namespace velmor::search::query {

std::vector<uint32_t> first_by_key(const postings::Postings&, const postings::Bits&, uint64_t, uint64_t,
                                   postings::Deadline&) {
  return {};
}
std::optional<std::vector<NumberedId>> first_by_number(const postings::Postings&, std::string_view,
                                                       const postings::Bits&, uint64_t, bool, postings::Deadline&) {
  return std::nullopt;
}
bool value_pair_before(std::span<const types::shared_bytes::SharedBytes>, bool, std::pair<double, uint32_t>,
                       std::pair<double, uint32_t>) noexcept {
  return false;
}

}  // namespace velmor::search::query
