// execute_command and the check sequence of run_command.
#include "pipeline/command.h"
#include "stats/cmdstats/cmdstats.h"
#include "stats/stats.h"
#include "cluster/routing.h"
#include "cluster/ddl.h"
#include "command_context/held_results.h"
#include "pipeline/handler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "command_table/arity.h"
#include "command_table/registry.h"
#include "command_table/table.h"
#include "pipeline/dispatch.h"
#include "pipeline/key_locks.h"
#include "base/clock.h"
#include "base/names.h"
#include "pipeline/steps.h"
#include "config/config.h"
#include "config/settings_in_force.h"
#include "base/text.h"
#include "keyspace/eviction.h"
#include "replication/write_stream.h"
#include "acl/check.h"
#include "mem/memory_use.h"
#include "resp/write.h"
#include "sync/write_gate.h"

namespace velmor::pipeline {

namespace {

using Clock = std::chrono::steady_clock;
using command_context::SchemaOutcome;

Outcome reply(std::string r) { return Outcome{std::move(r), Wait::none, false}; }
Outcome refuse(std::string_view text) { return reply(resp::write::resp_error(text)); }

// The access-control check; nothing when the command may run. `row` is the
// command's row (null when unknown).
std::optional<Outcome> access_denied(CommandContext& ctx, const Command& c) {
  const Services& svc = ctx.services;
  const std::string_view name = c.name;
  // Not logged in: only the login and reset commands get this far, and they
  // need no rights.
  if (ctx.user.empty()) return std::nullopt;
  const acl::UserCheck v =
      acl::check_user(*svc.users, ctx.user, ctx.user_incarnation, c.row, name, ctx.argv, &c.keys());
  // The user was deleted (perhaps made again) after the connection checked
  // its login for this request: the login has no rules left that could allow
  // anything, and another user's must not, so the connection ends here.
  if (v.user_missing) return Outcome::gone();
  if (!v.denial) return std::nullopt;
  if (!command_table::registry::is_command(name)) return reply(unknown_command(ctx.argv));
  return refuse(logged_denial(ctx, *v.denial));
}

uint64_t micros(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// A schema command whose forward to the other masters is under way while its
// connection's worker serves others: the request is held, and its re-runs
// (same client, same arguments) collect the reply instead of running it again.
struct SpreadEnd {
  bool held = false;  // the forward is still under way
  std::string local_reply;
  std::shared_ptr<cluster::ddl::Forward> forward;  // done
};
struct HeldSpread {
  std::string local_reply;
  std::shared_ptr<cluster::ddl::Forward> forward;

  bool ready() const { return forward->done(); }
  SpreadEnd take() { return SpreadEnd{false, std::move(local_reply), std::move(forward)}; }
};
// This worker's held spreads; a connection stays on its worker, so no lock.
thread_local command_context::HeldResults<SpreadEnd, HeldSpread> HELD_SPREADS;
// Whether HELD_SPREADS may hold anything, read by every command: a
// constant-initialised flag costs no thread-local initialisation check, unlike
// the table.
thread_local constinit bool SPREADS_HELD = false;

// The reply once the forward is over: its error (a master that did not take
// it, or one where it no longer holds, this node included), else the local
// reply.
std::string spread_reply(CommandContext& ctx, std::string_view name, const command_table::CommandRow* row,
                         std::string local_reply, cluster::ddl::Forward& forward) {
  // This node looks at what the other masters look at: the index the marks
  // name, when they name one.
  std::optional<std::string> failure = forward.result([&] {
    const clients::PeerMarks* saved = ctx.peer_marks;
    ctx.peer_marks = &forward.marks();
    const bool holds = schema_change_holds(ctx, name, row);
    ctx.peer_marks = saved;
    return holds;
  });
  return failure ? resp::write::resp_error(*failure) : std::move(local_reply);
}

// The reply of this request's held spread once it is done, a hold while it
// runs; nothing when the request has none.
[[gnu::noinline]] std::optional<Outcome> collect_spread(CommandContext& ctx, std::string_view name,
                                                       const command_table::CommandRow* row) {
  std::optional<SpreadEnd> collected = HELD_SPREADS.collect(ctx, SpreadEnd{true, {}, nullptr});
  SPREADS_HELD = !HELD_SPREADS.empty();
  if (!collected) return std::nullopt;
  if (collected->held) return Outcome{std::string(), Wait::family, false};
  return reply(spread_reply(ctx, name, row, std::move(collected->local_reply), *collected->forward));
}

// Search-schema commands on a cluster reach the other masters once they hold
// here (or already held here): decided by what the handler says the command
// came to, never by its reply's text, which may hold the names the client
// chose. True when the request is held for the forward.
// REQUIRES: the row has the SCHEMA flag (the caller tests it: one field read
// for every other command).
[[gnu::noinline]] bool spread_schema_change(CommandContext& ctx, std::string_view name,
                                            const command_table::CommandRow* row, std::string& out) {
  const Services& svc = ctx.services;
  if (!svc.cluster->enabled.load(std::memory_order_relaxed) || ctx.replicated ||
      svc.repl->is_replica.load(std::memory_order_relaxed))
    return false;
  const SchemaOutcome outcome = ctx.schema_outcome;
  if (outcome != SchemaOutcome::done && outcome != SchemaOutcome::in_place) return false;
  if (cluster::ddl::is_spreading_peer(*svc.cluster, *svc.registry, ctx.client_id)) {
    // The master that spread it reads this form, not an error whose text it
    // would have to trust, as "already in place".
    if (outcome == SchemaOutcome::in_place) out = resp::write::resp_simple(cluster::ddl::IN_PLACE);
    return false;
  }
  if (sync::write_gate::DEPTH != 0 || sync::command_gate::ALONE) return false;
  clients::PeerMarks marks;
  marks.reach = std::string(ctx.spread_reach);
  marks.index = std::string(ctx.spread_index);
  marks.definition = std::string(ctx.spread_definition);
  std::shared_ptr<cluster::ddl::Forward> forward =
      cluster::ddl::Forward::start(*svc.cluster, *svc.repl, ctx.argv, marks);
  if (!forward) return false;
  if (ctx.parking == nullptr) {
    // A plain thread may wait for the other masters in place.
    out = spread_reply(ctx, name, row, std::move(out), *forward);
    return false;
  }
  HELD_SPREADS.hold(ctx, HeldSpread{std::move(out), std::move(forward)});
  SPREADS_HELD = true;
  return true;
}

}  // namespace

namespace {

// The family's look at the command, changing nothing: its reply and what it
// came to.
std::pair<std::string, SchemaOutcome> look_at(CommandContext& ctx, std::string_view name,
                                              const command_table::CommandRow* row, bool judges) {
  const bool probe = ctx.schema_probe;
  const bool judging = ctx.schema_probe_judges;
  const SchemaOutcome outcome = ctx.schema_outcome;
  ctx.schema_probe = true;
  ctx.schema_probe_judges = judges;
  ctx.schema_outcome = SchemaOutcome::refused;
  MaybeReply reply = dispatch(ctx, row, name);
  std::pair<std::string, SchemaOutcome> out{reply ? std::move(*reply) : std::string(), ctx.schema_outcome};
  ctx.schema_probe = probe;
  ctx.schema_probe_judges = judging;
  ctx.schema_outcome = outcome;
  return out;
}

}  // namespace

bool schema_change_holds(CommandContext& ctx, std::string_view name, const command_table::CommandRow* row) {
  if (!command_table::has_flag(row, command_table::flag::SCHEMA) || command_table::arity::check(row, ctx.argv))
    return false;
  return look_at(ctx, name, row, false).second == SchemaOutcome::in_place;
}

std::variant<bool, std::string> schema_change_holds_for_caller(CommandContext& ctx, std::string_view name,
                                                               const command_table::CommandRow* row) {
  if (!command_table::has_flag(row, command_table::flag::SCHEMA)) return false;
  if (std::optional<std::string> r = command_table::arity::check(row, ctx.argv)) return std::move(*r);
  // As in the pipeline: while no connection is restricted, every user may.
  if (acl::RESTRICTED_CMD_CLIENTS.load(std::memory_order_relaxed) != 0 ||
      acl::RESTRICTED_KEY_CLIENTS.load(std::memory_order_relaxed) != 0)
    if (std::optional<Outcome> denied = access_refusal(ctx, name, false))
      return denied->login_gone ? resp::write::resp_error("NOPERM User " + std::string(ctx.user) + " no longer exists")
                                : std::move(denied->reply);
  auto [reply, outcome] = look_at(ctx, name, row, true);
  // Refused before the family looked (a name of another database, the
  // documents the caller may not read, its arguments): what it is told.
  if (outcome == SchemaOutcome::refused && reply.starts_with('-')) return std::move(reply);
  return outcome == SchemaOutcome::in_place;
}

std::string logged_denial(const CommandContext& ctx, const acl::Denied& d) {
  const Services& svc = ctx.services;
  const char* reason = d.kind == acl::Denied::Kind::command   ? "command"
                       : d.kind == acl::Denied::Kind::channel ? "channel"
                                                              : "key";
  svc.acl_log->record(reason, d.object, ctx.user, acl::log_client_info(*svc.registry, ctx.client_id, ctx.peer_addr));
  return d.message(ctx.user);
}

std::optional<Outcome> access_refusal(CommandContext& ctx, std::string_view name, bool queued) {
  if (ctx.user.empty()) return std::nullopt;
  const command_table::CommandRow* row = command_table::find_command(name);
  const acl::UserCheck v = acl::check_user(*ctx.services.users, ctx.user, ctx.user_incarnation, row, name, ctx.argv);
  if (v.user_missing) return Outcome::gone();
  if (!v.denial) return std::nullopt;
  if (!command_table::registry::is_command(name)) return reply(unknown_command(ctx.argv));
  if (std::optional<std::string> r = command_table::arity::check(row, ctx.argv)) return reply(std::move(*r));
  if (queued && (name == "PSYNC" || name == "SAVE" || name == "SHUTDOWN" || name == "SYNC"))
    return refuse("ERR Command not allowed inside a transaction");
  const std::string_view context = acl::LOG_CONTEXT;
  if (queued) acl::LOG_CONTEXT = "multi";
  std::string text = logged_denial(ctx, *v.denial);
  acl::LOG_CONTEXT = context;
  return refuse(text);
}

bool is_fast_command(std::string_view name) noexcept {
  return command_table::has_flag(command_table::find_command(name), command_table::flag::FAST);
}
bool runs_while_loading(std::string_view name) noexcept {
  return command_table::has_flag(command_table::find_command(name), command_table::flag::LOADING);
}

std::string_view upper_name(std::string_view name, char (&buf)[32], std::string& heap) {
  if (name.size() <= sizeof buf) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (c >= 0x80) return {};
      buf[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return {buf, name.size()};
  }
  heap = base::to_utf8_lossy(name);
  for (char& c : heap)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return heap;
}

Outcome execute_command(CommandContext& ctx) {
  if (ctx.argv.empty()) return refuse("ERR empty command");
  char buf[32];
  std::string heap;
  const std::string_view name = upper_name(ctx.argv[0], buf, heap);
  return execute_command(ctx, name, command_table::find_command(name));
}

Outcome execute_command(CommandContext& ctx, std::string_view name, const command_table::CommandRow* row) {
  // A re-run of a request held for its spread to the other masters: it ran
  // (and was counted) already.
  if (SPREADS_HELD && ctx.parking != nullptr)
    if (std::optional<Outcome> collected = collect_spread(ctx, name, row)) return std::move(*collected);
  ctx.left_unchanged = false;
  ctx.companions_hinted = false;
  ctx.spread_reach = {};
  ctx.spread_index = {};
  ctx.spread_definition = {};
  ctx.schema_outcome = SchemaOutcome::refused;
  ++stats::TL_COMMANDS;

  // The one clock reading the command starts with (the caller's, when it
  // has just read the clock); the end reading is the next command's start.
  const int64_t start_us = ctx.clock_us != 0 ? ctx.clock_us : base::clock::mono_us();
  const Clock::time_point t0{std::chrono::microseconds(start_us)};
  const base::clock::CommandTime command_time(start_us);
  Outcome out = run_command(ctx, name, row, t0);
  if (!out.held() && ctx.parking != nullptr) ctx.parking->monitored = false;
  // Claims of an alone take stay only while the request is held for them: a
  // re-run refused before the gate must not leave the gate half closed.
  if (ctx.parking != nullptr && out.wait != Wait::gate_closing && ctx.parking->closing.in_progress())
    ctx.parking->closing.abandon();
  // Never ran: nothing to count, time or record.
  if (out.login_gone) {
    if (stats::TL_COMMANDS > 0) --stats::TL_COMMANDS;
    return out;
  }
  if (out.held()) {
    // It runs again from the start; only that run counts. A command waiting
    // for something of its own keeps its first start, so that its duration
    // (statistics, slow log, latency) covers the wait.
    if (stats::TL_COMMANDS > 0) --stats::TL_COMMANDS;
    ctx.clock_us = out.wait == Wait::family ? start_us : 0;
    return out;
  }

  ctx.clock_us = base::clock::mono_us();
  const Clock::duration elapsed = std::chrono::microseconds(std::max<int64_t>(ctx.clock_us - start_us, 0));
  stats::cmdstats::LAST_US = micros(elapsed);

  if (const uint64_t threshold = stats::latency::THRESHOLD_MS.load(std::memory_order_relaxed); threshold != 0) {
    const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (ms >= threshold)
      ctx.services.latency->record(command_table::has_flag(row, command_table::flag::FAST) ? "fast-command" : "command",
                                   static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX)));
  }

  if (ctx.blocking == nullptr || !ctx.blocking->parked) stats::cmdstats::record(name, row, ctx.argv, out.reply, elapsed);

  if (command_table::has_flag(row, command_table::flag::SCHEMA) && spread_schema_change(ctx, name, row, out.reply))
    return Outcome{std::string(), Wait::family, false};
  return out;
}

Outcome run_command(CommandContext& ctx, std::string_view name, const command_table::CommandRow* row,
                    Clock::time_point t0) {
  const Argv argv = ctx.argv;
  const Services& svc = ctx.services;
  replication::ReplState& repl = *svc.repl;

  // 1. Arity: before anything that could refuse the command for another reason.
  if (std::optional<std::string> r = command_table::arity::check(row, argv)) return reply(std::move(*r));

  // What every later step reads: the row, and the key positions once asked.
  steps::Carry c{{name, row, argv}, t0};

  // 2. Cluster routing.
  bool asking = false;
  uint64_t snapshot = 0;
  if (svc.cluster->enabled.load(std::memory_order_relaxed) && !ctx.skip_routing) {
    if (base::name_is(name, "SELECT") && argv.size() >= 2 && argv[1] != "0") return refuse("ERR SELECT is not allowed in cluster mode");
    asking = svc.registry->get_asking(ctx.client_id);
    snapshot = client_pause::HANDOFF.load(std::memory_order_acquire) & ~client_pause::FLAG_BITS;
    // A command that parks waits on for as long as this routing holds; its
    // re-runs are the same request, asked as it first was.
    if (ctx.blocking != nullptr) {
      ctx.blocking->routed_at = snapshot;
      if (ctx.blocking->resumed) {
        asking = asking || ctx.blocking->asked;
      } else {
        ctx.blocking->asked = asking;
      }
    }
    std::optional<std::string> refusal = cluster::routing::refusal_for(ctx, name, c.keys(), asking);
    // ASKING serves exactly one command.
    if (asking) svc.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.asking = false; });
    if (refusal) {
      Outcome out = reply(std::move(*refusal));
      out.routed_away = true;
      return out;
    }
    if (const std::vector<std::string>& stall = cluster::routing::test_stall_keys(); !stall.empty())
      cluster::routing::stall_if_named(stall, name, argv);
  }

  const bool replicated = ctx.replicated;
  const bool is_replica = repl.is_replica.load(std::memory_order_relaxed);
  const bool is_write = replication::command_mutates_for_replication(row, argv);

  // 3. Read-only replica. While this node is promoted its slot view says
  // master before its replication state does: a write routed here meanwhile
  // waits for the promotion's end and runs again from the start, as any
  // write routed to a master.
  if (is_replica && !replicated && replication::is_denied_on_readonly_replica(row, argv)) {
    if (!svc.cluster->promoting() && repl.is_replica.load(std::memory_order_acquire))
      return refuse("READONLY You can't write against a read only replica.");
    if (asking) svc.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.asking = true; });
    if (ctx.parking != nullptr) return Outcome{std::string(), Wait::handoff, false};
    while (svc.cluster->promoting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return run_command(ctx, name, row, t0);
  }

  // 3b. A master back from a restart or a silence takes no write until it has
  // made sure it still owns its slots: a replica of it may have been elected.
  // Nor, after a restart, to the slots of a take-over it had asked for and
  // whose outcome it does not know yet. (SELECT goes on the stream but
  // changes no data.)
  if (is_write && !replicated && c.facts().write != command_table::WriteClass::stream_only) {
    if (svc.cluster->takeovers.any_unsettled())
      for (const std::size_t at : c.keys())
        if (at < argv.size())
          if (const uint16_t slot = cluster::key_hash_slot(argv[at]); svc.cluster->takeovers.unsettled(slot))
            return refuse(svc.cluster->takeovers.refusal(slot));
    if (!svc.cluster->admit_write(std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count()))
      return refuse(cluster::UNCONFIRMED_SLOTS);
  }

  // 4. Minimum replicas.
  if (!replicated && repl.min_replicas_to_write.load(std::memory_order_relaxed) != 0 &&
      !command_table::marked(row, command_table::mark::MIN_REPLICAS_EXEMPT) && !sync::command_gate::ALONE && is_write &&
      repl.lacks_good_replicas())
    return refuse("NOREPLICAS Not enough good replicas to write.");

  // 5. Loading.
  if (!replicated &&
      (::velmor::search::SNAPSHOT_INDEX_REBUILD.load(std::memory_order_relaxed) ||
       (is_replica && repl.loading_full_sync.load(std::memory_order_relaxed))) &&
      !(row != nullptr && row->has(command_table::flag::LOADING)))
    return refuse("LOADING Velmor is loading the dataset into memory");

  // 6. Access rights, only while some connection is restricted.
  if (acl::RESTRICTED_CMD_CLIENTS.load(std::memory_order_relaxed) != 0 ||
      acl::RESTRICTED_KEY_CLIENTS.load(std::memory_order_relaxed) != 0)
    if (std::optional<Outcome> denied = access_denied(ctx, c)) return std::move(*denied);

  // 7. Memory estimate (memory_use recounts every 32nd call and near the limit).
  bool over = false;
  if (!is_replica && !replicated && RUNTIME_MAXMEMORY.load(std::memory_order_relaxed) != 0)
    over = mem::memory_use::over_limit();

  // 8. Out-of-memory admission; the refusal itself comes inside the gate.
  bool oom_ok;
  if (base::name_is(name, "FUNCTION") && argv.size() >= 2 && (is_word(argv[1], "LOAD") || is_word(argv[1], "RESTORE")))
    oom_ok = !over;
  else
    oom_ok = !(over && is_write) || command_table::marked(row, command_table::mark::OOM_OK);

  if (base::name_is(name, "SELECT")) first_select_of_another_database(ctx);

  // 9. The gate and everything after it.
  c.asking = asking;
  c.snapshot = snapshot;
  c.over = over;
  c.oom_ok = oom_ok;
  c.is_write = is_write;
  return steps::enter_and_run(ctx, c);
}

}  // namespace velmor::pipeline
