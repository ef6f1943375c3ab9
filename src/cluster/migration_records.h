// cluster::migration (records): the records of atomic slot migration that the
// cluster state holds, and the helpers every migration front end uses on slot
// ranges. They live beside the state, below the migration's moving parts
// (cluster/migration/), which act on the state.
//
// A migration is one task record on each of the two masters it involves: an
// import on the node that takes slots over (the destination) and a migrate
// record of the same id on the node that gives them up (the source). The
// registry keeps the tasks of this node: it refuses overlapping work, keeps
// up to 64 finished tasks for CLUSTER MIGRATION STATUS and fences failovers
// that would race an import. `SlotDeletions` counts, per slot, how often the
// slot was given to this node (the import generation) and how many deletions
// of lost slots still cover it (cluster/migration/deletion.cpp).
//
// The threads that run tasks, the node-to-node client and the deletions are
// declared in cluster/migration/flow.h, above the state.
//
// Concurrency: `SlotDeletions` and `Registry` each guard their content with
// one leaf lock of the cluster state's order (cluster/lock_order.h); nothing
// else is taken while it is held. Copies of a task share its four atomic
// cells (cancel, abandoned, last heard, attempt) with the registry's record,
// so a flag set through any copy is seen by every holder without the lock.
#pragma once

#include <absl/functional/function_ref.h>

#include <atomic>
#include <cstdint>
#include <memory>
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

// The slots of `ranges`, range by range, ascending within each.
std::vector<uint16_t> slots_of(std::span<const Range> ranges);
// "0-99 5000-5000": each range as start-end, joined by one blank.
std::string ranges_text(std::span<const Range> ranges);

enum class Operation : uint8_t { Import = 0, Migrate = 1 };
enum class TaskState : uint8_t { InProgress = 0, Completed = 1, Failed = 2, Canceled = 3 };

std::string_view operation_name(Operation o) noexcept;
std::string_view state_name(TaskState s) noexcept;

struct Task {
  std::string id;  // 40 lower-case hex characters (bytes as received on a source)
  std::vector<Range> ranges;
  node::NodeId source;
  node::NodeId dest;
  Operation operation = Operation::Import;
  TaskState state = TaskState::InProgress;
  std::string last_error;
  uint64_t retries = 0;
  uint64_t create_time = 0;  // Unix ms
  uint64_t start_time = 0;   // Unix ms, 0 until set
  uint64_t end_time = 0;     // Unix ms, 0 while in progress
  uint64_t write_pause_ms = 0;
  uint64_t capture_pause_ms = 0;
  bool taking_over = false;
  // On an import: drawn afresh for each attempt and given to its source in
  // START, which presents it with TAKEOVER; no client sees it. On a migrate
  // record: the token the destination gave (empty when it gave none).
  std::string token;
  // On a migrate record: the source has paused its writes, drained its
  // stream and asked for the take-over, and the destination has not said it
  // gave the attempt up. Otherwise the destination never holds every key of
  // the slots, so a claim of them must not cost this node its keys.
  bool handing_over = false;
  // On an import: the first forwarded write of the current attempt that
  // could not be applied here (command, key, error); empty when none.
  std::string apply_failure;
  // On an import: why this node cannot hold the slots' keys on as many
  // replicas as the current attempt's source does (it has fewer); empty
  // when it can. The import ends on it rather than start over.
  std::string replicas_short;
  // On an import: the config epoch this node claimed the slots at, while
  // its take-over waits for its replicas to hear the claim before it answers
  // the source (0 when no claim waits), and when that claim began
  // (monotonic µs).
  uint64_t claimed_at = 0;
  int64_t claim_began_us = 0;
  // On an import: the highest epoch at which this node claimed the slots and
  // gave them back, its replicas not having heard in time (0 when never).
  // The source, told it, claims the slots again above it, so that a replica
  // that heard the claim late gives them back to it too.
  uint64_t given_back_at = 0;
  std::optional<int64_t> finished_at_us;  // monotonic µs of finish()
  // Shared between the registry's record and every copy.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> last_heard = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> attempt = std::make_shared<std::atomic<uint64_t>>(0);

  bool in_progress() const noexcept { return state == TaskState::InProgress; }
};

// Finished tasks kept for STATUS; the oldest goes when a task is added while
// this many remain.
inline constexpr std::size_t FINISHED_KEPT = 64;

// The migration tasks of this node.
class Registry {
 public:
  // Registers `task` (replacing every record of its id), or the refusal "a
  // migration of some of these slots is already in progress".
  std::optional<std::string> add(Task task) VELMOR_EXCLUDES(mu_);
  // Copies of every record, in the order they were added.
  std::vector<Task> all() const VELMOR_EXCLUDES(mu_);
  // A copy of the newest record of `id`.
  std::optional<Task> get(std::string_view id) const VELMOR_EXCLUDES(mu_);
  // Ends the newest record of `id` when it is in progress; `error` (when
  // given) becomes its last error.
  void finish(std::string_view id, TaskState state, std::optional<std::string> error) VELMOR_EXCLUDES(mu_);
  // Runs `f` on the newest record of `id` (of operation `only` when given)
  // under the lock; false when there is none. `f` takes no lock and does no
  // I/O.
  bool update(std::string_view id, std::optional<Operation> only, absl::FunctionRef<void(Task&)> f)
      VELMOR_EXCLUDES(mu_);
  // Sets the cancel flag of every task in progress whose id is `id` (every
  // task in progress when none); the number flagged.
  std::size_t cancel(std::optional<std::string_view> id) VELMOR_EXCLUDES(mu_);
  // Whether a failover may go ahead (none) or the refusal text; abandons the
  // imports it would break. `source`: the master a replica wants to replace,
  // none for a failover of this node.
  std::optional<std::string> fence_imports(std::optional<node::NodeId> source, std::string_view reason)
      VELMOR_EXCLUDES(mu_);
  // The slots of `slots` whose newest record here is a migration away from
  // this node that has not begun its hand-over: their keys here are the only
  // full copy, whoever claims the slots.
  std::vector<uint16_t> not_handed_over(std::span<const uint16_t> slots) const VELMOR_EXCLUDES(mu_);
  // The ranges of the migrations away from this node to `dest` that are
  // handing their slots over: a claim of them by `dest` is the hand-over's.
  std::vector<Range> handing_over_to(const node::NodeId& dest) const VELMOR_EXCLUDES(mu_);

 private:
  friend void save_imports(const ClusterState& state);
  mutable lock_order::Mutex mu_{lock_order::Rank::leaf};
  std::vector<Task> tasks_ VELMOR_GUARDED_BY(mu_);
  // One rewrite of the imports record at a time, each reading the registry
  // under it: the last to write holds the newest set.
  mutable lock_order::Mutex record_writer_{lock_order::Rank::records};
};

// Per-slot counters of the slot-deletion record, allocated on first use.
struct DeletionCounts {
  std::vector<uint32_t> claims;    // the import generation: raised each time the slot is given to this node
  std::vector<uint32_t> deleting;  // deletion runs that cover the slot now
  void sized();
};

// The shared slot-deletion record of the cluster state.
class SlotDeletions {
 public:
  // Raises the import generation of every slot by one.
  void raise_claims(std::span<const uint16_t> slots) VELMOR_EXCLUDES(mu_);
  uint32_t claims_of(uint16_t slot) VELMOR_EXCLUDES(mu_);
  // The slots of `slots` whose deleting count is above 0, in order (none
  // while the counters were never sized).
  std::vector<uint16_t> still_deleting(std::span<const uint16_t> slots) VELMOR_EXCLUDES(mu_);

  // Runs `f` on the counters under the lock (sized first).
  void with(absl::FunctionRef<void(DeletionCounts&)> f) VELMOR_EXCLUDES(mu_);
  lock_order::Mutex& mutex() VELMOR_RETURN_CAPABILITY(mu_) { return mu_; }
  DeletionCounts& counts_locked() VELMOR_REQUIRES(mu_) {
    counts_.sized();
    return counts_;
  }

 private:
  lock_order::Mutex mu_{lock_order::Rank::leaf};
  DeletionCounts counts_ VELMOR_GUARDED_BY(mu_);
};

// Range bounds given as (start, end, start, end, …): the pairs in the given
// order, or the refusal text ("slot ranges are given as pairs: start-slot
// end-slot", "Invalid or out of range slot", "start slot {} is greater than
// end slot {}", "slot ranges overlap").
std::variant<std::vector<Range>, std::string> parse_ranges(std::span<const std::string_view> bounds);

// The one other node that owns every slot of `ranges`, or the refusal ("no
// slots given", "slot {} is not assigned to any node", "I already own slot
// {}", "the slots are owned by more than one node; import each owner's slots
// separately").
std::variant<node::NodeId, std::string> single_owner(const ClusterState& state, std::span<const Range> ranges);

// Rewrites nodes.conf.imports from the imports in progress (removes it when
// there is none); failures are logged at WARN. Callers on any thread, at
// once: one writes at a time, and the file ends with the set as it stood
// when the last of them read it.
void save_imports(const ClusterState& state);

}  // namespace velmor::cluster::migration
