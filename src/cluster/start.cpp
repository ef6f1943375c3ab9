#include "cluster/start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "base/text.h"
#include "base/thread_names.h"
#include "cluster/bus/runtime.h"
#include "cluster/persist.h"
#include "cluster/replication_link.h"
#include "cluster/save_signal.h"
#include "config/config.h"
#include "config/settings_in_force.h"
#include "replication/state.h"

namespace velmor::cluster {

namespace {

using lock_order::Read;
using lock_order::Write;
namespace log = base::loglevel;

uint16_t plus_bus_offset(uint32_t base) { return base >= 55536 ? 65535 : static_cast<uint16_t>(base + 10000); }

uint16_t base_port(const config::Config& o) { return o.port != 0 ? o.port : o.tls_port; }

// The whole file, none when it does not exist, or the read error.
std::variant<std::optional<std::string>, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::os_error_text(errno);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::os_error_text(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

std::string unreadable(const std::string& path, const std::string& why) {
  return "cluster config file '" + path + "' is unreadable: " + why +
         ". Refusing to start with a new identity; repair or remove the file";
}

// An address peers can use: parses as an IP and is neither unspecified nor
// loopback.
bool usable_ip(const std::string& ip) {
  unsigned char b[16];
  if (::inet_pton(AF_INET, ip.c_str(), b) == 1) return b[0] != 127 && !(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  if (::inet_pton(AF_INET6, ip.c_str(), b) == 1) {
    static constexpr unsigned char ZERO[16] = {};
    unsigned char loop[16] = {};
    loop[15] = 1;
    return std::memcmp(b, ZERO, 16) != 0 && std::memcmp(b, loop, 16) != 0;
  }
  return false;
}

// CONFIG's view of the cluster state: the announced identity and settings it
// reads and changes (config is below the cluster layer and reaches it only
// through this).
class ConfigBackend final : public config::in_force::ClusterBackend {
 public:
  explicit ConfigBackend(std::weak_ptr<ClusterState> s) : s_(std::move(s)) {}
  std::optional<std::pair<std::string, uint16_t>> own_entry() const override {
    const auto s = s_.lock();
    return s ? s->my_announced() : std::nullopt;
  }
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

void saver_loop(std::shared_ptr<SaveSignal> signal, std::weak_ptr<ClusterState> weak) {
  base::thread_names::set_current("velmor-nodes-conf");
  while (signal->receive()) {
    std::shared_ptr<ClusterState> state = weak.lock();
    if (!state) return;
    if (std::optional<std::string> e = persist::save_from_state(*state))
      log::log_at(log::WARN, "Cluster: could not save the cluster config file: " + *e);
    // No strong reference while waiting: the state may go meanwhile.
    state.reset();
  }
}

std::vector<std::string> lines_of(const std::string& t) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < t.size()) {
    const std::size_t nl = t.find('\n', at);
    lines.push_back(t.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? t.size() : nl + 1;
  }
  return lines;
}

// Deletes what had arrived of slots whose import did not finish before the
// node stopped.
void drop_unfinished_imports(ClusterState& state) {
  if (!state.config_file) return;
  const std::string path = *state.config_file + ".imports";
  std::variant<std::optional<std::string>, std::string> read = read_file(path);
  const std::optional<std::string>* text = std::get_if<std::optional<std::string>>(&read);
  if (text == nullptr || !*text) return;
  const NodeId me = state.my_node_id();
  std::vector<uint16_t> lost;
  for (const std::string& line : lines_of(**text)) {
    const std::vector<std::string> words = base::split_words(line);
    std::vector<std::string> pieces;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::size_t at = 0;
      for (;;) {
        const std::size_t dash = words[i].find('-', at);
        pieces.push_back(words[i].substr(at, dash == std::string::npos ? std::string::npos : dash - at));
        if (dash == std::string::npos) break;
        at = dash + 1;
      }
    }
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    auto ranges = migration::parse_ranges(views);
    const auto* parsed = std::get_if<std::vector<migration::Range>>(&ranges);
    if (parsed == nullptr) continue;
    for (const migration::Range& r : *parsed)
      for (uint32_t s = r.first; s <= r.second; ++s)
        if (state.owner_of(static_cast<uint16_t>(s)) != me) lost.push_back(static_cast<uint16_t>(s));
  }
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  if (!lost.empty()) {
    log::log_at(log::INFO, "Cluster: " + std::to_string(lost.size()) +
                               " slot(s) were being imported when this node stopped; deleting what had arrived of them");
    migration::drop_lost_slots(state, std::move(lost));
  }
  (void)::unlink(path.c_str());
}

}  // namespace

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
  const std::optional<Endpoint> endpoint = parse_endpoint(o.cluster_preferred_endpoint_type);
  if (!endpoint)
    return "cluster-preferred-endpoint-type must be ip, hostname or unknown-endpoint, not '" +
           o.cluster_preferred_endpoint_type + "'";

  const std::string& path = o.cluster_config_file;
  std::shared_ptr<ClusterState> state;
  std::variant<std::optional<std::string>, std::string> read = read_file(path);
  if (const std::string* e = std::get_if<std::string>(&read)) return unreadable(path, *e);
  const std::optional<std::string>& text = std::get<std::optional<std::string>>(read);
  if (text) {
    std::variant<persist::ParsedFile, std::string> parsed = persist::parse(*text);
    if (const std::string* e = std::get_if<std::string>(&parsed)) return unreadable(path, *e);
    persist::ParsedFile& f = std::get<persist::ParsedFile>(parsed);
    Loaded parts;
    parts.enabled = true;
    parts.my_id = f.my_id;
    parts.slots = std::move(f.slots);
    parts.nodes = std::move(f.nodes);
    parts.current_epoch = f.current_epoch;
    parts.last_vote_epoch = f.last_vote_epoch;
    parts.config_file = path;
    parts.node_timeout_ms = o.cluster_node_timeout;
    state = ClusterState::build(std::move(parts));
  } else {
    state = ClusterState::new_enabled(path, o.cluster_node_timeout);
    state->refresh_state();
    if (std::optional<std::string> e = persist::save_from_state(*state)) return unreadable(path, *e);
  }

  // What this node announces about itself.
  uint16_t client_port = (o.port != 0 && !o.tls_cluster) ? o.port : o.tls_port;
  if (o.cluster_announce_port != 0) client_port = o.cluster_announce_port;
  const uint16_t bus_port = bus_port_of(o);
  {
    Write n(state->nodes_lock);
    const NodeId me = state->my_node_id();
    if (const auto it = state->nodes.find(me); it != state->nodes.end()) {
      std::string ip;
      if (!o.cluster_announce_ip.empty()) {
        ip = o.cluster_announce_ip;
      } else if (o.bind.empty() || o.bind == "::" || o.bind == "[::]" || o.bind == "0.0.0.0") {
        // With no address of its own known yet, the node tells peers none and
        // they take the one its bus connections come from.
        const bool known = usable_ip(it->second.ip);
        ip = known ? it->second.ip : std::string("127.0.0.1");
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
  state->set_my_hostname(o.cluster_announce_hostname);
  state->set_my_announced_client_port(o.cluster_announce_client_port);
  if (!o.cluster_bus_secret.empty()) (void)state->bus_secret.set(o.cluster_bus_secret);
  state->preferred_endpoint.store(static_cast<uint8_t>(*endpoint), std::memory_order_relaxed);
  state->refresh_state();
  if (std::optional<std::string> e = persist::save_from_state(*state)) return *e;

  // CONFIG reads and changes the announced identity and settings here.
  config::in_force::Services& cfg = config::in_force::shared_services();
  cfg.cluster.attach(std::make_shared<ConfigBackend>(state));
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

void check_lost_dataset(ClusterState& state, uint64_t keys_loaded) {
  if (!state.enabled.load(std::memory_order_relaxed)) return;
  const NodeId me = state.my_node_id();
  std::size_t replicas = 0;
  {
    Read n(state.nodes_lock);
    const auto it = state.nodes.find(me);
    if (it == state.nodes.end() || !it->second.has(MASTER)) return;
    for (const auto& [id, node] : state.nodes)
      if (node.master_id == me) ++replicas;
  }
  if (state.my_slot_count() == 0) return;
  if (replicas > 0) {
    state.raise_lost_dataset_fence(keys_loaded, now_ms());
    return;
  }
  log::log_at(log::WARN, "Cluster: This master came back without its dataset (" + std::to_string(keys_loaded) +
                             " keys loaded; no AOF, and no snapshot from a clean shutdown), and has no replica that "
                             "could hold it: serving what it has");
}

namespace {

std::optional<std::string> start_bus(const std::shared_ptr<ClusterState>& state, const config::Config& o,
                                     replication::ReplState& repl) {
  bus::BusStart start;
  start.state = state;
  start.repl = &repl;
  start.bind = o.bind;
  start.bus_port = default_bus_port(o);
  return bus::start_bus(std::move(start));
}

}  // namespace

std::optional<RecordedMaster> recorded_master(const ClusterState& state) {
  const std::optional<NodeId> m = state.my_master();
  if (!m) return std::nullopt;
  RecordedMaster out;
  out.id = m->str();
  Read n(state.nodes_lock);
  if (const auto it = state.nodes.find(*m); it != state.nodes.end()) {
    out.ip = it->second.ip;
    out.port = it->second.client_port;
  }
  return out;
}

std::optional<std::string> ClusterState::start(const std::shared_ptr<ClusterState>& state,
                                               const config::Config& options, replication::ReplState& repl,
                                               ClusterHooks hooks) {
  if (!state->enabled.load(std::memory_order_relaxed)) return std::nullopt;
  (void)state->hooks.set(std::move(hooks));
  link_replication(state, repl);
  drop_unfinished_imports(*state);

  // Start grace: a peer read from nodes.conf turns PFAIL only one node
  // timeout after this start, whatever its last-pong time in the file.
  const uint64_t started = now_ms();
  absl::flat_hash_set<NodeId> peers;
  {
    Write n(state->nodes_lock);
    const NodeId me = state->my_node_id();
    for (auto& [id, node] : state->nodes) {
      if (id == me) continue;
      node.ping_sent = 0;
      node.pong_received = started;
      node.flags &= ~PFAIL;
      peers.insert(id);
    }
  }
  {
    Write p(state->peers_at_start_lock);
    state->peers_at_start = std::move(peers);
  }
  {
    Write r(state->failure_reports_lock);
    state->failure_reports.clear();
  }

  // The saver: saves asked for by save_soon run here, so that connections
  // and the bus never wait for the disk.
  auto signal = std::make_shared<SaveSignal>();
  try {
    std::thread(saver_loop, signal, std::weak_ptr<ClusterState>(state)).detach();
    if (!state->save_sender.set(signal)) signal->close();
  } catch (const std::system_error&) {
    // No saver: save_soon saves in place.
  }
  return start_bus(state, options, repl);
}

void ClusterState::save_soon() {
  refresh_state();
  if (const std::shared_ptr<SaveSignal>* s = save_sender.get()) {
    (void)(*s)->try_send();
    return;
  }
  (void)persist::save_from_state(*this);
}

}  // namespace velmor::cluster
