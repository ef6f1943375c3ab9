// cluster::migration: what the cluster state holds of slot migration and what
// it asks of it. Atomic slot migration itself (tasks, the import and export
// threads, the deletion of keys of slots no longer owned) comes later; until
// then no task ever runs, so the registry stays empty, fences nothing, and a
// request to drop the keys of lost slots has nothing to do.
//
// Concurrency: `SlotDeletions` and `Registry` each guard their content with
// one leaf lock of the cluster state's order (cluster/lock_order.h); nothing
// else is taken while it is held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/thread_annotations.h"
#include "cluster/lock_order.h"
#include "cluster/node.h"

namespace velmor::cluster {
struct ClusterState;
}

namespace velmor::cluster::migration {

using Range = std::pair<uint16_t, uint16_t>;  // inclusive; start > end holds no slot

// Per-slot counters of the slot-deletion record, allocated on first use.
struct DeletionCounts {
  std::vector<uint32_t> claims;   // raised each time the slot is given to this node
  std::vector<uint32_t> started;  // what a deletion of the slot's keys saw when it began
  void sized();
};

// The shared slot-deletion record of the cluster state.
class SlotDeletions {
 public:
  // Raises the claim counter of every slot by one.
  void raise_claims(std::span<const uint16_t> slots) VELMOR_EXCLUDES(mu_);
  uint32_t claims_of(uint16_t slot) VELMOR_EXCLUDES(mu_);

 private:
  lock_order::Mutex mu_{lock_order::Rank::leaf};
  DeletionCounts counts_ VELMOR_GUARDED_BY(mu_);
};

// The migration tasks of this node.
class Registry {
 public:
  // Whether a failover may go ahead (none) or the refusal text. With no task
  // registered nothing is fenced.
  std::optional<std::string> fence_imports(std::optional<node::NodeId> source, std::string_view reason)
      VELMOR_EXCLUDES(mu_);

 private:
  lock_order::Mutex mu_{lock_order::Rank::leaf};
  std::size_t tasks_ VELMOR_GUARDED_BY(mu_) = 0;
};

// Range bounds given as (start, end, start, end, …): the pairs in the given
// order, or the refusal text ("slot ranges are given as pairs: start-slot
// end-slot", "Invalid or out of range slot", "start slot {} is greater than
// end slot {}", "slot ranges overlap").
std::variant<std::vector<Range>, std::string> parse_ranges(std::span<const std::string_view> bounds);

// Starts the deletion of this node's keys in `slots` (owned elsewhere now) in
// the background and returns at once. Nothing to delete until slot migration
// and failover can leave keys of another node's slots here.
void drop_lost_slots(ClusterState& state, std::vector<uint16_t> slots);

}  // namespace velmor::cluster::migration
