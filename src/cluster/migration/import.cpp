// The destination side of a slot migration: the import thread, which asks
// the source to start and watches the attempt, and the take-over that
// SYNCSLOTS TAKEOVER runs.
#include <algorithm>
#include <chrono>
#include <thread>

#include <openssl/crypto.h>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/thread_names.h"
#include "clients/registry.h"
#include "cluster/migration/flow.h"
#include "cluster/persist.h"
#include "cluster/state.h"
#include "keyspace/expiry.h"
#include "replication/state.h"

namespace velmor::cluster::migration {

namespace {

namespace log = base::loglevel;
using Clock = std::chrono::steady_clock;

constexpr auto WATCH_EVERY = std::chrono::milliseconds(20);
// A replica that streams acknowledges at least once a second: one silent
// for longer (whole seconds) is stopped, or cut off.
constexpr uint64_t REPLICA_ANSWERS_WITHIN_S = 2;
constexpr uint64_t SILENT_MS = 30'000;
// Attempts in a row that a forwarded write could not be applied to: a copy
// that fails this way again and again is not started over for ever.
constexpr uint64_t NOT_APPLIED_ATTEMPTS = 3;

// For the import's life, the keys of its slots end here only by the
// deletions the source forwards.
class SparedSlots {
 public:
  explicit SparedSlots(std::vector<uint16_t> slots) : slots_(std::move(slots)) {
    keyspace::expiry::spare_slots(slots_);
  }
  ~SparedSlots() { keyspace::expiry::unspare_slots(slots_); }
  SparedSlots(const SparedSlots&) = delete;
  SparedSlots& operator=(const SparedSlots&) = delete;

 private:
  std::vector<uint16_t> slots_;
};

// Both tokens' bytes compared whatever they hold, so the time taken does
// not tell how much of a guess was right.
bool same_token(std::string_view expected, std::string_view given) {
  return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

void sleep_ms(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool is_replica(const Env& env) { return env.repl->is_replica.load() || env.cluster->my_master_id().has_value(); }

void end_task(const Env& env, const std::string& id, TaskState state, std::optional<std::string> error) {
  env.cluster->registry.finish(id, state, std::move(error));
  save_imports(*env.cluster);
}

enum class GivenUp : uint8_t { yes, taking_over, gone };

// Ends the current attempt for any TAKEOVER of it still to come, unless one
// is under way: that one decides, for its slots may be this node's any
// moment, with the keys that arrived for them. Under the registry's lock, as
// the take-over's own check is, so one of the two comes first.
GivenUp give_up(ClusterState& s, const std::string& id) {
  GivenUp out = GivenUp::gone;
  (void)s.registry.update(id, Operation::Import, [&](Task& t) {
    if (!t.in_progress()) return;
    if (t.taking_over) {
      out = GivenUp::taking_over;
      return;
    }
    t.abandoned->store(true);
    out = GivenUp::yes;
  });
  return out;
}

// give_up, waiting out a take-over under way; false when the task is no
// longer in progress (the take-over completed it).
bool give_up_when_free(ClusterState& s, const std::string& id) {
  for (;;) {
    switch (give_up(s, id)) {
      case GivenUp::yes: return true;
      case GivenUp::gone: return false;
      case GivenUp::taking_over: std::this_thread::sleep_for(WATCH_EVERY); break;
    }
  }
}

// One attempt: none when the thread must end, else the failure text.
std::optional<std::string> attempt(const Env& env, const std::string& id, bool& end) {
  ClusterState& s = *env.cluster;
  end = false;
  std::optional<Task> task = s.registry.get(id);
  if (!task || !task->in_progress()) {
    end = true;
    return std::nullopt;
  }
  if (task->cancel->load()) {
    delete_unowned(env, *task);
    end_task(env, id, TaskState::Canceled, std::nullopt);
    end = true;
    return std::nullopt;
  }
  if (is_replica(env)) {
    end_task(env, id, TaskState::Failed, std::string("this node has become a replica"));
    end = true;
    return std::nullopt;
  }
  auto owner = single_owner(s, task->ranges);
  if (std::string* e = std::get_if<std::string>(&owner)) {
    end_task(env, id, TaskState::Failed, *e);
    end = true;
    return std::nullopt;
  }
  const node::NodeId source = std::get<node::NodeId>(owner);
  // The attempt's number and token change together, before it may be taken
  // over again: a TAKEOVER of an earlier attempt matches neither.
  const std::string token = node::generate_node_id().str();
  s.registry.update(id, std::nullopt, [&](Task& t) {
    t.attempt->store(clients::NEXT_CLIENT_ID.fetch_add(1));
    t.token = token;
    t.source = source;
    t.start_time = base::clock::real_ms();
    t.taking_over = false;
    t.apply_failure.clear();
    t.replicas_short.clear();
  });
  task->abandoned->store(false);
  task->last_heard->store(base::clock::real_ms());
  task->source = source;
  if (Outcome e = source_still_owns(s, *task)) return "the source was not asked to start: " + *e;
  const std::vector<uint16_t> slots = slots_of(task->ranges);
  (void)delete_before_coming(env, slots, "an atomic import", std::string_view(id));
  s.deletions->raise_claims(slots);

  {
    std::vector<std::string> words{"CLUSTER", "SYNCSLOTS", "START", id, s.myself()};
    for (const Range& r : task->ranges) {
      words.push_back(std::to_string(r.first));
      words.push_back(std::to_string(r.second));
    }
    words.emplace_back("TOKEN");
    words.push_back(token);
    auto connected = Peer::connect(env, source);
    if (std::string* e = std::get_if<std::string>(&connected)) return "the source refused to start: " + *e;
    if (Outcome e = std::get<Peer>(connected).send(encode(words), 1)) return "the source refused to start: " + *e;
  }

  bool cancel_deferred = false;
  for (;;) {
    std::this_thread::sleep_for(WATCH_EVERY);
    std::optional<Task> now = s.registry.get(id);
    if (!now || !now->in_progress()) {
      end = true;
      return std::nullopt;
    }
    if (now->cancel->load()) {
      // A take-over under way is not undone under it: it completes the
      // import, or fails and leaves the cancel to the next look.
      const GivenUp given = give_up(s, id);
      if (given == GivenUp::taking_over) {
        if (!cancel_deferred) {
          cancel_deferred = true;
          log::log_at(log::INFO, "Cluster: Cancel of the import of slots " + ranges_text(now->ranges) +
                                     " waits for the take-over under way, which decides");
        }
        continue;
      }
      if (given == GivenUp::gone) {
        end = true;
        return std::nullopt;
      }
      auto connected = Peer::connect(env, source);
      if (Peer* p = std::get_if<Peer>(&connected)) {
        const std::string_view words[] = {"CLUSTER", "SYNCSLOTS", "CANCEL", id};
        (void)p->send(encode(words), 1);
      }
      delete_unowned(env, *now);
      end_task(env, id, TaskState::Canceled, std::nullopt);
      end = true;
      return std::nullopt;
    }
    if (now->abandoned->load()) return now->last_error;
    // A take-over under way waits for this node's replicas, not the source.
    const uint64_t heard = now->last_heard->load();
    const uint64_t t = base::clock::real_ms();
    if (!now->taking_over && t > heard && t - heard > SILENT_MS) return std::string("the source went silent");
  }
}

void import_thread(Env env, std::string id) {
  base::thread_names::set_current("velmor-slot-import");
  std::optional<SparedSlots> spared;
  if (std::optional<Task> task = env.cluster->registry.get(id)) spared.emplace(slots_of(task->ranges));
  uint64_t not_applied = 0;
  for (;;) {
    bool end = false;
    std::optional<std::string> failed = attempt(env, id, end);
    if (end) return;
    // What arrived goes only once no TAKEOVER of the attempt can be taken.
    if (!give_up_when_free(*env.cluster, id)) return;
    std::optional<Task> task = env.cluster->registry.get(id);
    if (!task) return;
    delete_unowned(env, *task);
    // Another attempt would find this node with as few replicas: the
    // operator gives it more, or imports the slots elsewhere.
    if (!task->replicas_short.empty()) {
      log::log_at(log::WARN, "Cluster: Import of slots " + ranges_text(task->ranges) + " given up: " +
                                 task->replicas_short);
      env.cluster->registry.update(id, std::nullopt, [&](Task& t) { ++t.retries; });
      end_task(env, id, TaskState::Failed, task->replicas_short);
      return;
    }
    // The source reports the failed write only by its error text; this
    // node's record of it says which write it was.
    if (!task->apply_failure.empty()) failed = task->apply_failure;
    not_applied = task->apply_failure.empty() ? 0 : not_applied + 1;
    if (not_applied >= NOT_APPLIED_ATTEMPTS) {
      // The reason is in the log before the import shows failed, so that
      // whoever sees it failed finds why.
      log::log_at(log::WARN, "Cluster: Import of slots " + ranges_text(task->ranges) + " given up after " +
                                 std::to_string(not_applied) + " attempts in a row that " + *failed);
      env.cluster->registry.update(id, std::nullopt, [&](Task& t) { ++t.retries; });
      end_task(env, id, TaskState::Failed, *failed);
      return;
    }
    env.cluster->registry.update(id, std::nullopt, [&](Task& t) {
      t.last_error = failed.value_or("");
      ++t.retries;
    });
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until && !task->cancel->load()) sleep_ms(50);
  }
}

}  // namespace

Outcome start_import(Env env, std::string id) {
  try {
    std::thread(import_thread, std::move(env), std::move(id)).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

Outcome source_still_owns(const ClusterState& state, const Task& task) {
  if (state.my_master_id()) return std::string("this node has become a replica");
  {
    lock_order::Read n(state.nodes_lock);
    const auto it = state.nodes.find(task.source);
    if (it == state.nodes.end() || !it->second.has(MASTER) || it->second.has(FAIL))
      return "the source " + task.source.str() + " is no longer a master here";
  }
  const bool enabled = state.enabled.load(std::memory_order_relaxed);
  for (const uint16_t slot : slots_of(task.ranges)) {
    const std::optional<node::NodeId> owner = enabled ? state.owner_of(slot) : std::nullopt;
    if (owner != task.source)
      return "slot " + std::to_string(slot) + " is no longer the source's here: a replica of it may have taken it over";
  }
  const int64_t timeout_us = static_cast<int64_t>(state.node_timeout_ms) * 1000;
  const int64_t window_us = std::max({2 * timeout_us, timeout_us + 10'000'000, int64_t{12'000'000}});
  std::optional<int64_t> voted;
  {
    lock_order::Hold v(state.votes_mu);
    if (const auto it = state.votes_cast.find(task.source); it != state.votes_cast.end()) voted = it->second;
  }
  if (voted) {
    const int64_t age = std::max<int64_t>(base::clock::mono_us() - *voted, 0);
    if (age < window_us)
      return "this node voted for a replica of the source " + task.source.str() + " to take its slots over " +
             std::to_string(age / 1000) + " ms ago";
  }
  return std::nullopt;
}

Outcome replicas_refusal(ClusterState& state, const replication::ReplState& repl, std::string_view id,
                         uint64_t client_id, std::string_view token, uint64_t needed) {
  const std::size_t mine = state.live_replicas_of_me();
  const std::size_t answering = repl.good_replica_count(REPLICA_ANSWERS_WITHIN_S);
  const std::string me = state.my_node_id().str();
  Outcome refusal;
  const bool found = state.registry.update(id, Operation::Import, [&](Task& t) {
    if (!t.in_progress() || t.cancel->load() || t.abandoned->load() || client_id <= t.attempt->load()) {
      refusal = "no such import in progress";
    } else if (t.token.empty() || !same_token(t.token, token)) {
      refusal = std::string(REPLICAS_NOT_FROM_THE_SOURCE);
    } else {
      t.last_heard->store(base::clock::real_ms());
      if (mine >= needed) {
        if (answering < needed)
          refusal = std::to_string(answering) + " of the " + std::to_string(needed) +
                    " replica(s) of this node that must hold the keys of slots " + ranges_text(t.ranges) +
                    " answered its stream in the last " + std::to_string(REPLICA_ANSWERS_WITHIN_S + 1) +
                    " s: nothing is copied until they do";
        return;
      }
      // What to do comes with the reason: adding a master and resharding
      // onto it is a common day's work, and a source that restarted or was
      // asked a WAIT counts its replicas.
      t.replicas_short = "the keys of slots " + ranges_text(t.ranges) + " are on " + std::to_string(needed) +
                         " replica(s) of " + t.source.str() +
                         " that writes to them may have been acknowledged by, and this node has " +
                         std::to_string(mine) +
                         ": it takes the slots over only with as many replicas to hold their keys. Give this node " +
                         std::to_string(needed - mine) + " more replica(s) first (CLUSTER REPLICATE " + me +
                         " on a node that holds no slot), then import the slots again";
      refusal = t.replicas_short;
    }
  });
  if (!found) return std::string("no such import in progress");
  return refusal;
}

Outcome claim_for_import(ClusterState& state, std::string_view id, uint64_t client_id, std::string_view token) {
  std::optional<Task> copy;
  Outcome refusal;
  bool not_the_source = false;
  const bool found = state.registry.update(id, Operation::Import, [&](Task& t) {
    if (!t.in_progress() || t.cancel->load()) {
      refusal = "no such import in progress";
    } else if (t.abandoned->load()) {
      refusal = "the source has given this attempt up";
    } else if (client_id <= t.attempt->load()) {
      refusal = "this takeover belongs to an earlier attempt";
    } else if (t.token.empty() || !same_token(t.token, token)) {
      // The attempt's source alone has the token, and sends it only once its
      // writes are paused and its stream drained.
      refusal = std::string(TAKEOVER_NOT_FROM_THE_SOURCE);
      not_the_source = true;
      copy = t;
    } else if (t.taking_over) {
      // A claim of this attempt waits for its replicas already.
      refusal = "the slots are being taken over";
    } else {
      t.taking_over = true;
      t.last_heard->store(base::clock::real_ms());
      copy = t;
    }
  });
  if (!found) return std::string("no such import in progress");
  if (not_the_source)
    log::log_at(log::WARN, "Cluster: Refused a TAKEOVER of slots " + ranges_text(copy->ranges) + " from client " +
                               std::to_string(client_id) +
                               ": it did not carry the token of the current attempt's source; the import goes on");
  if (refusal) return refusal;
  const std::string ranges = ranges_text(copy->ranges);
  Outcome e = source_still_owns(state, *copy);
  if (!e && state.epochs_exhausted()) e = std::string(EPOCHS_EXHAUSTED);
  if (e) {
    copy->abandoned->store(true);
    state.registry.update(id, Operation::Import, [&](Task& t) {
      t.taking_over = false;
      t.last_error = *e;
    });
    log::log_at(log::WARN, "Cluster: Not taking slots " + ranges + " over from " + copy->source.str() + ": " + *e);
    return e;
  }
  const int64_t t0 = base::clock::mono_us();
  Outcome saved;
  {
    const bool was = persist::DEFER_SYNC;
    persist::DEFER_SYNC = true;
    saved = state.take_over_slots(copy->ranges);
    persist::DEFER_SYNC = was;
  }
  if (saved) {
    state.registry.update(id, Operation::Import, [&](Task& t) { t.taking_over = false; });
    log::log_at(log::WARN, "Cluster: Could not save the cluster config while taking over slots " + ranges + " (" +
                               *saved + "); leaving them with " + copy->source.str());
    return "could not save the cluster config: " + *saved;
  }
  const uint64_t epoch = state.my_config_epoch().value_or(0);
  state.registry.update(id, Operation::Import, [&](Task& t) {
    t.claimed_at = epoch;
    t.claim_began_us = t0;
  });
  return std::nullopt;
}

TakeOverEnd settle_take_over(ClusterState& state, std::string_view id, bool heard, std::string_view why) {
  // Whoever takes the claim off the record settles it; SYNCSLOTS FAIL finds
  // the import taking over until the outcome is on record.
  std::optional<Task> copy;
  (void)state.registry.update(id, Operation::Import, [&](Task& t) {
    if (!t.in_progress() || t.claimed_at == 0) return;
    copy = t;
    t.claimed_at = 0;
  });
  if (!copy) return {};
  const std::string ranges = ranges_text(copy->ranges);
  if (heard) {
    // The slots are this node's now: the line goes out before the import
    // shows completed, so that whoever sees it completed finds the line.
    const int64_t ms = std::max<int64_t>(base::clock::mono_us() - copy->claim_began_us, 0) / 1000;
    log::log_at(log::INFO, "Cluster: Slots " + ranges + " imported from " + copy->source.str() + " (taken over in " +
                               std::to_string(ms) + " ms)");
    state.registry.finish(id, TaskState::Completed, std::nullopt);
    save_imports(state);
    return {TakeOverEnd::Kind::completed, 0};
  }
  Outcome saved;
  {
    const bool was = persist::DEFER_SYNC;
    persist::DEFER_SYNC = true;
    saved = state.give_back_slots(copy->ranges, copy->source);
    persist::DEFER_SYNC = was;
  }
  if (saved)
    log::log_at(log::WARN, "Cluster: Could not save the cluster config after giving slots " + ranges + " back: " +
                               *saved);
  // Given up under the registry's lock, as the import thread's own check
  // is: the attempt ends, and what arrived goes once no take-over is under
  // way.
  state.registry.update(id, Operation::Import, [&](Task& t) {
    t.given_back_at = std::max(t.given_back_at, copy->claimed_at);
    t.last_error = std::string(why);
    t.abandoned->store(true);
    t.taking_over = false;
  });
  log::log_at(log::WARN, "Cluster: Gave slots " + ranges + " back to " + copy->source.str() + ", claimed at epoch " +
                             std::to_string(copy->claimed_at) + ": " + std::string(why));
  return {TakeOverEnd::Kind::given_back, copy->claimed_at};
}

Outcome take_over_now(ClusterState& state, std::string_view id, uint64_t client_id, std::string_view token) {
  if (Outcome refused = claim_for_import(state, id, client_id, token)) return refused;
  (void)settle_take_over(state, id, true, {});
  return std::nullopt;
}

}  // namespace velmor::cluster::migration
