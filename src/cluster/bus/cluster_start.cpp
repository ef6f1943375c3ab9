#include "cluster/bus/cluster_start.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/loglevel.h"
#include "base/text.h"
#include "base/thread_names.h"
#include "cluster/bus/replication_link.h"
#include "cluster/bus/runtime.h"
#include "cluster/migration/flow.h"
#include "cluster/persist.h"
#include "cluster/save_signal.h"
#include "cluster/start.h"
#include "config/config.h"
#include "replication/state.h"

namespace velmor::cluster::bus {

namespace {

using lock_order::Write;
namespace log = base::loglevel;

void saver_loop(std::shared_ptr<SaveSignal> signal, std::weak_ptr<ClusterState> weak) {
  base::thread_names::set_current("velmor-nodes-conf");
  while (signal->receive()) {
    std::shared_ptr<ClusterState> state = weak.lock();
    if (!state) return;
    if (std::optional<std::string> e = persist::save_from_state(*state))
      state->log_save_failure("could not save the cluster config file", *e);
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
  std::variant<std::optional<std::string>, std::string> read = persist::read_file(path);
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

std::optional<std::string> start_cluster(const std::shared_ptr<ClusterState>& state, const config::Config& options,
                                         replication::ReplState& repl, ClusterHooks hooks) {
  if (!state->enabled.load(std::memory_order_relaxed)) return std::nullopt;
  (void)state->hooks.set(std::move(hooks));
  link_replication(state, repl);
  // Before any client is served: the slots of a take-over asked for before a
  // crash take no write until its outcome is known.
  std::vector<migration::OpenTakeover> open;
  if (state->config_file) {
    state->takeovers.set_path(*state->config_file + ".takeovers");
    std::variant<std::vector<migration::OpenTakeover>, std::string> loaded = state->takeovers.load();
    if (std::string* e = std::get_if<std::string>(&loaded))
      return "could not read the record of the take-overs this node asked for: " + *e;
    open = std::move(std::get<std::vector<migration::OpenTakeover>>(loaded));
  }
  drop_unfinished_imports(*state);
  // The dataset loaded may hold keys of slots owned elsewhere by now.
  state->look_for_orphans();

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
  // Before the bus runs: its first tick starts the check.
  state->hold_writes_at_start();

  // The saver: saves asked for by save_soon run here, so that connections
  // and the bus never wait for the disk.
  auto signal = std::make_shared<SaveSignal>();
  try {
    std::thread(saver_loop, signal, std::weak_ptr<ClusterState>(state)).detach();
    if (!state->save_sender.set(signal)) signal->close();
  } catch (const std::system_error&) {
    // No saver: save_soon saves in place.
  }
  // Registered before the bus runs: the destination's claim of those slots,
  // heard from its first heartbeat, is weighed as the take-over's.
  if (!open.empty())
    if (const migration::Env* env = migration::installed_handles()) migration::resume_takeovers(*env, std::move(open));
  return start_bus(state, options, repl);
}

}  // namespace velmor::cluster::bus
