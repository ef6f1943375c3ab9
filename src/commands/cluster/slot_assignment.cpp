// CLUSTER family: the subcommands that change who owns a slot (ADDSLOTS,
// ADDSLOTSRANGE, DELSLOTS, DELSLOTSRANGE, SETSLOT, FLUSHSLOTS); each saves
// nodes.conf before it answers.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "cluster/lock_order.h"
#include "cluster/migration/flow.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "commands/cluster/cluster_internal.h"
#include "commands/cluster/cut.h"
#include "commands/cluster/migration.h"
#include "command_context/held_results.h"
#include "pipeline/handler.h"
#include "replication/state.h"
#include "replication/wait.h"
#include "resp/write.h"
#include "store/store.h"
#include "sync/command_gate.h"

namespace velmor::commands::cluster::detail {

using cl::lock_order::Write;

namespace {

// The slots named by ADDSLOTS/DELSLOTS (one per argument) or by their RANGE
// forms (start and end pairs, each range expanded in order), or the refusal:
// the first unreadable slot, or a range whose start is past its end, in the
// words `backwards` gives for it.
std::variant<std::vector<uint64_t>, Reply> read_slots(Argv argv, bool ranges, std::string_view lower_name,
                                                       std::string (*backwards)(uint16_t, uint16_t)) {
  if (ranges ? argv.size() < 4 || argv.size() % 2 != 0 : argv.size() < 3) return wrong_args(lower_name);
  std::vector<uint64_t> slots;
  const std::size_t step = ranges ? 2 : 1;
  for (std::size_t i = 2; i < argv.size(); i += step) {
    auto a = parse_slot_arg(argv[i]);
    if (Reply* e = std::get_if<Reply>(&a)) return std::move(*e);
    const uint16_t x = std::get<uint16_t>(a);
    if (!ranges) {
      slots.push_back(x);
      continue;
    }
    auto b = parse_slot_arg(argv[i + 1]);
    if (Reply* e = std::get_if<Reply>(&b)) return std::move(*e);
    const uint16_t y = std::get<uint16_t>(b);
    if (x > y) return w::resp_error(backwards(x, y));
    for (uint32_t v = x; v <= y; ++v) slots.push_back(v);
  }
  return slots;
}

// ---- the replicas that must hold a slot's keys before this node takes it ----
//
// A slot moved by hand comes with its keys by MIGRATE, and its old owner
// deletes what it still holds of it once this node claims it: the claim waits
// until as many replicas of this node hold the slot's keys as WAIT may have
// promised for this node's data (the source's MIGRATE asked this node's WAIT
// for as many as it promised, which counts here too).

// The wait of one request: the hub's barrier first, so that each replica's
// target counts every write made here before the request, then the count.
struct ReplicasHeard {
  std::shared_ptr<::velmor::replication::ReplState> repl;
  std::shared_ptr<ClusterState> cluster;
  ::velmor::replication::PendingBarrier barrier;
  uint64_t needed = 0;
  int64_t deadline_us = 0;
  uint16_t slot = 0;
  mutable ::velmor::replication::WaitTargets targets;
  mutable uint64_t got = 0;
  bool ready() const {
    if (barrier.ready()) {
      got = cluster->writes_unconfirmed.load(std::memory_order_acquire) ? 0 : targets.count(*repl);
      if (got >= needed) return true;
    }
    return base::clock::mono_us() >= deadline_us;
  }
  // The refusal, or empty when the replicas hold the keys.
  std::string take() const {
    if (got >= needed) return {};
    return "TRYAGAIN the keys this node holds of slot " + std::to_string(slot) + " are on " + std::to_string(got) +
           " of the " + std::to_string(needed) +
           " replica(s) of it that must hold them before it takes the slot (writes to them may have been "
           "acknowledged by as many); CLUSTER SETSLOT NODE again once its replicas are in step";
  }
};
thread_local command_context::HeldResults<std::string, ReplicasHeard> REPLICAS_HEARD;

// None when this node may take `slot` now; the held marker while its
// replicas catch up; the refusal when they did not within a node timeout.
std::optional<Reply> unless_replicas_hold(const CommandContext& ctx, ClusterState& s, uint16_t slot) {
  if (std::optional<std::string> answer = REPLICAS_HEARD.collect(ctx, std::string(pipeline::HELD_MARKER))) {
    if (answer->empty()) return std::nullopt;
    if (*answer == pipeline::HELD_MARKER) return std::move(*answer);
    return w::resp_error(*answer);
  }
  if (!db_has_slot_key(ctx, slot)) return std::nullopt;
  const uint64_t needed = ::velmor::cluster::migration::copies_promised(s, *ctx.services.repl);
  if (needed == 0) return std::nullopt;
  // A transaction cannot be held and run again.
  if (ctx.parking == nullptr || sync::command_gate::ALONE)
    return w::resp_error("TRYAGAIN the keys this node holds of slot " + std::to_string(slot) +
                         " must be on its replicas before it takes the slot; send CLUSTER SETSLOT NODE outside a "
                         "transaction");
  ReplicasHeard work{ctx.services.repl, ctx.services.cluster, ::velmor::replication::PendingBarrier(*ctx.services.repl),
                     needed, base::clock::mono_us() + static_cast<int64_t>(s.node_timeout_ms) * 1000, slot, {}, 0};
  if (work.ready()) {
    std::string refused = work.take();
    if (refused.empty()) return std::nullopt;
    return w::resp_error(refused);
  }
  REPLICAS_HEARD.hold(ctx, std::move(work));
  return std::string(pipeline::HELD_MARKER);
}

}  // namespace

Reply cmd_addslots(const CommandContext& ctx, ClusterState& s, bool ranges) {
  const Argv argv = ctx.argv;
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  auto read = read_slots(argv, ranges, ranges ? "addslotsrange" : "addslots", [](uint16_t x, uint16_t y) {
    return "ERR start slot number " + std::to_string(x) + " is greater than end slot number " + std::to_string(y);
  });
  if (Reply* e = std::get_if<Reply>(&read)) return std::move(*e);
  const std::vector<uint64_t>& slots = std::get<std::vector<uint64_t>>(read);
  if (std::optional<std::string> e = s.check_slots_claimable(slots)) return w::resp_error("ERR " + *e);
  const std::vector<uint16_t> coming(slots.begin(), slots.end());
  if (std::optional<Reply> r = before_slots_come(ctx, coming, ranges ? "ADDSLOTSRANGE" : "ADDSLOTS")) return std::move(*r);
  auto claimed = s.claim_slots(slots);
  if (std::string* e = std::get_if<std::string>(&claimed)) return w::resp_error("ERR " + *e);
  return saved_or(s, ranges ? "ADDSLOTSRANGE" : "ADDSLOTS", w::resp_simple("OK"));
}

Reply cmd_delslots(Argv argv, ClusterState& s, bool ranges) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  auto read = read_slots(argv, ranges, ranges ? "delslotsrange" : "delslots", [](uint16_t x, uint16_t y) {
    return "ERR Invalid range " + std::to_string(x) + "-" + std::to_string(y);
  });
  if (Reply* e = std::get_if<Reply>(&read)) return std::move(*e);
  const std::vector<uint64_t>& slots = std::get<std::vector<uint64_t>>(read);
  std::vector<bool> seen(cl::SLOTS, false);
  for (const uint64_t slot : slots) {
    if (seen[slot]) return w::resp_error("ERR Slot " + std::to_string(slot) + " specified multiple times");
    seen[slot] = true;
  }
  auto released = s.release_slots(slots);
  if (std::string* e = std::get_if<std::string>(&released)) return w::resp_error("ERR " + *e);
  return saved_or(s, ranges ? "DELSLOTSRANGE" : "DELSLOTS", w::resp_simple("OK"));
}

Reply cmd_setslot(const CommandContext& ctx, ClusterState& s) {
  const Argv argv = ctx.argv;
  if (argv.size() < 4) return wrong_args("setslot");
  auto parsed = parse_slot_arg(argv[2]);
  if (Reply* e = std::get_if<Reply>(&parsed)) return std::move(*e);
  const uint16_t slot = std::get<uint16_t>(parsed);
  if (!base::is_valid_utf8(argv[3])) return w::resp_error("ERR invalid action");
  const std::string action = upper(argv[3]);
  const auto target = [&]() -> std::variant<NodeId, Reply> {
    if (argv.size() != 5) return wrong_args("setslot|" + base::ascii_lower(action));
    if (std::optional<NodeId> id = node_id_arg(argv[4])) return *id;
    return w::resp_error("ERR Invalid node id");
  };
  // A failed save is reported like the other slot commands': the change
  // stays in memory, but the operator must know the file is behind.
  const auto saved = [&s] { return saved_or(s, "SETSLOT", w::resp_simple("OK")); };
  std::optional<std::string> failed;
  if (action == "NODE") {
    auto t = target();
    if (Reply* e = std::get_if<Reply>(&t)) return std::move(*e);
    const NodeId node = std::get<NodeId>(t);
    // Giving the slot away: no command that runs alone (a flush, a swap, a
    // transaction) may slip in between the key check and the change. The
    // pipeline lets this command past the gate, so it takes its share here,
    // never waiting on a worker.
    std::optional<sync::command_gate::Guard> gate;
    if (node != s.my_node_id()) {
      gate = ctx.parking != nullptr ? sync::command_gate::try_enter()
                                    : sync::command_gate::enter_unless([] { return false; });
      if (!gate) return std::string(pipeline::HELD_MARKER);
      if (s.owns_slot(slot) && db_has_slot_key(ctx, slot))
        return w::resp_error("ERR Can't assign hashslot " + std::to_string(slot) +
                             " to a different node while I still hold keys for this hash slot.");
    } else if (std::optional<Reply> r = before_slots_come(ctx, std::span<const uint16_t>(&slot, 1), "SETSLOT NODE")) {
      return std::move(*r);
    } else if (std::optional<Reply> held = unless_replicas_hold(ctx, s, slot)) {
      return std::move(*held);
    }
    if ((failed = s.finalize_slot(slot, node))) return w::resp_error("ERR " + *failed);
    cl::advance_handoff_generation(std::span<const uint16_t>(&slot, 1));
    return saved();
  }
  if (action == "MIGRATING") {
    auto t = target();
    if (Reply* e = std::get_if<Reply>(&t)) return std::move(*e);
    if ((failed = s.set_migrating(slot, std::get<NodeId>(t)))) return w::resp_error("ERR " + *failed);
    cl::advance_handoff_generation(std::span<const uint16_t>(&slot, 1));
    // A barrier: every write admitted before the change has finished when
    // the operator hears OK, so keys it then moves away are complete.
    std::shared_ptr<ClusterState> state = ctx.services.cluster;
    return run_with_cut(ctx, CutWork{[] { return std::optional<Reply>(); },
                                     [state] { return saved_or(*state, "SETSLOT", w::resp_simple("OK")); }});
  }
  if (action == "IMPORTING") {
    auto t = target();
    if (Reply* e = std::get_if<Reply>(&t)) return std::move(*e);
    if (std::optional<Reply> r = before_slots_come(ctx, std::span<const uint16_t>(&slot, 1), "SETSLOT IMPORTING"))
      return std::move(*r);
    failed = s.set_importing(slot, std::get<NodeId>(t));
  } else if (action == "STABLE") {
    if (argv.size() != 4) return wrong_args("setslot|stable");
    s.clear_migration(slot);
  } else {
    return w::resp_error("ERR Unknown SETSLOT subcommand '" + action + "'");
  }
  if (failed) return w::resp_error("ERR " + *failed);
  cl::advance_handoff_generation(std::span<const uint16_t>(&slot, 1));
  return saved();
}

// Every slot this node owns becomes unassigned, while the keyspace is empty:
// the emptiness test and the release happen under one cut, so no key can
// appear between them.
Reply cmd_flushslots(const CommandContext& ctx, ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  std::shared_ptr<ClusterState> state = ctx.services.cluster;
  store::Store data = ctx.services.store;
  return run_with_cut(
      ctx, CutWork{[state, data]() -> std::optional<Reply> {
                     if (any_key(data)) return w::resp_error("ERR DB must be empty to perform CLUSTER FLUSHSLOTS.");
                     const NodeId me = state->my_node_id();
                     {
                       Write sl(state->slots_lock);
                       for (std::optional<NodeId>& owner : *state->slots)
                         if (owner == me) owner.reset();
                     }
                     cl::advance_handoff_generation();
                     return std::nullopt;
                   },
                   [state] { return saved_or(*state, "FLUSHSLOTS", w::resp_simple("OK")); }});
}

}  // namespace velmor::commands::cluster::detail
