// The source side of a slot migration: START's checks, the migration thread,
// the copy under a write cut, the tapped catch-up, the paused hand-over, and
// the wait for an answer when TAKEOVER got none.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/text.h"
#include "base/thread_names.h"
#include "client_pause/client_pause.h"
#include "cluster/migration/flow.h"
#include "cluster/persist.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "command_context/context.h"
#include "command_table/keyspec.h"
#include "config/config.h"
#include "config/settings_in_force.h"
#include "persistence/aof/replay.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/payload/payload.h"
#include "replication/channel.h"
#include "replication/state.h"
#include "store/entry.h"
#include "store/slot_keys.h"
#include "sync/write_gate.h"
#include "types/ts.h"
#include "types/value.h"

namespace velmor::cluster::migration {

namespace {

namespace log = base::loglevel;
using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> NEXT_TAP{uint64_t{1} << 32};

constexpr uint64_t HUNDRED_YEARS_MS = 3153600000000ULL;
constexpr uint64_t DRAIN_LIMIT = 4194303;

uint64_t ms_since(Clock::time_point t) {
  const auto d = Clock::now() - t;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool in_ranges(std::span<const Range> ranges, uint16_t slot) {
  for (const Range& r : ranges)
    if (slot >= r.first && slot <= r.second) return true;
  return false;
}

const std::string FAILOVER_TEXT =
    "a failover of this node began during the migration (CLUSTER FAILOVER on a replica of it, a vote for one, or a "
    "FAIL verdict)";

// The stream tap through which the migration sees every write.
class TapGuard {
 public:
  TapGuard(std::shared_ptr<replication::ReplState> repl, uint64_t id) : repl_(std::move(repl)), id_(id) {}
  TapGuard(const TapGuard&) = delete;
  TapGuard& operator=(const TapGuard&) = delete;
  ~TapGuard() { detach(); }
  void attached() { attached_ = true; }
  // Under a cut, so that every write already running has put its chunk in
  // the channel when the tap goes.
  void detach() {
    if (!attached_) return;
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    repl_->detach_tap(id_);
    attached_ = false;
  }

 private:
  std::shared_ptr<replication::ReplState> repl_;
  uint64_t id_;
  bool attached_ = false;
};

// The hand-over pause: every write of the node waits while one is held.
class PauseGuard {
 public:
  explicit PauseGuard(std::shared_ptr<ClusterState> s) : state_(std::move(s)) {
    lock_order::Hold h(state_->handoff_guard);
    ++state_->handoff.pauses;
    client_pause::HANDOFF.fetch_or(1, std::memory_order_acq_rel);
    client_pause::set_pause(HUNDRED_YEARS_MS, true);
  }
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;
  ~PauseGuard() { release(); }
  void release() {
    if (!state_) return;
    const bool held_for_fence = state_->writes_held();
    {
      lock_order::Hold h(state_->handoff_guard);
      if (state_->handoff.pauses > 0) --state_->handoff.pauses;
      if (state_->handoff.pauses == 0 && (client_pause::HANDOFF.load(std::memory_order_acquire) & 1) != 0 &&
          client_pause::handoff_pause_in_force() && !held_for_fence)
        client_pause::clear_pause();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<ClusterState> state_;
};

// Records the write pause (capture + time since the hand-over pause began)
// when it goes.
class Counted {
 public:
  Counted(const Env& env, std::string id, uint64_t capture, Clock::time_point t1)
      : env_(env), id_(std::move(id)), capture_(capture), t1_(t1) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { release(); }
  void release() {
    if (done_) return;
    done_ = true;
    const uint64_t total = capture_ + ms_since(t1_);
    env_.cluster->registry.update(id_, std::nullopt, [&](Task& t) { t.write_pause_ms = total; });
  }

 private:
  const Env& env_;
  std::string id_;
  uint64_t capture_;
  Clock::time_point t1_;
  bool done_ = false;
};

// The hand-over count of the cluster state, while a hand-over runs.
class Handover {
 public:
  explicit Handover(ClusterState& s) : s_(&s) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() { release(); }
  void release() {
    if (s_ != nullptr) s_->end_handover();
    s_ = nullptr;
  }

 private:
  ClusterState* s_;
};

// Settles a take-over's record once its outcome is known (the scope that
// asked for it ends), unless the outcome could not be saved.
class SettledTakeover {
 public:
  SettledTakeover(ClusterState& s, std::string id) : s_(&s), id_(std::move(id)) {}
  SettledTakeover(const SettledTakeover&) = delete;
  SettledTakeover& operator=(const SettledTakeover&) = delete;
  ~SettledTakeover() {
    if (s_ != nullptr) s_->takeovers.settle(id_);
  }
  void keep() { s_ = nullptr; }

 private:
  ClusterState* s_;
  std::string id_;
};

struct Copied {
  types::VelmorValue value;
  std::string key;
  uint64_t deadline = 0;
};

// The tapped commands of the migrating slots, without waiting; the bytes
// taken off the tap, or the error text.
std::variant<uint64_t, std::string> drain_tap(replication::ChunkReceiver& tap, std::span<const Range> ranges,
                                              std::vector<std::vector<std::string>>& out) {
  uint64_t taken = 0;
  while (std::optional<replication::Chunk> chunk = tap.try_recv()) {
    const std::string& bytes = **chunk;
    taken += bytes.size();
    if (auto parsed = persistence::aof::parse_one_command(bytes)) {
      const std::vector<std::string_view>& args = parsed->first;
      if (!args.empty()) {
        std::string name = base::to_utf8_lossy(args[0]);
        for (char& c : name) c = base::ascii_upper(c);
        if (name == "FLUSHALL" || name == "FLUSHDB") return std::string("the dataset was flushed during the migration");
        const command_table::keyspec::Keys keys = command_table::keyspec::key_positions(name, args);
        if (!keys.empty() && keys[0] < args.size() && in_ranges(ranges, key_hash_slot(args[keys[0]])))
          out.emplace_back(args.begin(), args.end());
      }
    }
    if (taken > DRAIN_LIMIT) break;
  }
  return taken;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// TS.CREATERULE for every rule whose two series are both copied.
void rules_among(const std::vector<Copied>& copied, std::vector<std::vector<std::string>>& out) {
  absl::flat_hash_map<std::string, std::optional<std::string>> sources;
  for (const Copied& c : copied)
    if (c.value.kind() == types::Kind::TimeSeries)
      sources[c.key] = c.value.object<types::TsInner>().unpublished().source_key;
  for (const Copied& c : copied) {
    if (c.value.kind() != types::Kind::TimeSeries) continue;
    for (const types::CompactionRule& r : c.value.object<types::TsInner>().unpublished().rules) {
      const auto it = sources.find(r.dest_key);
      if (it == sources.end() || it->second != c.key) continue;
      out.push_back({"TS.CREATERULE", c.key, r.dest_key, "AGGREGATION", lower(r.aggregation.keyword()),
                     std::to_string(r.bucket_duration_ms), std::to_string(r.align_ms)});
    }
  }
}

uint64_t max_lag_bytes(const Env& env) {
  const uint64_t v = config::in_force::HANDOFF_MAX_LAG_BYTES.load(std::memory_order_relaxed);
  return v == UINT64_MAX ? env.options->cluster_slot_migration_handoff_max_lag_bytes : v;
}

uint64_t pause_timeout_ms(const Env& env) {
  uint64_t v = config::in_force::WRITE_PAUSE_TIMEOUT_MS.load(std::memory_order_relaxed);
  if (v == UINT64_MAX) v = env.options->cluster_slot_migration_write_pause_timeout;
  return std::max<uint64_t>(v, 100);
}

bool handoff_pause_ended() {
  return (client_pause::HANDOFF.load(std::memory_order_acquire) & 1) == 0 || !client_pause::handoff_pause_in_force();
}

// ---- the copies a hand-over keeps ----------------------------------------------------------
//
// (copies_promised, flow.h.) The destination takes the slots over only once
// that many of its own replicas hold their keys, since the source's deletion
// takes them off the source and off every replica of it. 0 asks nothing of
// the destination's replicas.

// How long the destination's replicas may take to hold what was sent
// before writes are paused: below the destination's 30 s limit on a silent
// source, for a WAIT does not count as word from it.
constexpr uint64_t REPLICAS_BEFORE_COPY_MS = 5000;
constexpr uint64_t REPLICAS_BEFORE_PAUSE_MS = 20000;
constexpr uint64_t REPLICAS_ROUND_MS = 1000;

uint64_t copies_promised(const Env& env) { return migration::copies_promised(*env.cluster, *env.repl); }

// Whether `needed` replicas of the destination acknowledged everything it
// applied from this link (WAIT sees each write of the link before it
// counts), waiting at most `ms`: the number that did, or the error text.
std::variant<uint64_t, std::string> destination_replicas(Peer& peer, uint64_t needed, uint64_t ms) {
  const std::string n = std::to_string(needed);
  const std::string t = std::to_string(ms);
  const std::string_view words[] = {"WAIT", n, t};
  peer.set_receive_timeout(ms + 5000);
  auto got = peer.ask_integer(encode(words));
  peer.set_receive_timeout(30'000);
  if (std::string* e = std::get_if<std::string>(&got))
    return "the destination did not say whether its replicas hold the slots' keys: " + *e;
  return static_cast<uint64_t>(std::max<int64_t>(std::get<int64_t>(got), 0));
}

std::string too_few_in_step(uint64_t got, uint64_t needed, uint64_t ms) {
  return std::to_string(got) + " of the " + std::to_string(needed) +
         " replica(s) of the destination that must hold the slots' keys acknowledged them within " +
         std::to_string(ms) + " ms";
}

// The reply of a destination of an earlier release to REPLICAS: it takes the
// slots without counting its replicas, and the WAITs alone keep them.
constexpr std::string_view REPLICAS_UNKNOWN = "ERR unknown CLUSTER SYNCSLOTS subcommand 'REPLICAS'";

// Tells the destination how many of its replicas must hold the slots' keys;
// one with fewer refuses (and gives the import up), and so does one with
// fewer streaming now (for this attempt).
Outcome tell_replicas(const Task& task, Peer& peer, uint64_t needed) {
  // A destination that gave no token knows no REPLICAS either.
  if (task.token.empty()) return std::nullopt;
  const std::string n = std::to_string(needed);
  const std::string_view words[] = {"CLUSTER", "SYNCSLOTS", "REPLICAS", task.id, n, task.token};
  if (Outcome refused = peer.send(encode(words), 1); refused && *refused != REPLICAS_UNKNOWN)
    return "the destination refused the copy: " + *refused;
  return std::nullopt;
}

// The destination claimed the slots at `given_back_at` and gave them back,
// its replicas not having heard the claim in time: this node keeps the keys
// and claims the slots again above that claim, which a replica of the
// destination may have heard, or hear late (it stood still), and would
// otherwise hold for its master. The migration's error.
std::string claimed_back(const Env& env, const Task& task, uint64_t given_back_at) {
  ClusterState& s = *env.cluster;
  // No claim of the slots from now on is this hand-over's.
  s.registry.update(task.id, Operation::Migrate, [](Task& t) { t.handing_over = false; });
  if (Outcome e = s.claim_back_above(task.ranges, given_back_at))
    log::log_at(log::WARN, "Cluster: Could not save the cluster config: " + *e);
  return "the destination's replicas did not hear its claim of the slots within its node timeout: it gave them "
         "back, claimed at epoch " +
         std::to_string(given_back_at) + ", and they are claimed here again at epoch " +
         std::to_string(s.my_config_epoch().value_or(0));
}

// A take-over asked for reaches this node's replicas before the request goes
// out (ClusterState::asked_for, in its heartbeats to them): one elected in
// its place while the destination still withholds its claim would otherwise
// acknowledge writes to slots that claim then takes from it. Bounded by the
// node timeout, as the destination's wait for its own replicas' hearing of
// its claim; past it the attempt is given up and the slots stay here. A
// replica failed meanwhile is waited for no longer: it stands for no
// election until it is heard from, and then hears of the take-over too.
Outcome replicas_heard_of_takeover(const Env& env) {
  ClusterState& s = *env.cluster;
  const auto* hear = s.replicas_hear.get();
  // No bus: nobody is elected in this node's place.
  if (hear == nullptr) return std::nullopt;
  const Clock::time_point t0 = Clock::now();
  const uint64_t bound_ms = std::max<uint64_t>(s.node_timeout_ms, 1);
  const int64_t until_us = base::clock::mono_us() + static_cast<int64_t>(std::min<uint64_t>(bound_ms, INT64_MAX / 2000) * 1000);
  const std::shared_ptr<const HeardRound> heard = (*hear)(until_us);
  const auto unheard_live = [&] {
    const node::NodeId me = s.my_node_id();
    lock_order::Read n(s.nodes_lock);
    for (std::size_t i = 0; i < heard->ids.size(); ++i) {
      if (heard->heard(i)) continue;
      const auto it = s.nodes.find(heard->ids[i]);
      if (it != s.nodes.end() && it->second.master_id == me && !it->second.has(FAIL)) return true;
    }
    return false;
  };
  for (uint64_t round = 0; !heard->all_heard(); ++round) {
    if (round % 16 == 0 && !unheard_live()) return std::nullopt;
    if (base::clock::mono_us() >= until_us) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (heard->all_heard() || !unheard_live()) return std::nullopt;
  return std::to_string(heard->answered.load()) + " of the " + std::to_string(heard->asked()) +
         " replica(s) of this node heard of the take-over within " + std::to_string(ms_since(t0)) +
         " ms (the node timeout): the slots stay here";
}

// Keeps asking the destination (writes still paused, or, after a restart,
// refused on the slots) until the slot table, its answer or its failure
// settles who owns the slots.
Outcome await_takeover(const Env& env, const Task& task, const std::string& r, bool paused = true) {
  const std::string reason = "no answer to TAKEOVER: " + r;
  const uint16_t probe = task.ranges.front().first;
  const std::string ranges = ranges_text(task.ranges);
  const Clock::time_point a0 = Clock::now();
  Clock::time_point last_line = a0;
  bool let_go = false;
  std::string last_error = r;
  ClusterState& s = *env.cluster;
  auto owner = [&] { return s.enabled.load(std::memory_order_relaxed) ? s.owner_of(probe) : std::nullopt; };
  for (;;) {
    std::optional<node::NodeId> o = owner();
    if (o == task.dest) return std::nullopt;
    if (!o || *o != s.my_node_id()) return std::string("the slots have been taken over by another node");
    const TakeoverAnswer a = ask_destination(env, task, reason);
    if (a.kind == TakeoverAnswer::Kind::Taken) return std::nullopt;
    if (a.kind == TakeoverAnswer::Kind::GivenBack) return claimed_back(env, task, a.epoch);
    if (a.kind == TakeoverAnswer::Kind::NotTaken) {
      // It has given the attempt up and takes the slots no more: a claim of
      // them from now on is not this hand-over's.
      s.registry.update(task.id, Operation::Migrate, [](Task& t) { t.handing_over = false; });
      return "the destination did not take the slots over: " + r;
    }
    if (a.kind == TakeoverAnswer::Kind::Forgotten) {
      // The hand-over stays marked begun: the copy was whole, and a claim of
      // the slots from now on may be the take-over's, kept by a replica of
      // the destination that heard it before it went down; such a claim
      // takes the slots and their keys go.
      return "the destination restarted and cannot say whether it took the slots over (" + a.text +
             "); they stay with this node unless a claim of its take-over comes";
    }
    last_error = a.text;
    if (owner() == task.dest) return std::nullopt;
    bool failed = false;
    {
      lock_order::Read n(s.nodes_lock);
      const auto it = s.nodes.find(task.dest);
      failed = it == s.nodes.end() || it->second.has(FAIL);
    }
    if (failed) {
      (void)s.bump_epoch();
      // Claimed back with no data coming here: the slots keep the hand-over
      // epoch they had, so a destination that did take them over, and has
      // held their data since, still ranks above this claim.
      if (Outcome e = s.take_over_slots(task.ranges, false))
        log::log_at(log::WARN, "Cluster: Could not save the cluster config: " + *e);
      return "the destination has failed; it did not answer whether it took the slots over (" + last_error +
             "), and they are claimed here again at epoch " + std::to_string(s.current_epoch.load());
    }
    if (paused && !let_go && handoff_pause_ended()) {
      let_go = true;
      log::log_at(log::WARN, "Cluster: Writes held for the handoff of slots " + ranges +
                                 " were let go (CLIENT UNPAUSE) before this node knew whether " + task.dest.str() +
                                 " took the slots over");
    }
    if (ms_since(last_line) >= 5000) {
      last_line = Clock::now();
      log::log_at(log::WARN, "Cluster: The handoff of slots " + ranges + " has waited " + std::to_string(ms_since(a0)) +
                                 " ms (writes " + (!paused ? "to them refused" : let_go ? "let go" : "held") +
                                 "): it is not known whether " +
                                 task.dest.str() + " took them over (" + last_error + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

struct Start {
  uint64_t fence_count = 0;
  uint64_t replicaof_epoch = 0;
  std::optional<uint64_t> config_epoch;
};

// The last phase: the hand-over pause is held and the stream drained. The
// hand-over pause in ms, or the error text.
std::variant<uint64_t, std::string> hand_over(const Env& env, const Task& task, Peer& peer, const Start& start,
                                              Clock::time_point t1, uint64_t w, uint64_t in_flight,
                                              uint64_t last_of_stream, bool replica_at_t1, uint64_t epoch_at_t1,
                                              uint64_t copies, PauseGuard& pause, Counted& counted,
                                              SettledTakeover& settled) {
  ClusterState& s = *env.cluster;
  replication::ReplState& repl = *env.repl;
  const std::string ranges = ranges_text(task.ranges);
  Outcome refused = s.begin_handover(start.fence_count, [&]() -> std::optional<std::string> {
    if (s.my_master_id() || repl.is_replica.load()) return std::string("this node has become a replica");
    for (const uint16_t slot : slots_of(task.ranges))
      if (!s.owns_slot(slot)) return "slot " + std::to_string(slot) + " is no longer this node's";
    const std::optional<uint64_t> now_epoch = s.my_config_epoch();
    if (now_epoch != start.config_epoch)
      return "this node's config epoch went from " + std::to_string(start.config_epoch.value_or(0)) + " to " +
             std::to_string(now_epoch.value_or(0)) + " during the migration";
    return std::nullopt;
  });
  if (refused) return *refused;
  Handover handover(s);

  // The last writes forwarded, too, are on as many of the destination's
  // replicas before it may take the slots: the deletion below takes them
  // off this node and its replicas. Within the pause's time.
  auto left = [&] {
    const uint64_t elapsed = ms_since(t1);
    return elapsed + 100 >= w ? uint64_t{100} : w - elapsed;
  };
  if (copies != 0) {
    const uint64_t ms = left();
    auto got = destination_replicas(peer, copies, ms);
    if (std::string* e = std::get_if<std::string>(&got)) return *e;
    if (std::get<uint64_t>(got) < copies) return too_few_in_step(std::get<uint64_t>(got), copies, ms);
  }
  peer.set_receive_timeout(left());
  // From here the destination may hold every key: a claim of the slots that
  // reaches this node before the answer is the one this TAKEOVER asks for.
  s.registry.update(task.id, Operation::Migrate, [](Task& t) { t.handing_over = true; });
  const std::string_view words[] = {"CLUSTER", "SYNCSLOTS", "TAKEOVER", task.id, task.token};
  const Peer::Answer answer = peer.ask(encode(std::span<const std::string_view>(words, task.token.empty() ? 4 : 5)));
  if (answer.kind == Peer::Answer::Kind::integer) return claimed_back(env, task, static_cast<uint64_t>(answer.value));
  if (answer.kind == Peer::Answer::Kind::error) {
    if (Outcome e = await_takeover(env, task, answer.text)) return *e;
  }

  std::vector<uint16_t> given;
  if (!(replica_at_t1 || repl.is_replica.load() || repl.replicaof_epoch.load() != epoch_at_t1))
    given = s.hand_over_slots(task.ranges, task.dest);
  const uint64_t paused = ms_since(t1);
  pause.release();
  counted.release();
  s.refresh_state();
  // Until the file says whose the slots are, the record of the take-over
  // must stay: a start from the older file asks the destination again.
  if (persist::save_from_state(s)) settled.keep();
  if (log::enabled(log::INFO)) {
    log::write(log::INFO, "Cluster: handover of slots " + ranges + ": writes paused " + std::to_string(paused) +
                              " ms (in-flight writes " + std::to_string(in_flight) + ",          last of the stream " +
                              std::to_string(last_of_stream - std::min(last_of_stream, in_flight)) +
                              ", the destination's takeover " + std::to_string(paused - std::min(paused, last_of_stream)) +
                              ")");
  }
  const std::size_t all = slots_of(task.ranges).size();
  if (given.size() < all && log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: " + std::to_string(all - given.size()) + " of slots " + ranges + " had gone to " +
                              task.dest.str() +
                              " by its claim before its answer: their keys were left to that claim (dropped with the "
                              "slots, or, on a node it left with none, its new master's)");
  // Tests hold the source here, the slots handed over and their keys still
  // here, to act between the take-over's answer and the deletion.
  persistence::failpoints::failpoint("slot-handed-over");
  if (!given.empty()) {
    DeleteRun run = DeleteRun::begin(s, given, std::nullopt);
    const Deleted d = delete_keys(run, repl.replicaof_epoch.load(), env, true);
    log_deletion("the slots handed over", d);
  }
  handover.release();
  return paused;
}

// Copies the live keys of `ranges` in database 0, read from their slots'
// chains, one list per shard that holds any, in shard order. Runs under the
// write cut, which stops every writer: the shards are read by several
// threads at once to keep that stop short.
std::vector<std::vector<Copied>> capture_slots(const Env& env, std::span<const Range> ranges, uint64_t now) {
  const store::Db& db = store::db_of(env.store, 0);
  std::vector<std::vector<uint16_t>> of_shard(db->size());
  for (const uint16_t slot : slots_of(ranges)) of_shard[store::slot_keys::shard_index_of_slot(db, slot)].push_back(slot);
  std::erase_if(of_shard, [](const std::vector<uint16_t>& slots) { return slots.empty(); });
  std::vector<std::vector<Copied>> out(of_shard.size());
  auto copy_shard = [&](std::size_t i) {
    store::slot_keys::walk_many(db, of_shard[i], [&](const store::entry::Entry& e) {
      const uint64_t deadline = e.has_deadline() ? e.deadline() : 0;
      if (deadline != 0 && deadline <= now) return;
      const std::string_view key = e.key();
      out[i].push_back(Copied{e.view_of_key_len(key.size()).deep_clone(), std::string(key), deadline});
    });
  };
  const std::size_t helpers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8) - 1;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < out.size(); i = next.fetch_add(1)) copy_shard(i);
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < helpers && t + 1 < out.size(); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return out;
}

// The reply of a destination of an earlier release, which knows no SCHEMA
// request: our own request's words, not a client's.
constexpr std::string_view SCHEMA_UNKNOWN = "ERR unknown CLUSTER SYNCSLOTS subcommand 'SCHEMA'";

// A destination of an earlier release takes the items as schema commands
// forwarded by a master, which it keeps to itself (the client name says so)
// and cannot compare with its own: one it has already answers as in place,
// one it refuses is logged, and the migration goes on, as those releases
// expect.
void give_as_forwarded(const std::vector<std::vector<std::string>>& items, Peer& peer) {
  (void)peer.send(encode(std::vector<std::string>{"CLIENT", "SETNAME", "velmor-cluster-ddl"}), 1);
  for (const std::vector<std::string>& words : items)
    if (const Outcome refused = peer.send(encode(words), 1, true))
      log::log_at(log::WARN, "Cluster: the destination did not take a search schema command: " + *refused);
}

// Gives the destination this node's whole search schema (index definitions,
// their synonym groups, aliases, dictionaries) before any key arrives, so
// that what arrives is indexed there as here and its searches read words as
// here: one SYNCSLOTS SCHEMA request, each item as its word count and its
// words. The destination makes what it lacks, and refuses the whole when it
// holds some item otherwise; the migration fails then with its reason.
Outcome give_schema(const Env& env, const Task& task, Peer& peer) {
  if (env.schema == nullptr || !env.search) return std::nullopt;
  const std::vector<std::vector<std::string>> items = env.schema(env.store, *env.search);
  if (items.empty()) return std::nullopt;
  std::vector<std::string> counts;
  counts.reserve(items.size());
  std::size_t total = 4;
  for (const std::vector<std::string>& item : items) {
    counts.push_back(std::to_string(item.size()));
    total += 1 + item.size();
  }
  // The destination takes a schema, which it keeps to itself, only from a
  // connection that proved it is its source's.
  if (const Outcome refused = peer.prove(peer_proof::Prover::of(*env.cluster), task.dest))
    return "the destination did not take this node's proof: " + *refused;
  std::vector<std::string_view> words{"CLUSTER", "SYNCSLOTS", "SCHEMA", task.id};
  words.reserve(total);
  for (std::size_t i = 0; i < items.size(); ++i) {
    words.push_back(counts[i]);
    words.insert(words.end(), items[i].begin(), items[i].end());
  }
  const Outcome refused = peer.send(encode(std::span<const std::string_view>(words)), 1);
  if (!refused) return std::nullopt;
  if (*refused == SCHEMA_UNKNOWN) {
    give_as_forwarded(items, peer);
    return std::nullopt;
  }
  return "the destination did not take the search schema: " + *refused;
}

// The source's whole migration: the write pause in ms, or the error text.
std::variant<uint64_t, std::string> migrate_out(const Env& env, const Task& task) {
  ClusterState& s = *env.cluster;
  replication::ReplState& repl = *env.repl;
  Start start;
  start.fence_count = s.fence_count.load(std::memory_order_acquire);
  start.replicaof_epoch = repl.replicaof_epoch.load();
  if (repl.is_replica.load()) return std::string("I am a replica");
  start.config_epoch = s.my_config_epoch();
  auto connected = Peer::connect(env, task.dest);
  if (std::string* e = std::get_if<std::string>(&connected)) return *e;
  Peer peer = std::move(std::get<Peer>(connected));
  // Nothing is copied to a destination that cannot hold the keys on as many
  // nodes, nor while its replicas are not in step.
  uint64_t copies = copies_promised(env);
  if (copies != 0) {
    if (Outcome e = tell_replicas(task, peer, copies)) return *e;
    auto got = destination_replicas(peer, copies, REPLICAS_BEFORE_COPY_MS);
    if (std::string* e = std::get_if<std::string>(&got)) return *e;
    if (std::get<uint64_t>(got) < copies)
      return too_few_in_step(std::get<uint64_t>(got), copies, REPLICAS_BEFORE_COPY_MS);
  }

  if (Outcome e = give_schema(env, task, peer)) return *e;

  // Capture under one cut: the copy and the tap start from one point of the
  // node's write history.
  auto [sender, tap] = replication::channel::make<replication::Chunk>();
  const uint64_t tap_id = NEXT_TAP.fetch_add(1);
  TapGuard tap_guard(env.repl, tap_id);
  std::vector<std::vector<Copied>> copied;
  const Clock::time_point t0 = Clock::now();
  {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    repl.attach_tap(tap_id, std::move(sender));
    repl.stream_db.store(-1);
    tap_guard.attached();
    copied = capture_slots(env, task.ranges, base::clock::real_ms());
  }
  const uint64_t capture = ms_since(t0);
  s.registry.update(task.id, std::nullopt, [&](Task& t) {
    t.write_pause_ms = capture;
    t.capture_pause_ms = capture;
  });

  // Each key is serialised as its batch is filled, so the destination works
  // on one batch while the next is made.
  {
    Forwarder sending(peer, task.id);
    bool copy_held = false;
    for (std::vector<Copied>& part : copied) {
      for (Copied& c : part) {
        const std::string payload = persistence::payload::dump_payload(c.value);
        const std::string deadline = std::to_string(c.deadline);
        const std::string_view words[] = {"RESTORE", c.key, deadline, payload, "REPLACE", "ABSTTL"};
        if (Outcome e = sending.add(std::span<const std::string_view>(words, c.deadline != 0 ? 6 : 5))) return *e;
        // Tests hold the copy here, its first batch applied on the
        // destination and the rest not sent, to act while it is mid-way.
        if (!copy_held && sending.batches_sent() == 1) {
          copy_held = true;
          persistence::failpoints::failpoint("slot-copy-under-way");
        }
        // Time series stay for their rules; everything else goes at once.
        if (c.value.kind() != types::Kind::TimeSeries) c = Copied{};
      }
    }
    std::vector<Copied> series;
    for (std::vector<Copied>& part : copied)
      for (Copied& c : part)
        if (c.value.kind() == types::Kind::TimeSeries) series.push_back(std::move(c));
    copied.clear();
    std::vector<std::vector<std::string>> rules;
    rules_among(series, rules);
    std::vector<std::string_view> words;
    for (const std::vector<std::string>& r : rules) {
      words.assign(r.begin(), r.end());
      if (Outcome e = sending.add(words)) return *e;
    }
    if (Outcome e = sending.finish()) return *e;
  }

  // Catch-up. The destination's replicas are waited for here, writes
  // running, so that the wait inside the pause is for its last writes alone.
  if (task.cancel->load()) return std::string("canceled");
  const uint64_t lag = max_lag_bytes(env);
  bool replicas_in_step = copies == 0;
  std::optional<Clock::time_point> replicas_since;
  uint64_t replicas_got = 0;
  for (;;) {
    if (task.cancel->load()) return std::string("canceled");
    if (s.fence_count.load(std::memory_order_acquire) != start.fence_count) return FAILOVER_TEXT;
    std::vector<std::vector<std::string>> batch;
    auto drained = drain_tap(tap, task.ranges, batch);
    if (std::string* e = std::get_if<std::string>(&drained)) return *e;
    if (Outcome e = forward(peer, task.id, batch)) return *e;
    if (std::get<uint64_t>(drained) > lag) continue;
    if (replicas_in_step) break;
    if (!replicas_since) replicas_since = Clock::now();
    const uint64_t waited = ms_since(*replicas_since);
    if (waited >= REPLICAS_BEFORE_PAUSE_MS) return too_few_in_step(replicas_got, copies, waited);
    auto got = destination_replicas(peer, copies, std::min(REPLICAS_ROUND_MS, REPLICAS_BEFORE_PAUSE_MS - waited));
    if (std::string* e = std::get_if<std::string>(&got)) return *e;
    // One more round forwards what came meanwhile, without waiting again.
    replicas_got = std::get<uint64_t>(got);
    replicas_in_step = replicas_got >= copies;
  }

  // Hand-over.
  // Tests hold the migration here, the copy and the catch-up done and no
  // write paused, to look at the destination while its import is under way
  // for as long as they need.
  persistence::failpoints::failpoint("slot-handoff-starting");
  if (const std::optional<uint64_t> d = test_failpoint(TEST_HANDOFF_DELAY)) {
    log::log_at(log::WARN, "Cluster: (test) the handoff of slots " + ranges_text(task.ranges) + " waits " +
                               duration_text(*d));
    test_sleep(*d);
  }
  if (s.fence_count.load(std::memory_order_acquire) != start.fence_count) return FAILOVER_TEXT;
  // Asked for, the take-over may happen whatever becomes of this node, and
  // its claim reaches nobody but the destination's replicas before the
  // answer: a crash must not forget that it was asked for. Recorded before
  // the pause, so that its sync holds up no write; a start from a record of
  // a request that never went out asks the destination, which gives the
  // attempt up.
  if (Outcome e = s.takeovers.open(OpenTakeover{task.id, task.dest, task.ranges, std::nullopt}))
    return "could not record the take-over before asking for it: " + *e;
  SettledTakeover settled(s, task.id);
  if (Outcome e = replicas_heard_of_takeover(env)) return *e;
  const uint64_t w = pause_timeout_ms(env);
  const Clock::time_point t1 = Clock::now();
  const bool replica_at_t1 = repl.is_replica.load();
  const uint64_t epoch_at_t1 = repl.replicaof_epoch.load();
  PauseGuard pause(env.cluster);
  Counted counted(env, task.id, capture, t1);
  tap_guard.detach();
  const uint64_t in_flight = ms_since(t1);
  for (;;) {
    std::vector<std::vector<std::string>> batch;
    auto drained = drain_tap(tap, task.ranges, batch);
    if (std::string* e = std::get_if<std::string>(&drained)) return *e;
    if (Outcome e = forward(peer, task.id, batch)) return *e;
    if (std::get<uint64_t>(drained) == 0) break;
  }
  const uint64_t last_of_stream = ms_since(t1);
  if (task.cancel->load()) return std::string("canceled");
  if (handoff_pause_ended()) return std::string("writes were let go (CLIENT UNPAUSE) before the slots were handed over");
  // A WAIT asked meanwhile counts too.
  if (const uint64_t now_promised = copies_promised(env); now_promised > copies) {
    copies = now_promised;
    if (Outcome e = tell_replicas(task, peer, copies)) return *e;
  }
  auto handed = hand_over(env, task, peer, start, t1, w, in_flight, last_of_stream, replica_at_t1, epoch_at_t1, copies,
                          pause, counted, settled);
  if (std::string* e = std::get_if<std::string>(&handed)) return *e;
  return capture + std::get<uint64_t>(handed);
}

void migration_thread(Env env, std::string id) {
  base::thread_names::set_current("velmor-slot-migrate");
  std::optional<Task> task = env.cluster->registry.get(id);
  if (!task) return;
  auto result = migrate_out(env, *task);
  const std::string ranges = ranges_text(task->ranges);
  if (const uint64_t* paused = std::get_if<uint64_t>(&result)) {
    env.cluster->registry.update(id, std::nullopt, [&](Task& t) { t.write_pause_ms = *paused; });
    env.cluster->registry.finish(id, TaskState::Completed, std::nullopt);
    log::log_at(log::INFO, "Cluster: Slots " + ranges + " migrated to " + task->dest.str() + " (writes paused " +
                               std::to_string(*paused) + " ms)");
    return;
  }
  const std::string& error = std::get<std::string>(result);
  const bool canceled = task->cancel->load();
  (void)ask_destination(env, *task, error);
  log::log_at(log::WARN, "Cluster: Migration of slots " + ranges + " did not complete: " + error);
  env.cluster->registry.finish(id, canceled ? TaskState::Canceled : TaskState::Failed, error);
}

// A take-over asked for before this node restarted, or by the master it took
// over from: asked about as a source that got no answer asks, writes to its
// slots refused meanwhile.
void resume_thread(Env env, std::string id) {
  base::thread_names::set_current("velmor-slot-migrate");
  ClusterState& s = *env.cluster;
  SettledTakeover settled(s, id);
  std::optional<Task> task = s.registry.get(id);
  if (!task) return;
  const std::string ranges = ranges_text(task->ranges);
  // Tests hold the source here, back on its files and not knowing the
  // outcome yet, to see what it answers meanwhile.
  persistence::failpoints::failpoint("slot-takeover-resuming");
  const bool inherited = task->source != s.my_node_id();
  const std::string asked = inherited ? ", which " + task->source.str() + " had asked before this node took over from it"
                                      : ", which this node had asked before it restarted";
  const Outcome refused = await_takeover(
      env, *task,
      inherited ? "the master that asked for the take-over was replaced" : "this node restarted after it asked for the take-over",
      false);
  if (refused) {
    log::log_at(log::WARN, "Cluster: Slots " + ranges + " were not taken over by " + task->dest.str() + asked + ": " +
                               *refused);
    s.registry.finish(id, TaskState::Failed, *refused);
    return;
  }
  // Taken over. The destination's claim gives the slots to it here, as the
  // bus weighs claims (a master left with no slot then follows its shard's
  // new master): it comes with the answer, and the writes to them stay
  // refused till then. Only a claim long in coming leaves the answer alone
  // to hand them over, as a source that was answered does.
  const std::vector<uint16_t> listed = slots_of(task->ranges);
  const auto still_mine = [&] {
    return std::any_of(listed.begin(), listed.end(), [&](uint16_t slot) { return s.owns_slot(slot); });
  };
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(2 * s.node_timeout_ms);
  while (still_mine() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<uint16_t> given = s.hand_over_slots(task->ranges, task->dest);
  s.refresh_state();
  if (persist::save_from_state(s)) settled.keep();
  log::log_at(log::INFO, "Cluster: Slots " + ranges + " migrated to " + task->dest.str() + " (taken over" +
                             (inherited ? " as " + task->source.str() + " had asked before this node took over from it)"
                                        : " as this node had asked before it restarted)"));
  if (!given.empty()) {
    DeleteRun run = DeleteRun::begin(s, given, std::nullopt);
    const Deleted d = delete_keys(run, env.repl->replicaof_epoch.load(), env, true);
    log_deletion("the slots handed over", d);
  }
  s.registry.finish(id, TaskState::Completed, std::nullopt);
}

}  // namespace

void resume_takeovers(Env env, std::vector<OpenTakeover> open) {
  ClusterState& s = *env.cluster;
  for (OpenTakeover& t : open) {
    Task task;
    task.id = t.id;
    task.ranges = t.ranges;
    task.source = t.asker.value_or(s.my_node_id());
    task.dest = t.dest;
    task.operation = Operation::Migrate;
    task.create_time = task.start_time = base::clock::real_ms();
    // The destination may hold every key: its claim of these slots is this
    // take-over's.
    task.handing_over = true;
    if (t.asker)
      log::log_at(log::WARN, "Cluster: " + t.asker->str() + ", which this node took over from, had asked " + t.dest.str() +
                                 " to take slots " + ranges_text(t.ranges) +
                                 " over: this node takes no write to them until it knows whether it did");
    else
      log::log_at(log::WARN, "Cluster: This node had asked " + t.dest.str() + " to take slots " + ranges_text(t.ranges) +
                                 " over before it restarted: it takes no write to them until it knows whether it did");
    if (Outcome e = s.registry.add(task)) {
      log::log_at(log::WARN, "Cluster: Could not take up the take-over of slots " + ranges_text(t.ranges) + ": " + *e);
      continue;
    }
    try {
      std::thread(resume_thread, env, t.id).detach();
    } catch (const std::system_error& e) {
      s.registry.finish(t.id, TaskState::Failed, std::string(e.what()));
      log::log_at(log::WARN, "Cluster: Could not start the thread that asks " + t.dest.str() + " about slots " +
                                 ranges_text(t.ranges) + ": " + e.what());
    }
  }
}

void inherit_takeovers(ClusterState& state, const node::NodeId& master) {
  std::vector<OpenTakeover> asked = state.take_asked_by(master);
  if (asked.empty()) return;
  const Env* installed = installed_handles();
  if (installed == nullptr) return;
  // Held at once, before this node serves a write as the slots' master; the
  // file is written off the caller's thread (a worker's or the bus's).
  for (OpenTakeover& t : asked) {
    if (!t.asker) t.asker = master;
    state.takeovers.hold(t);
  }
  const auto recorded = [](Env env, std::vector<OpenTakeover> inherited) {
    base::thread_names::set_current("velmor-slot-migrate");
    if (Outcome e = env.cluster->takeovers.rewrite())
      log::log_at(log::WARN, "Cluster: Could not write the record of the take-overs this node inherited (" + *e +
                                 "): a restart of this node before their outcome is known forgets them");
    resume_takeovers(env, std::move(inherited));
  };
  try {
    std::thread(recorded, *installed, asked).detach();
  } catch (const std::system_error& e) {
    for (const OpenTakeover& t : asked) state.takeovers.settle(t.id);
    log::log_at(log::WARN, std::string("Cluster: Could not start the thread that asks about the take-overs this node "
                                       "inherited: ") + e.what());
  }
}

Env Env::from_ctx(const command_context::CommandContext& ctx) {
  const command_context::Services& s = ctx.services;
  Env env{s.store, s.search, s.repl, s.propagation, s.cluster, s.options};
  if (const Env* installed = installed_handles()) {
    env.unindex = installed->unindex;
    env.schema = installed->schema;
  }
  return env;
}

uint64_t copies_promised(const ClusterState& cluster, const replication::ReplState& repl) {
  // The replicas that hold this node's keys: those it feeds online, or that
  // the cluster lists as its own and not failed (one that restarts still
  // holds them).
  uint64_t online = 0;
  for (const auto& [id, progress] : repl.replica_table())
    if (progress->online()) ++online;
  const uint64_t holding = std::max<uint64_t>(online, cluster.live_replicas_of_me());
  const std::optional<uint64_t> promised = repl.promised_replicas();
  return promised ? std::min(*promised, holding) : holding;
}

TakeoverAnswer ask_destination(const Env& env, const Task& task, std::string_view reason) {
  auto ask = [&](bool with_from) -> Peer::Answer {
    std::vector<std::string> words{"CLUSTER", "SYNCSLOTS", "FAIL", task.id, std::string(reason)};
    for (const Range& r : task.ranges) {
      words.push_back(std::to_string(r.first));
      words.push_back(std::to_string(r.second));
    }
    if (with_from) {
      words.emplace_back("FROM");
      // The source the destination knows: this node, or the master it took
      // over from, which had asked.
      words.emplace_back(task.source.view());
    }
    auto connected = Peer::connect(env, task.dest);
    if (std::string* e = std::get_if<std::string>(&connected)) return Peer::Answer{Peer::Answer::Kind::error, 0, *e};
    Peer& peer = std::get<Peer>(connected);
    peer.set_receive_timeout(5000);
    return peer.ask(encode(words));
  };
  Peer::Answer out = ask(true);
  if (out.kind == Peer::Answer::Kind::error && out.text.find("Invalid or out of range slot") != std::string::npos)
    out = ask(false);
  if (out.kind == Peer::Answer::Kind::status) return {TakeoverAnswer::Kind::NotTaken, {}};
  // The epoch it claimed the slots at, before it gave them back.
  if (out.kind == Peer::Answer::Kind::integer)
    return {TakeoverAnswer::Kind::GivenBack, {}, static_cast<uint64_t>(out.value)};
  if (out.text.find("the slots have been taken over") != std::string::npos) return {TakeoverAnswer::Kind::Taken, {}};
  if (out.text.find(IMPORT_FORGOTTEN) != std::string::npos) return {TakeoverAnswer::Kind::Forgotten, out.text};
  return {TakeoverAnswer::Kind::Unknown, out.text};
}

Outcome start_source(Env env, std::string task_id, const node::NodeId& dest, std::vector<Range> ranges,
                     std::string token) {
  ClusterState& s = *env.cluster;
  const node::NodeId me = s.my_node_id();
  if (dest == me) return std::string("cannot migrate slots to myself");
  if (s.my_master_id() || env.repl->is_replica.load()) return std::string("I am a replica");
  // Its slots are empty here and their keys are on a replica that is about
  // to take them over: handed over now, they would go empty to a node that
  // then holds them above that replica.
  if (s.lost_dataset.load(std::memory_order_acquire))
    return std::string(
        "this node came back without its dataset and holds none of its slots' keys: it hands none over until a "
        "replica that holds them takes over, or its replicas answer that they hold nothing either");
  if (s.writes_held())
    return std::string(
        "a failover of this node is under way: it does not know yet whether a replica of it has taken its slots over");
  for (const uint16_t slot : slots_of(ranges))
    if (!s.owns_slot(slot)) return "I am not the owner of slot " + std::to_string(slot);
  {
    lock_order::Read n(s.nodes_lock);
    const auto it = s.nodes.find(dest);
    if (it == s.nodes.end() || it->second.ip.empty() || it->second.client_port == 0)
      return std::string("unknown destination node");
  }
  Task task;
  task.id = task_id;
  task.ranges = std::move(ranges);
  task.source = me;
  task.dest = dest;
  task.token = std::move(token);
  task.operation = Operation::Migrate;
  task.create_time = task.start_time = base::clock::real_ms();
  if (Outcome e = s.registry.add(task)) return e;
  try {
    std::thread(migration_thread, env, task_id).detach();
  } catch (const std::system_error& e) {
    s.registry.finish(task_id, TaskState::Failed, std::string(e.what()));
    return "could not start the migration thread: " + std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace velmor::cluster::migration
