// Cluster health (state_ok, serving) and failure reports.
#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "base/loglevel.h"
#include "cluster/state.h"

namespace velmor::cluster {

namespace {

using lock_order::Hold;
using lock_order::Read;
using lock_order::Write;
namespace log = base::loglevel;

}  // namespace

SlotHealth ClusterState::slot_health() const {
  SlotHealth h;
  Read n(nodes_lock);
  Read s(slots_lock);
  const std::optional<NodeId>* last_owner = nullptr;
  uint32_t last_flags = 0;
  for (const std::optional<NodeId>& owner : *slots) {
    if (!owner) continue;
    // Long runs of one owner cost one lookup.
    if (last_owner == nullptr || **last_owner != *owner) {
      const auto it = nodes.find(*owner);
      last_flags = it == nodes.end() ? FAIL : it->second.flags;
      last_owner = &owner;
    }
    ++h.assigned;
    if ((last_flags & FAIL) != 0) {
      ++h.fail;
    } else if ((last_flags & PFAIL) != 0) {
      ++h.pfail;
    }
  }
  h.ok = h.assigned - h.pfail - h.fail;
  return h;
}

void ClusterState::refresh_state() {
  if (!enabled.load(std::memory_order_relaxed)) {
    state_ok.store(true, std::memory_order_release);
    serving.store(true, std::memory_order_release);
    return;
  }
  const SlotHealth h = slot_health();
  // Without full coverage asked for, slots nobody serves stop only their own
  // commands (routing answers those); the rest is served while most of the
  // slot owners are reachable.
  const bool covered = h.assigned == SLOTS && h.fail == 0;
  bool majority = false;
  if (covered || !require_full_coverage.load(std::memory_order_relaxed)) {
    Read n(nodes_lock);
    Read s(slots_lock);
    absl::flat_hash_set<NodeId> owners;
    // Owners hold long runs of slots: one insert per run, not per slot (the
    // bus refreshes the state several times a second).
    const std::optional<NodeId>* last_owner = nullptr;
    for (const std::optional<NodeId>& owner : *slots) {
      if (!owner || (last_owner != nullptr && **last_owner == *owner)) continue;
      owners.insert(*owner);
      last_owner = &owner;
    }
    std::size_t failing = 0;
    for (const NodeId& id : owners) {
      const auto it = nodes.find(id);
      if (it == nodes.end() || it->second.has(PFAIL | FAIL)) ++failing;
    }
    majority = failing <= owners.size() / 2;
  }

  bool fenced = false;
  if (lost_dataset.load(std::memory_order_acquire)) {
    const NodeId me = my_node_id();
    bool lift = false;
    {
      Read n(nodes_lock);
      const auto it = nodes.find(me);
      if (it == nodes.end() || !it->second.has(MASTER)) {
        lift = true;
      } else {
        Read s(slots_lock);
        lift = true;
        for (const std::optional<NodeId>& owner : *slots)
          if (owner == me) {
            lift = false;
            break;
          }
      }
    }
    if (lift) {
      if (lost_dataset.exchange(false, std::memory_order_acq_rel))
        log::log_at(log::WARN, "Cluster: Lost-dataset fence lifted: it serves no slots any more");
    } else {
      fenced = true;
    }
  }

  const bool fail_fenced = fail_fence.load(std::memory_order_acquire);
  if (!fenced && majority && !fail_fenced) {
    state_ok.store(true, std::memory_order_release);
    fenced_only.store(false, std::memory_order_release);
    serving.store(true, std::memory_order_release);
    return;
  }
  // Set before `serving` goes: a command that finds it stopped reads what
  // stopped it.
  fenced_only.store(!fenced && majority, std::memory_order_release);
  state_ok.store(false, std::memory_order_release);
  // Commands routed or queued while this node served are routed again.
  if (serving.exchange(false, std::memory_order_acq_rel)) advance_handoff_generation();
}

uint64_t ClusterState::failure_report_count(const NodeId& node) const { return failure_report_count(node, now_ms()); }

uint64_t ClusterState::failure_report_count(const NodeId& node, uint64_t now) const {
  const uint64_t window = 2 * node_timeout_ms;
  const uint64_t cutoff = now > window ? now - window : 0;
  Read g(failure_reports_lock);
  const auto it = failure_reports.find(node);
  if (it == failure_reports.end()) return 0;
  uint64_t fresh = 0;
  for (const auto& [reporter, when] : it->second)
    if (when > cutoff) ++fresh;
  return fresh;
}

void ClusterState::clear_failure_reports(const NodeId& node) {
  Write g(failure_reports_lock);
  failure_reports.erase(node);
}

void ClusterState::add_failure_report(const NodeId& node, const NodeId& reporter, uint64_t when_ms) {
  Write g(failure_reports_lock);
  failure_reports[node][reporter] = when_ms;
}

std::vector<NodeId> ClusterState::holders_of_my_data() const {
  const NodeId me = my_node_id();
  std::vector<NodeId> out;
  Read n(nodes_lock);
  for (const auto& [id, node] : nodes)
    if (node.master_id == me) out.push_back(id);
  // A master this node took over from and that has not heard of it (it
  // follows nobody) may hold everything: a take-over nobody heard of before
  // this node died.
  if (const auto own = nodes.find(me); own != nodes.end() && own->second.replaced_master)
    if (const auto old = nodes.find(*own->second.replaced_master);
        old != nodes.end() && (!old->second.master_id || old->second.master_id == me) &&
        std::find(out.begin(), out.end(), old->first) == out.end())
      out.push_back(old->first);
  return out;
}

void ClusterState::raise_lost_dataset_fence(uint64_t keys_loaded, uint64_t at_ms) {
  std::vector<NodeId> holders = holders_of_my_data();
  {
    Hold g(lost_dataset_mu);
    replicas_when_lost = std::move(holders);
  }
  lost_dataset_since_ms.store(at_ms, std::memory_order_relaxed);
  lost_dataset.store(true, std::memory_order_release);
  log::log_at(log::WARN, "Cluster: This master came back without its dataset (" + std::to_string(keys_loaded) +
                             " keys loaded; no AOF, and no snapshot from a clean shutdown). It serves none of its "
                             "slots until a replica that holds them takes over, or its replicas answer that they "
                             "hold nothing either");
  refresh_state();
}

std::size_t ClusterState::successors_when_lost() const {
  std::vector<NodeId> replicas;
  {
    Hold g(lost_dataset_mu);
    replicas = replicas_when_lost;
  }
  // A replica of this node still is one (live_replicas_of_me counts it); a
  // master, or the node it took over from whose role it has not heard yet
  // (neither flag: a promotion here cleared its master flag), is not.
  std::size_t live = 0;
  Read n(nodes_lock);
  for (const NodeId& id : replicas)
    if (const auto it = nodes.find(id); it != nodes.end() && !it->second.has(REPLICA | FAIL | HANDSHAKE)) ++live;
  return live;
}

}  // namespace velmor::cluster
