/*
 * Keeps the per-slot claim counters, turns textual slot bounds into checked ranges, and answers
 * the failover fence and the dropping of lost slots without doing any work. Raising and reading
 * claims both size the counters under the lock first, so a slot read before any raise gives 0, as
 * does a slot number past the last.
 */
#include "cluster/migration/migration.h"

#include "base/text.h"
#include "cluster/slot.h"

namespace velmor::cluster::migration {

void DeletionCounts::sized() {
  if (claims.empty()) claims.assign(SLOTS, 0);
  if (started.empty()) started.assign(SLOTS, 0);
}

void SlotDeletions::raise_claims(std::span<const uint16_t> slots) {
  lock_order::Hold g(mu_);
  counts_.sized();
  for (const uint16_t s : slots)
    if (s < SLOTS) ++counts_.claims[s];
}

uint32_t SlotDeletions::claims_of(uint16_t slot) {
  lock_order::Hold g(mu_);
  counts_.sized();
  return slot < SLOTS ? counts_.claims[slot] : 0;
}

std::optional<std::string> Registry::fence_imports(std::optional<node::NodeId>, std::string_view) {
  lock_order::Hold g(mu_);
  (void)tasks_;
  return std::nullopt;
}

std::variant<std::vector<Range>, std::string> parse_ranges(std::span<const std::string_view> bounds) {
  if (bounds.empty() || bounds.size() % 2 != 0) return std::string("slot ranges are given as pairs: start-slot end-slot");
  std::vector<Range> out;
  for (std::size_t i = 0; i < bounds.size(); i += 2) {
    const std::optional<uint64_t> a = base::read_unsigned(bounds[i], SLOTS - 1);
    const std::optional<uint64_t> b = base::read_unsigned(bounds[i + 1], SLOTS - 1);
    if (!a || !b) return std::string("Invalid or out of range slot");
    if (*b < *a) return "start slot " + std::to_string(*a) + " is greater than end slot " + std::to_string(*b);
    // Both ends are inclusive, so sharing one slot counts as overlap: after 0-100, the pair
    // 100-200 is refused (200 >= 0 and 100 >= 100) while 101-200 passes.
    for (const Range& r : out)
      if (*b >= r.first && r.second >= *a) return std::string("slot ranges overlap");
    out.emplace_back(static_cast<uint16_t>(*a), static_cast<uint16_t>(*b));
  }
  return out;
}

void drop_lost_slots(ClusterState&, std::vector<uint16_t>) {}

}  // namespace velmor::cluster::migration
