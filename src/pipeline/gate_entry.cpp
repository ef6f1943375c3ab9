// Gate entry, pause hold, memory refusal and key locks: the stretch of
// run_command between the check sequence and the dispatch.
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pipeline/command.h"
#include "stats/hotkeys.h"
#include "cluster/routing.h"
#include "replication/state.h"
#include "base/loglevel.h"
#include "sync/command_gate.h"
#include "pipeline/classify.h"
#include "pipeline/key_locks.h"
#include "base/names.h"
#include "pipeline/steps.h"
#include "config/config.h"
#include "base/text.h"
#include "keyspace/companions.h"
#include "keyspace/eviction.h"
#include "keyspace/expiry.h"
#include "persistence/failpoints/failpoints.h"
#include "sync/key_moves.h"
#include "command_table/key_specs.h"
#include "resp/write.h"
#include "sync/tag_locks.h"
#include "sync/write_gate.h"
#include "store/store.h"
#include "sync/write_order.h"
#include "types/shared_object.h"
#include "types/value.h"

namespace velmor::pipeline::steps {

namespace {

constexpr std::string_view OOM_REPLY = "OOM command not allowed when used memory > 'maxmemory'.";

// Refused key takes in a row (each followed by a park of at most 500 µs,
// some 10 s in all) before a worker waits for the keys in place: only a key
// that other writers keep busy without a gap could refuse that often.
constexpr uint32_t STRIPE_TRIES = 20000;

// numkeys of an EVAL-style command: an unsigned decimal, optional "+".
std::optional<uint64_t> numkeys(std::string_view word) noexcept { return base::read_unsigned(word, UINT64_MAX); }

// The hash tag under whose lock a script may run beside others, when the
// script has one and may use it. Reads and clears NEXT_SCRIPT_ALLOWED.
std::optional<std::string_view> script_tag(const Command& c, Argv argv) {
  const bool allowed = std::exchange(sync::tag_locks::NEXT_SCRIPT_ALLOWED, false);
  if (!c.marked(command_table::mark::EVAL) || argv.size() < 3) return std::nullopt;
  const std::optional<uint64_t> n = numkeys(argv[2]);
  if (!n || *n < 1 || argv.size() - 3 < *n) return std::nullopt;
  const std::optional<std::string_view> tag = sync::tag_locks::tag_of(argv[3]);
  if (!tag || !sync::tag_locks::ENABLED.load(std::memory_order_relaxed) || !allowed) return std::nullopt;
  if (!sync::tag_locks::script_tag(argv.subspan(3, *n), *tag)) return std::nullopt;
  return tag;
}

// A SET that only writes under a condition must see an expired key as absent
// in the log too; a plain SET overwrites it anyway.
bool set_takes_part_in_lazy_expiry(Argv argv) noexcept {
  if (argv.size() < 4) return false;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (is_word(a, "NX") || is_word(a, "XX")) return true;
    if (a.size() >= 4 && ascii_upper(a[0]) == 'I' && ascii_upper(a[1]) == 'F') return true;
  }
  return false;
}

template <class F>
void for_each_key(const CommandContext& ctx, const Command& c, F&& f) {
  for (std::size_t p : c.keys()) f(ctx.argv[p]);
}

// Eviction hands each victim's DEL to the running command's road: its log
// record and the replication stream, under the command's database.
void propagate_in_context(void* p, uint32_t db, std::string_view key) {
  auto& ctx = *static_cast<command_context::CommandContext*>(p);
  const replication::ReplState* repl = ctx.services.repl.get();
  const bool taps = repl && repl->stream_taps.load(std::memory_order_relaxed) > 0;
  const bool replicas = repl && !ctx.replicated && !repl->is_replica.load(std::memory_order_relaxed) &&
                        (repl->replicas.load(std::memory_order_relaxed) > 0 || repl->backlog_active.load(std::memory_order_relaxed));
  if (repl && repl->resync_point_held.load(std::memory_order_relaxed)) ctx.services.repl->set_resync_point(std::nullopt);
  if (!(replication::logs_now(ctx) || taps || replicas)) return;
  const uint64_t saved = ctx.db;
  ctx.db = db;
  const std::string_view words[2] = {"DEL", key};
  replication::replicate_one_write(ctx, std::span<const std::string_view>(words, 2));
  ctx.db = saved;
}

// Encodes for their snapshots the frozen values the command may change in
// place: those of the keys it reads and writes (key spec RW; every key of a
// write the specs do not cover), and hashes with field deadlines, whose due
// fields even a read deletes. Keys it only reads, removes or overwrites keep
// their value object as it is, so their snapshot encodes it itself.
void settle_frozen_keys(const CommandContext& ctx, const Carry& c) {
  const auto specs = command_table::key_specs::keys_of(ctx.argv);
  const auto* found = std::get_if<std::vector<command_table::key_specs::Key>>(&specs);
  auto changed_in_place = [&](std::size_t position) {
    if (!c.is_write) return false;
    if (found == nullptr) return true;
    for (const command_table::key_specs::Key& k : *found)
      if (k.position == position) return k.flags.starts_with("RW");
    return true;
  };
  for (std::size_t p : c.keys()) {
    const std::string_view key = ctx.argv[p];
    std::optional<types::VelmorValue> frozen;
    {
      const store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
      const std::optional<store::shard_map::ValueRef> v = r.map().peek(key);
      if (v && !v->is_inline() && !v->is_string() && v->value().header().lock.frozen() &&
          (v->kind() == types::Kind::ExpiringHash || changed_in_place(p)))
        frozen = v->value();
    }
    if (frozen) types::settle_if_frozen(frozen->header().lock);
  }
}

}  // namespace

std::optional<std::string> routed_again_in_gate(const CommandContext& ctx, const Command& cmd, uint64_t snapshot,
                                                bool asking) {
  if (!ctx.services.cluster->enabled.load(std::memory_order_relaxed) || ctx.skip_routing) return std::nullopt;
  if ((client_pause::HANDOFF.load(std::memory_order_acquire) & ~client_pause::FLAG_BITS) == snapshot) return std::nullopt;
  return cluster::routing::refusal_for(ctx, cmd.name, cmd.keys(), asking);
}

Outcome enter_and_run(CommandContext& ctx, const Carry& c) {
  const Argv argv = ctx.argv;
  const std::string_view name = c.name;
  const Services& svc = ctx.services;
  // Worker threads never wait here: they get a held outcome instead.
  const bool may_block = ctx.parking == nullptr;

  // Invalidations of the keys this request evicted to make room for itself
  // (step 8), addressed to its own connection: they go out in front of its
  // reply.
  std::string evicted_before;
  // A run that gives no reply of its own (held, or a blocking command that
  // parked) hands them to the connection's after-command buffer instead: they
  // follow the reply of the run that answers.
  auto keep_evicted_for_later = [&] {
    if (evicted_before.empty()) return;
    if (std::optional<clients::ClientInfo> me = svc.registry->get(ctx.client_id); me && me->activity)
      me->activity->append_push(evicted_before);
    evicted_before.clear();
  };
  // Anything that sends the request back to the connection gives back the
  // ASKING flag the first routing consumed, so the re-run still counts as asked.
  auto park = [&](Wait w, std::string reply = {}) {
    if (c.asking)
      svc.registry->update(ctx.client_id, [](clients::ClientInfo& info) { info.asking = true; });
    keep_evicted_for_later();
    return Outcome{std::move(reply), w, false};
  };
  auto answer = [](std::string reply) { return Outcome{std::move(reply), Wait::none, false}; };
  auto redirect = [](std::string refusal) { return Outcome{std::move(refusal), Wait::none, false, false, true}; };

  // 0. A value a snapshot froze and has not encoded yet is encoded now, before
  // anything is held: the family would otherwise make that copy while it holds
  // the key's shard (every other key of the shard would wait), and a cut
  // asked for meanwhile would wait for this command's write-gate slot, and
  // every writer with it.
  if (types::FROZEN_VALUES.load(std::memory_order_relaxed) != 0 && ctx.db < svc.store->size())
    settle_frozen_keys(ctx, c);

  // 1. Script tag.
  const bool script = c.row != nullptr && c.row->has(command_table::flag::SCRIPT);
  std::optional<std::string_view> tag;
  if (script) tag = script_tag(c, argv);

  // 2-5. The command gate: bypassed, shared, or alone.
  std::optional<sync::command_gate::Guard> shared_hold;
  std::optional<sync::command_gate::AloneGuard> alone_hold;
  const bool bypass = sync::command_gate::skips(name, argv);
  if (!bypass) {
    if (runs_alone(svc.store, ctx.db, c, argv, c.is_write, script && !tag)) {
      if (may_block) {
        alone_hold = sync::command_gate::close(sync::command_gate::SLOT_TRY, [] { return false; });
      } else {
        alone_hold = ctx.parking->closing.poll();
        if (!alone_hold) return park(Wait::gate_closing);
      }
    } else {
      // A re-run that no longer needs the gate alone gives back its claims.
      if (ctx.parking != nullptr && ctx.parking->closing.in_progress()) ctx.parking->closing.abandon();
      if (may_block) {
        shared_hold = sync::command_gate::enter();
      } else {
        shared_hold = sync::command_gate::try_enter();
        if (!shared_hold) return park(Wait::gate);
      }
    }
  } else if (ctx.parking != nullptr && ctx.parking->closing.in_progress()) {
    ctx.parking->closing.abandon();
  }

  // 5b. A CLIENT PAUSE of ALL holds every command, not only writes (those are
  // tested below, once they hold their write-gate slot).
  if (!c.is_write && !ctx.replicated && !ctx.in_transaction &&
      (client_pause::HANDOFF.load(std::memory_order_acquire) & client_pause::PAUSE_BIT) != 0 &&
      client_pause::held_in_gate(argv, {}) &&
      !(ctx.blocking != nullptr && ctx.blocking->wait_registered && ctx.blocking->pass_pause))
    return park(Wait::client_pause, blocking::hold_for_pause(ctx.blocking));

  // 6. The write-gate slot. A command that takes its locks itself (MIGRATE,
  // on a thread that may wait for them) gets neither the slot nor stripes
  // here; the pause and hand-over holds below still apply to it.
  const bool locks_itself = c.marked(command_table::mark::LOCKS_ITSELF);
  std::optional<sync::write_gate::WriteGuard> write_slot;
  auto take_write_slot = [&]() -> bool {
    if (locks_itself) return true;
    if (may_block) {
      write_slot = sync::write_gate::enter();
      return true;
    }
    write_slot = sync::write_gate::try_enter();
    return write_slot.has_value();
  };
  if (c.is_write && !take_write_slot()) return park(Wait::write_cut);

  // 7. Pause and hand-over holds.
  if (c.is_write && !ctx.replicated) {
    uint64_t snapshot = c.snapshot;
    for (;;) {
      const uint64_t word = client_pause::HANDOFF.load(std::memory_order_acquire);
      if (word == snapshot) break;
      bool in_force = (word & 1) != 0 && client_pause::handoff_pause_in_force();
      bool moving = false;
      if (!in_force && !ctx.in_transaction && client_pause::held_in_gate(argv, {}) &&
          !(ctx.blocking != nullptr && ctx.blocking->wait_registered && ctx.blocking->pass_pause)) {
        write_slot.reset();
        return park(Wait::client_pause, blocking::hold_for_pause(ctx.blocking));
      }
      if (!in_force && (word & sync::key_moves::MOVING_FLAG) != 0) {
        absl::InlinedVector<std::string_view, 8> keys;
        for_each_key(ctx, c, [&](std::string_view k) { keys.push_back(k); });
        moving = sync::key_moves::names_a_moving_key(ctx.db, keys);
        in_force = moving;
      }
      if (!in_force) {
        if (auto refusal = routed_again_in_gate(ctx, c, snapshot, c.asking)) return redirect(std::move(*refusal));
        break;
      }
      // A waiting write must not keep a snapshot or cut waiting for it.
      write_slot.reset();
      if (!may_block) return park(moving ? Wait::moving_keys : Wait::handoff);
      if (moving) {
        absl::InlinedVector<std::string_view, 8> keys;
        for_each_key(ctx, c, [&](std::string_view k) { keys.push_back(k); });
        sync::key_moves::wait_until_moved(ctx.db, keys);
      } else {
        client_pause::wait_out_handoff();
      }
      snapshot = client_pause::HANDOFF.load(std::memory_order_acquire);
      if (svc.cluster->enabled.load(std::memory_order_relaxed) && !ctx.skip_routing)
        if (auto refusal = cluster::routing::refusal_for(ctx, name, c.keys(), c.asking)) return redirect(std::move(*refusal));
      // The role may have changed during the wait.
      if (svc.repl->is_replica.load(std::memory_order_relaxed) && replication::is_denied_on_readonly_replica(c.row, argv))
        return answer(resp::write::resp_error("READONLY You can't write against a read only replica."));
      take_write_slot();
    }
  }

  // 8. Memory: evict, or refuse a write that may not run over the limit. A
  // connection's own request (not one EXEC runs, whose reply sits inside
  // EXEC's array) hears of the keys it evicted before its reply.
  if (c.is_write) {
    const std::optional<sync::write_gate::WriteGuard> nested = sync::write_gate::try_enter();
    const uint64_t maxmemory = RUNTIME_MAXMEMORY.load(std::memory_order_relaxed);
    bool room = true;
    if (maxmemory != 0) {
      std::optional<keyspace::RemovalsBeforeReply> own;
      if (clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) != 0 && ctx.blocking != nullptr &&
          ctx.parking != nullptr && ctx.client_id != 0)
        own.emplace(store::identity_of(svc.store), *svc.tracking_table, *svc.registry, ctx.client_id);
      room = keyspace::eviction::make_room(ctx.services.store, maxmemory, &propagate_in_context, &ctx);
      if (own) {
        own.reset();
        evicted_before = std::move(tracking::PENDING_BEFORE);
        tracking::PENDING_BEFORE.clear();
      }
    }
    if (!c.oom_ok && !room) {
      if (base::loglevel::LOG_LEVEL.load(std::memory_order_relaxed) >= 1 && base::loglevel::throttle()) {
        std::string line = "maxmemory (" + std::to_string(maxmemory) +
                           " bytes) reached and nothing more can be evicted under maxmemory-policy ";
        line += keyspace::eviction::policy_name(keyspace::eviction::POLICY.load(std::memory_order_relaxed));
        line += ": write commands are refused with OOM. Raise maxmemory, use an evicting policy such as "
                "allkeys-lru, or delete data";
        base::loglevel::write(1, line);
      }
      return answer(std::move(evicted_before) + resp::write::resp_error(OOM_REPLY));
    }
  }

  // 9. The script's hash-tag lock.
  std::optional<sync::tag_locks::ScriptGuard> tag_hold;
  if (tag) {
    sync::tag_locks::TagLock mutex = may_block ? sync::tag_locks::lock_tag(*tag) : sync::tag_locks::try_lock_tag(*tag);
    if (!mutex.owns_lock()) return park(Wait::tag_lock);
    tag_hold = sync::tag_locks::hold(*tag, std::nullopt, std::move(mutex));
  }

  // 10. Write-order key locks. A worker does not wait for a key: a long write
  // holds its keys for its whole run, and a write of the same key would stop
  // the worker, and every connection on it, as long. The request parks and
  // runs again; after STRIPE_TRIES refusals in a row it waits in place, so
  // that a key never free at the instant of a try still comes.
  // A read takes none (key_stripes gives it only the HELD mark, and only
  // while this thread holds the gate alone), so it skips the call and its
  // guard altogether.
  const bool observed = c.is_write && replication::write_is_observed(ctx);
  std::optional<sync::write_order::OrderGuard> taken;
  if (!locks_itself && (c.is_write || sync::command_gate::ALONE)) {
    const sync::write_order::TryOnly scope(!may_block && ctx.parking->stripe_tries < STRIPE_TRIES);
    taken.emplace(key_stripes(ctx, c, c.is_write, observed));
    if (scope.refused()) {
      ++ctx.parking->stripe_tries;
      // Tests stand here to see a write wait for another's keys.
      persistence::failpoints::failpoint("write-keys-refused");
      return park(Wait::stripes);
    }
  }
  if (!may_block) ctx.parking->stripe_tries = 0;

  // 11. Expired named keys go first, so their deletion reaches the log and the
  // replicas before the write that follows it.
  if (c.is_write && observed && !locks_itself && !ctx.replicated && !svc.repl->is_replica.load(std::memory_order_relaxed) &&
      (!base::name_is(name, "SET") || set_takes_part_in_lazy_expiry(argv))) {
    for_each_key(ctx, c, [&](std::string_view key) {
      if (commands::helpers::is_expired(svc.store, ctx.db, key))
        commands::helpers::delete_key_if_expired(svc.store, ctx.db, key);
    });
  }

  // 12. MONITOR.
  std::optional<Clock::time_point> hot_start;
  if (stats::hotkeys::ACTIVE.load(std::memory_order_relaxed)) hot_start = Clock::now();
  bool fed = false;
  if (events::monitor::MONITOR_COUNT.load(std::memory_order_relaxed) != 0 &&
      !(ctx.blocking != nullptr && ctx.blocking->wait_registered) && !c.marked(command_table::mark::UNMONITORED) &&
      !(ctx.parking != nullptr && ctx.parking->monitored)) {
    events::monitor::feed(svc.monitors.get(), argv, ctx.db, ctx.peer_addr);
    fed = true;
  }

  // 13. Dispatch and what follows it; the guards drop in reverse order of
  // taking when this returns.
  std::string reply = dispatch_and_settle(ctx, c, hot_start);
  if (!evicted_before.empty() && reply != HELD_MARKER) {
    if (ctx.blocking->parked) {
      keep_evicted_for_later();
    } else {
      reply.insert(0, evicted_before);
    }
  }
  // A family that must wait without blocking the worker (DEBUG SLEEP) answers
  // the held marker: the connection re-runs the request after a short timer.
  // An append whose hinted destinations fell short (the only marker a write
  // that took them answers) runs again at once, as a refused take does.
  if (reply == HELD_MARKER && !may_block) {
    if (fed) ctx.parking->monitored = true;
    return park(ctx.companions_hinted ? Wait::stripes : Wait::family);
  }
  return answer(std::move(reply));
}

}  // namespace velmor::pipeline::steps
