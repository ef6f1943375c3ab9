#include "cluster/state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/clock.h"
#include "base/loglevel.h"
#include "blocking/routing_change.h"
#include "client_pause/client_pause.h"
#include "cluster/save_signal.h"

namespace velmor::cluster {

namespace {

using lock_order::Read;
using lock_order::Write;
namespace log = base::loglevel;

uint64_t next_serial() noexcept {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::string_view hold_reason_text(HoldReason reason) noexcept {
  switch (reason) {
    case HoldReason::marked_fail: return "this node was marked FAIL";
    case HoldReason::manual_failover: return "a manual failover";
    case HoldReason::started: return "this node started";
    case HoldReason::silent: return "this node was silent for longer than the node timeout";
  }
  return "a manual failover";
}

std::string_view bus_refusal_word(BusRefusal kind) noexcept {
  static constexpr std::string_view WORDS[] = {"cut", "proof", "seal", "meet_only", "crowded", "field"};
  static_assert(std::size(WORDS) == BUS_REFUSAL_KINDS);
  return WORDS[static_cast<std::size_t>(kind)];
}

void advance_handoff_generation(std::span<const uint16_t> slots) noexcept {
  client_pause::HANDOFF.fetch_add(8, std::memory_order_acq_rel);
  blocking::routing_change::notify(slots);
}

void advance_handoff_generation() noexcept {
  client_pause::HANDOFF.fetch_add(8, std::memory_order_acq_rel);
  blocking::routing_change::notify_all();
}

uint64_t now_ms() noexcept { return base::clock::real_ms(); }
int64_t mono_us() noexcept { return base::clock::mono_us(); }

uint64_t claim_tag(const NodeId& id) noexcept {
  // FNV-1a: ids are random, any fold of their bytes tells them apart.
  uint64_t h = 14695981039346656037ull;
  for (const char c : id.view()) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

void ClusterState::look_for_orphans() noexcept { orphans_due_since.store(mono_us(), std::memory_order_release); }

ClusterState::ClusterState(Loaded parts)
    : enabled_mode(parts.enabled),
      node_timeout_ms(parts.node_timeout_ms),
      config_file(std::move(parts.config_file)),
      serial(next_serial()),
      nodes(std::move(parts.nodes)),
      slots(parts.slots ? std::move(parts.slots) : std::make_unique<SlotOwners>()),
      handover_epochs(parts.handover_epochs ? std::move(parts.handover_epochs) : std::make_unique<HandoverEpochs>()),
      my_id(parts.my_id),
      current_epoch(parts.current_epoch),
      last_vote_epoch(parts.last_vote_epoch) {
  enabled.store(parts.enabled, std::memory_order_relaxed);
  // This node says its rank in every heartbeat, whatever its file said.
  if (const auto it = nodes.find(my_id); it != nodes.end()) it->second.ranked = true;
}

ClusterState::~ClusterState() {
  // The saver thread waits on its channel; closing it lets the thread end.
  if (const std::shared_ptr<SaveSignal>* s = save_sender.get()) (*s)->close();
}

std::shared_ptr<ClusterState> ClusterState::build(Loaded parts) {
  auto state = std::make_shared<ClusterState>(std::move(parts));
  state->refresh_state();
  return state;
}

std::shared_ptr<ClusterState> ClusterState::new_enabled(std::string config_file, uint64_t node_timeout_ms) {
  Loaded parts;
  parts.enabled = true;
  parts.my_id = node::generate_node_id();
  ClusterNode me;
  me.id = parts.my_id;
  me.flags = MYSELF | MASTER;
  parts.nodes.emplace(me.id, me);
  parts.config_file = std::move(config_file);
  parts.node_timeout_ms = node_timeout_ms;
  return build(std::move(parts));
}

std::shared_ptr<ClusterState> ClusterState::new_disabled() {
  Loaded parts;
  parts.enabled = false;
  parts.my_id = NodeId::from_valid(node::DISABLED_ID);
  parts.node_timeout_ms = 15000;
  return build(std::move(parts));
}

NodeId ClusterState::my_node_id() const {
  Read g(my_id_lock);
  return my_id;
}

std::string ClusterState::myself() const { return my_node_id().str(); }

std::optional<NodeId> ClusterState::my_master() const {
  Read n(nodes_lock);
  const NodeId me = my_node_id();
  const auto it = nodes.find(me);
  if (it == nodes.end()) return std::nullopt;
  return it->second.master_id;
}

std::optional<std::string> ClusterState::my_master_id() const {
  const std::optional<NodeId> m = my_master();
  if (!m) return std::nullopt;
  return m->str();
}

std::size_t ClusterState::live_replicas_of_me() const {
  const NodeId me = my_node_id();
  Read n(nodes_lock);
  std::size_t live = 0;
  for (const auto& [id, node] : nodes)
    if (node.master_id == me && !node.has(FAIL | HANDSHAKE)) ++live;
  return live;
}

std::string ClusterState::endpoint_of(const ClusterNode& n) const {
  switch (endpoint()) {
    case Endpoint::Ip: return n.ip;
    case Endpoint::Hostname: return n.hostname.empty() ? std::string("?") : n.hostname;
    case Endpoint::UnknownEndpoint: return std::string();
  }
  return n.ip;
}

void ClusterState::set_my_hostname(std::string_view hostname) {
  Write n(nodes_lock);
  const NodeId me = my_node_id();
  if (const auto it = nodes.find(me); it != nodes.end()) it->second.hostname = std::string(hostname);
}

void ClusterState::set_my_announced_client_port(uint16_t port) {
  Write n(nodes_lock);
  const NodeId me = my_node_id();
  if (const auto it = nodes.find(me); it != nodes.end()) it->second.announced_client_port = port;
}

void ClusterState::set_peer_hostname(const NodeId& peer, std::string_view hostname, bool announced) {
  if (peer == my_node_id()) return;
  // A peer that did not announce a hostname never clears a known one.
  if (hostname.empty() && !announced) return;
  {
    Write n(nodes_lock);
    const auto it = nodes.find(peer);
    if (it == nodes.end() || it->second.hostname == hostname) return;
    it->second.hostname = std::string(hostname);
  }
  save_soon();
}

void ClusterState::set_peer_client_port(const NodeId& peer, uint16_t port, bool announced) {
  if (peer == my_node_id()) return;
  if (port == 0 && !announced) return;
  Write n(nodes_lock);
  if (const auto it = nodes.find(peer); it != nodes.end()) it->second.announced_client_port = port;
}

void ClusterState::learn_self_ip(std::string_view address) {
  if (!learning_own_ip.load(std::memory_order_acquire)) return;
  // A socket bound to :: names an IPv4 peer's connection IPv4-mapped; the
  // address is learned in the form peers read, or not at all.
  const std::optional<std::string> learned = learnable_own_address(address);
  if (!learned) return;
  const std::string& canonical = *learned;
  {
    Write n(nodes_lock);
    const NodeId me = my_node_id();
    const auto it = nodes.find(me);
    if (it == nodes.end()) return;
    it->second.ip = canonical;
    learning_own_ip.store(false, std::memory_order_release);
  }
  base::loglevel::log_at(base::loglevel::INFO, "Cluster: Learned own address from an outgoing link: " + canonical);
}

std::optional<std::pair<std::string, uint16_t>> ClusterState::my_announced() const {
  Read n(nodes_lock);
  const NodeId me = my_node_id();
  const auto it = nodes.find(me);
  if (it == nodes.end()) return std::nullopt;
  return std::make_pair(it->second.hostname, it->second.announced_client_port);
}

std::optional<uint64_t> ClusterState::my_config_epoch() const {
  Read n(nodes_lock);
  const NodeId me = my_node_id();
  const auto it = nodes.find(me);
  if (it == nodes.end()) return std::nullopt;
  return it->second.config_epoch;
}

ClusterState::EmptyReplicas ClusterState::note_empty_replica(std::string ip, uint16_t port,
                                                             const std::optional<NodeId>& proven) {
  const NodeId me = my_node_id();
  lock_order::Hold g(empty_replicas_mu);
  Read n(nodes_lock);
  // A replica is known by the node id it proved, or (one that proves none)
  // by the address the cluster gave it, never by what a connection says of
  // itself: anyone allowed to ask for a sync could otherwise speak for
  // replicas that do not exist, lift the fence, and let the real ones load
  // the empty dataset over the one they hold.
  EmptyReplicas out;
  for (const auto& [id, node] : nodes) {
    if (node.master_id != me || node.has(FAIL | HANDSHAKE)) continue;
    ++out.live;
    const bool here = proven ? id == *proven : node.is_at(ip, port);
    out.known = out.known || here;
    if (here || empty_replica_ids.contains(id) ||
        std::any_of(empty_replicas.begin(), empty_replicas.end(),
                    [&](const auto& said) { return node.is_at(said.first, said.second); }))
      ++out.said;
  }
  if (out.known && proven) empty_replica_ids.insert(*proven);
  if (out.known && !proven) empty_replicas.emplace(std::move(ip), port);
  return out;
}

replication::ReplicaRecord ClusterState::replica_record(std::string_view node_id) const {
  if (node_id.empty()) return replication::ReplicaRecord::unproven;
  const std::optional<NodeId> id = node::parse_written_node_id(node_id);
  const NodeId me = my_node_id();
  if (!id || *id == me) return replication::ReplicaRecord::no_node;
  Read n(nodes_lock);
  const auto it = nodes.find(*id);
  if (it == nodes.end() || it->second.has(HANDSHAKE)) return replication::ReplicaRecord::no_node;
  lock_order::Hold g(replicas_on_disk_mu);
  if (it->second.master_id == me && !it->second.has(FAIL) && replicas_on_disk.contains(*id))
    return replication::ReplicaRecord::on_disk;
  return replication::ReplicaRecord::missing;
}

std::optional<std::string> ClusterState::save_failure() const {
  lock_order::Hold g(save_failure_mu);
  return last_save_failure;
}

void ClusterState::note_save(const std::optional<std::string>& error) {
  bool ended = false;
  {
    lock_order::Hold g(save_failure_mu);
    ended = !error && last_save_failure;
    last_save_failure = error;
  }
  if (!ended) return;
  // The next failure is a new one, told at once.
  save_failure_logged_s.store(0, std::memory_order_relaxed);
  log::log_at(log::INFO, "Cluster: nodes.conf is saved again");
}

void ClusterState::log_save_failure(std::string_view what, const std::string& error) {
  // A node whose disk is full is asked to save at every heartbeat: the first
  // failure is told at once, the rest once a minute while they last.
  if (log::enabled(log::WARN) && log::throttle_at(save_failure_logged_s, now_ms() / 1000))
    log::write(log::WARN, "Cluster: " + std::string(what) + ": " + error);
}

ClusterState::SavedReplicas ClusterState::note_replicas_saved(const NodeMap& saved, bool synced) {
  const NodeId me = my_node_id();
  absl::flat_hash_set<NodeId> named;
  // As the file holds them: nodes in handshake are not written.
  for (const auto& [id, node] : saved)
    if (id != me && node.master_id == me && !node.has(HANDSHAKE)) named.insert(id);
  SavedReplicas out;
  lock_order::Hold g(replicas_on_disk_mu);
  if (!synced) {
    // The old file or the new one may be what a crash leaves: a replica the
    // file names is on disk only if the old file named it too. A loop, not
    // erase_if: the lock analysis sees no lock held inside a lambda.
    for (auto it = named.begin(); it != named.end();) {
      if (replicas_on_disk.contains(*it)) {
        ++it;
      } else {
        named.erase(it++);
        out.short_of_saved = true;
      }
    }
  }
  out.changed = named != replicas_on_disk;
  if (out.changed) replicas_on_disk = std::move(named);
  return out;
}

}  // namespace velmor::cluster
