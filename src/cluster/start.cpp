/*
 * Turns the start-up options and nodes.conf into one shared ClusterState, then hooks that state up
 * to CONFIG. Options are checked before the file is touched, the node's own entry is completed and
 * saved next, and CONFIG is attached last, so a failed start publishes nothing. CONFIG holds the
 * state only weakly, through a backend object and a save callback. The later start-up steps read
 * the finished state to log the identity, to judge a lost dataset and to find the recorded master.
 * The last two methods are the state's own save path: wake the saver if there is one, else save on
 * the calling thread.
 */
#include "cluster/start.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/loglevel.h"
#include "base/text.h"
#include "cluster/persist.h"
#include "cluster/save_signal.h"
#include "config/config.h"
#include "config/settings_in_force.h"

namespace velmor::cluster {

namespace {

using lock_order::Read;
using lock_order::Write;
namespace log = base::loglevel;

// The test comes before the addition because the sum must fit 16 bits: 7000 gives 17000 and 55535
// gives 65535, but 55536 would give 65536 and wrap to 0.
uint16_t plus_bus_offset(uint32_t base) { return base >= 55536 ? 65535 : static_cast<uint16_t>(base + 10000); }

uint16_t base_port(const config::Config& o) { return o.port != 0 ? o.port : o.tls_port; }

std::string unreadable(const std::string& path, const std::string& why) {
  return "cluster config file '" + path + "' is unreadable: " + why +
         ". Refusing to start with a new identity; repair or remove the file";
}

// CONFIG's view of the cluster state: the announced identity and settings it
// reads and changes (config is below the cluster layer and reaches it only
// through this).
class ConfigBackend final : public config::in_force::ClusterBackend {
 public:
  // Keeps a weak reference, so being attached to the shared services does not keep the cluster
  // state alive. Each call locks it anew; once the state is gone, setters do nothing and own_entry
  // returns nullopt.
  explicit ConfigBackend(std::weak_ptr<ClusterState> s) : s_(std::move(s)) {}
  std::optional<std::pair<std::string, uint16_t>> own_entry() const override {
    const auto s = s_.lock();
    return s ? s->my_announced() : std::nullopt;
  }
  // Changes the entry in memory only; writing nodes.conf is left to the save_node_config callback.
  void set_my_hostname(std::string hostname) override {
    if (const auto s = s_.lock()) s->set_my_hostname(hostname);
  }
  void set_my_announced_client_port(uint16_t port) override {
    if (const auto s = s_.lock()) s->set_my_announced_client_port(port);
  }
  void set_endpoint(uint8_t kind) override {
    if (const auto s = s_.lock()) s->preferred_endpoint.store(kind, std::memory_order_relaxed);
  }
  void set_replica_validity_factor(uint64_t f) override {
    if (const auto s = s_.lock()) s->replica_validity_factor.store(f, std::memory_order_relaxed);
  }
  void refresh_state() override {
    if (const auto s = s_.lock()) s->refresh_state();
  }

 private:
  std::weak_ptr<ClusterState> s_;
};

}  // namespace

// An announced bus port is taken as it stands, without the offset. With port 7000 and an announced
// bus port of 30000 this returns 30000, while default_bus_port still returns 17000.
uint16_t bus_port_of(const config::Config& o) {
  if (o.cluster_announce_bus_port != 0) return o.cluster_announce_bus_port;
  return plus_bus_offset(base_port(o));
}

uint16_t default_bus_port(const config::Config& o) { return plus_bus_offset(base_port(o)); }

std::variant<std::shared_ptr<ClusterState>, std::string> load_cluster_state(const config::Config& o) {
  if (!o.cluster_enabled) return ClusterState::new_disabled();
  if (!valid_hostname(o.cluster_announce_hostname))
    return "cluster-announce-hostname may only have letters, digits, '-' and '.', not '" + o.cluster_announce_hostname +
           "'";
  // The rule every peer holds this node's address to: one it breaks would
  // have the node's every heartbeat refused.
  if (!valid_address(o.cluster_announce_ip))
    return "cluster-announce-ip must be an IP address or a host name (letters, digits, '-' and '.'), not '" +
           base::escape_for_log(o.cluster_announce_ip) + "'";
  // The bus's endpoint text ends the address at its first ':' (older peers
  // read it so too): an IPv6 literal would be cut there.
  if (o.cluster_announce_ip.find(':') != std::string::npos)
    return "cluster-announce-ip cannot be an IPv6 address such as '" + o.cluster_announce_ip +
           "': a node's address travels on the cluster bus up to the first ':' of its endpoint, so every peer would "
           "refuse this node's messages";
  const std::optional<Endpoint> endpoint = parse_endpoint(o.cluster_preferred_endpoint_type);
  if (!endpoint)
    return "cluster-preferred-endpoint-type must be ip, hostname or unknown-endpoint, not '" +
           o.cluster_preferred_endpoint_type + "'";

  const std::string& path = o.cluster_config_file;
  std::shared_ptr<ClusterState> state;
  // Three outcomes: an error text, no content, or the file's text. Only the second leads to a new
  // identity; an error, here or in parsing, ends the start, so an existing node id is never
  // silently replaced.
  std::variant<std::optional<std::string>, std::string> read = persist::read_file(path);
  if (const std::string* e = std::get_if<std::string>(&read)) return unreadable(path, *e);
  const std::optional<std::string>& text = std::get<std::optional<std::string>>(read);
  if (text) {
    std::variant<persist::ParsedFile, std::string> parsed = persist::parse(*text);
    if (const std::string* e = std::get_if<std::string>(&parsed)) return unreadable(path, *e);
    // A reference into the parse result: the tables are moved out of it below, so f must not be
    // read for them afterwards.
    persist::ParsedFile& f = std::get<persist::ParsedFile>(parsed);
    Loaded parts;
    parts.enabled = true;
    parts.my_id = f.my_id;
    parts.slots = std::move(f.slots);
    parts.handover_epochs = std::move(f.handover_epochs);
    parts.nodes = std::move(f.nodes);
    parts.current_epoch = f.current_epoch;
    parts.last_vote_epoch = f.last_vote_epoch;
    parts.config_file = path;
    parts.node_timeout_ms = o.cluster_node_timeout;
    state = ClusterState::build(std::move(parts));
  } else {
    // The new state holds a single node, this one, flagged as a master. It is saved at once, so an
    // identity that cannot be written stops the start here.
    state = ClusterState::new_enabled(path, o.cluster_node_timeout);
    state->refresh_state();
    if (std::optional<std::string> e = persist::save_from_state(*state)) return unreadable(path, *e);
  }

  // What this node announces about itself.
  uint16_t client_port = (o.port != 0 && !o.tls_cluster) ? o.port : o.tls_port;
  // The announced port wins over both listeners. With port 7000, tls-port 7443 and TLS on the bus,
  // client_port is 7443 until an announced port of 9000 replaces it.
  if (o.cluster_announce_port != 0) client_port = o.cluster_announce_port;
  const uint16_t bus_port = bus_port_of(o);
  {
    // One write lock covers the lookup and all three fields, so no reader sees a half-changed
    // address. The block must end before set_my_hostname below, which takes the same lock itself.
    Write n(state->nodes_lock);
    const NodeId me = state->my_node_id();
    if (const auto it = state->nodes.find(me); it != state->nodes.end()) {
      std::string ip;
      if (!o.cluster_announce_ip.empty()) {
        ip = o.cluster_announce_ip;
      } else if (o.bind.empty() || o.bind == "::" || o.bind == "[::]" || o.bind == "0.0.0.0") {
        // With no address of its own known yet, the node tells peers none and
        // they take the one its bus connections come from.
        // One learned before is kept, in the form peers read.
        const std::optional<std::string> learned = learnable_own_address(it->second.ip);
        const bool known = learned.has_value();
        ip = known ? *learned : std::string("127.0.0.1");
        state->learning_own_ip.store(!known, std::memory_order_release);
      } else {
        ip = o.bind;
      }
      it->second.ip = std::move(ip);
      it->second.client_port = client_port;
      it->second.cluster_port = bus_port;
    }
  }
  state->require_full_coverage.store(o.cluster_require_full_coverage, std::memory_order_relaxed);
  state->replica_validity_factor.store(o.cluster_replica_validity_factor, std::memory_order_relaxed);
  state->refresh_state();
  // Set even when the option is empty, so a hostname read from nodes.conf does not outlast its
  // setting. The announced client port below works the same way.
  state->set_my_hostname(o.cluster_announce_hostname);
  state->set_my_announced_client_port(o.cluster_announce_client_port);
  if (!o.cluster_bus_secret.empty()) (void)state->bus_secret.set(o.cluster_bus_secret);
  state->preferred_endpoint.store(static_cast<uint8_t>(*endpoint), std::memory_order_relaxed);
  state->refresh_state();
  if (std::optional<std::string> e = persist::save_from_state(*state)) return *e;

  // CONFIG reads and changes the announced identity and settings here.
  config::in_force::Services& cfg = config::in_force::shared_services();
  cfg.cluster.attach(std::make_shared<ConfigBackend>(state));
  // An empty result means no error, so a call after the state is gone reads as a success.
  cfg.save_node_config = [weak = std::weak_ptr<ClusterState>(state)]() -> std::optional<std::string> {
    const auto s = weak.lock();
    return s ? persist::save_from_state(*s) : std::nullopt;
  };
  return state;
}

void log_cluster_identity(const config::Config& o, const ClusterState& state) {
  if (!o.cluster_enabled || !log::enabled(log::INFO)) return;
  log::write(log::INFO, "Cluster: Node ID        : " + state.myself());
  log::write(log::INFO, "Cluster: Bus port       : " + std::to_string(default_bus_port(o)));
}

// keys_loaded is only passed on, to the fence or the warning; it does not affect the choice
// between them. Replicas and masters without slots return early.
void check_lost_dataset(ClusterState& state, uint64_t keys_loaded) {
  if (!state.enabled.load(std::memory_order_relaxed)) return;
  const NodeId me = state.my_node_id();
  {
    Read n(state.nodes_lock);
    const auto it = state.nodes.find(me);
    if (it == state.nodes.end() || !it->second.has(MASTER)) return;
  }
  if (state.my_slot_count() == 0) return;
  if (!state.holders_of_my_data().empty()) {
    state.raise_lost_dataset_fence(keys_loaded, now_ms());
    return;
  }
  log::log_at(log::WARN, "Cluster: This master came back without its dataset (" + std::to_string(keys_loaded) +
                             " keys loaded; no AOF, and no snapshot from a clean shutdown), and has no replica that "
                             "could hold it: serving what it has");
}

std::optional<RecordedMaster> recorded_master(const ClusterState& state) {
  // One look at the table: the master and its address as they stood together.
  Read n(state.nodes_lock);
  const auto own = state.nodes.find(state.my_node_id());
  if (own == state.nodes.end() || !own->second.master_id) return std::nullopt;
  // This reference points into the node table and is valid only under the read lock, so the id is
  // copied out as text.
  const NodeId& m = *own->second.master_id;
  RecordedMaster out;
  out.id = m.str();
  // A master missing from the table still yields its id, with an empty ip and port 0.
  if (const auto it = state.nodes.find(m); it != state.nodes.end()) {
    out.ip = it->second.ip;
    out.port = it->second.client_port;
  }
  return out;
}

// False means no saver channel is set, and the caller must save by itself. True means only that
// the saver was signalled: the result of try_send is dropped.
bool ClusterState::wake_saver() {
  const std::shared_ptr<SaveSignal>* s = save_sender.get();
  if (s == nullptr) return false;
  (void)(*s)->try_send();
  return true;
}

// Without a saver the file is written before this returns, on the caller's thread, and the caller
// gets no error back. set_peer_hostname releases nodes_lock before calling it.
void ClusterState::save_soon() {
  refresh_state();
  if (!wake_saver()) (void)persist::save_from_state(*this);
}

}  // namespace velmor::cluster
