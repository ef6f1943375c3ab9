// execute_command and the check sequence of run_command.
#include "pipeline/command.h"
#include "stats/cmdstats/cmdstats.h"
#include "stats/stats.h"
#include "cluster/routing.h"
#include "cluster/ddl.h"
#include "pipeline/handler.h"

#include <algorithm>
#include <array>
#include <cstring>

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
#include "tracking/tracking.h"
#include "base/text.h"
#include "keyspace/eviction.h"
#include "keyspace/expiry.h"
#include "pubsub/hub.h"
#include "replication/write_stream.h"
#include "events/keyspace_events.h"
#include <mutex>
#include "acl/check.h"
#include "mem/memory_use.h"
#include "resp/write.h"
#include "sync/write_gate.h"

namespace velmor::commands {

namespace {

void raise_store_event(uintptr_t identity, uint32_t db, uint32_t class_bit, std::string_view event,
                       std::string_view key) {
  events::notify_for_store(identity, db, class_bit, event, key);
}

void raise_store_subkey_events(uintptr_t identity, uint32_t db, std::string_view event, std::string_view key,
                               std::span<const std::string> fields) {
  events::notify_subkeys_for_store(identity, db, event, key, fields);
}

// Deletions of expired keys and fields take the write stream's road.
void propagate_expired(const keyspace::expiry::Target& target, uint32_t db, std::span<const std::string_view> words) {
  if (target.state) ::velmor::replication::replicate_expired(*target.state, target.hub.get(), db, words);
}

void install_event_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    keyspace::expiry::Hooks h = keyspace::expiry::hooks();
    if (h.event == nullptr) h.event = &raise_store_event;
    if (h.subkey_event == nullptr) h.subkey_event = &raise_store_subkey_events;
    if (h.propagate == nullptr) h.propagate = &propagate_expired;
    keyspace::expiry::set_hooks(h);
  });
}

}  // namespace

std::shared_ptr<Services> new_services(::velmor::store::Store store) {
  auto s = std::make_shared<Services>();
  s->store = std::move(store);
  s->options = std::make_shared<const ::velmor::config::Config>();
  s->started = std::chrono::steady_clock::now();
  s->ts_labels = std::make_shared<::velmor::store::TsLabelIndex>();
  s->search = std::make_shared<::velmor::vector::Indexes>();
  s->events = std::make_shared<events::Publisher>();
  // Expiry and eviction raise their events through the store's publisher.
  events::register_store(::velmor::store::identity_of(s->store), s->events);
  pubsub::set_server_hub(s->events->hub);
  install_event_hook();
  s->repl = std::make_shared<::velmor::replication::ReplState>();
  s->propagation = std::make_shared<::velmor::replication::HubSender>();
  keyspace::expiry::register_target(::velmor::store::identity_of(s->store), {s->repl, s->propagation});
  s->registry = clients::new_client_registry();
  s->users = std::make_shared<::velmor::acl::Users>();
  s->acl_log = std::make_shared<::velmor::acl::AclLog>();
  s->latency = std::make_shared<stats::latency::LatencyTracker>();
  s->slow_log = std::make_shared<stats::slowlog::SlowLog>();
  s->cluster = std::make_shared<::velmor::cluster::ClusterState>();
  // A monitor too far behind on its lines is closed like any client.
  s->monitors = std::make_shared<events::monitor::MonitorRegistry>(
      [registry = std::weak_ptr<clients::ClientRegistryInner>(s->registry)](uint64_t client) {
        if (const clients::ClientRegistry live = registry.lock()) live->kill(client);
      });
  s->waiters = std::make_shared<blocking::wait_table::WaitTable>();
  ::velmor::tracking::DEFAULT_MAX_KEYS.store(config::in_force::TRACKING_DEFAULT_MAX_KEYS.load(std::memory_order_relaxed),
                                             std::memory_order_relaxed);
  s->tracking_table = ::velmor::tracking::new_tracking_table();
  // Broadcast invalidations carry only keys the client's user may read; a
  // user no longer in the store may read none. The user store is read through
  // the services, since start-up may replace it after this.
  s->tracking_table->attach_read_test(
      [services = std::weak_ptr<Services>(s)](std::string_view user, std::string_view key) {
        const std::shared_ptr<Services> live = services.lock();
        if (live == nullptr || live->users == nullptr) return true;
        return live->users->read_user(user, [&](const ::velmor::acl::AclUser* u) {
          return u != nullptr && ::velmor::acl::may_read_key(*u, key);
        });
      });
  ::velmor::tracking::register_server(::velmor::store::identity_of(s->store), s->tracking_table, s->registry);
  return s;
}

}  // namespace velmor::commands

namespace velmor::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

// Whether the row of the command `name` has `flag`.
bool has_flag(std::string_view name, uint16_t flag) noexcept {
  const command_table::CommandRow* row = command_table::find_command(name);
  return row != nullptr && row->has(flag);
}

Outcome reply(std::string r) { return Outcome{std::move(r), Wait::none, false}; }
Outcome refuse(std::string_view text) { return reply(resp::write::resp_error(text)); }

bool exempt_from_min_replicas(std::string_view name) noexcept {
  return base::name_is(name, "EVAL") || base::name_is(name, "EVALSHA") || base::name_is(name, "EVAL_RO") || base::name_is(name, "EVALSHA_RO") || base::name_is(name, "FCALL") ||
         base::name_is(name, "FCALL_RO") || base::name_is(name, "SELECT") || base::name_is(name, "SCRIPT");
}

// Records a denial in the ACL log; its NOPERM text.
std::string logged_denial(const CommandContext& ctx, const acl::Denied& d) {
  const Services& svc = ctx.services;
  const char* reason = d.kind == acl::Denied::Kind::command ? "command"
                       : d.kind == acl::Denied::Kind::key   ? "key"
                                                            : "channel";
  svc.acl_log->record(reason, d.object, ctx.user, acl::log_client_info(*svc.registry, ctx.client_id, ctx.peer_addr));
  return d.message(ctx.user);
}

// The access-control check; nothing when the command may run. `row` is the
// command's row (null when unknown).
std::optional<Outcome> access_denied(CommandContext& ctx, std::string_view name,
                                     const command_table::CommandRow* row) {
  const Services& svc = ctx.services;
  // Not logged in: only the login and reset commands get this far, and they
  // need no rights.
  if (ctx.user.empty()) return std::nullopt;
  const acl::UserCheck v = acl::check_user(*svc.users, ctx.user, row, name, ctx.argv);
  if (v.user_missing) {
    // The user was deleted while the connection stayed authenticated as it: no
    // rules exist to allow anything, so refuse and end the connection.
    std::string text = "NOPERM User ";
    text += ctx.user;
    text += " no longer exists";
    return Outcome{resp::write::resp_error(text), Wait::none, true};
  }
  if (!v.denial) return std::nullopt;
  if (!command_table::registry::is_command(name)) return reply(unknown_command(ctx.argv));
  return refuse(logged_denial(ctx, *v.denial));
}

uint64_t micros(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Search-schema commands on a cluster reach the other masters once they hold
// here (or already held here).
void spread_schema_change(CommandContext& ctx, std::string_view name, std::string& out) {
  const Services& svc = ctx.services;
  if (!svc.cluster->enabled.load(std::memory_order_relaxed) || !has_flag(name, command_table::flag::SCHEMA) ||
      ctx.replicated || svc.repl->is_replica.load(std::memory_order_relaxed))
    return;
  if (!out.empty() && out[0] == '-') {
    std::string_view text(out);
    text.remove_prefix(1);
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
    if (!cluster::ddl::already_done(base::to_utf8_lossy(text))) return;
  }
  if (sync::write_gate::DEPTH != 0 || sync::command_gate::ALONE) return;
  if (std::optional<clients::ClientInfo> client = svc.registry->get(ctx.client_id))
    if (cluster::ddl::is_spreading_peer(*client)) return;
  if (std::optional<std::string> failure = cluster::ddl::forward(*svc.cluster, *svc.repl, ctx.argv))
    out = resp::write::resp_error(*failure);
}

}  // namespace

std::optional<std::string> access_refusal(CommandContext& ctx, std::string_view name, bool queued) {
  if (ctx.user.empty()) return std::nullopt;
  const command_table::CommandRow* row = command_table::find_command(name);
  const acl::UserCheck v = acl::check_user(*ctx.services.users, ctx.user, row, name, ctx.argv);
  if (v.user_missing || !v.denial) return std::nullopt;
  if (!command_table::registry::is_command(name)) return unknown_command(ctx.argv);
  if (std::optional<std::string> r = command_table::arity::check(row, ctx.argv)) return r;
  if (queued && (name == "PSYNC" || name == "SAVE" || name == "SHUTDOWN" || name == "SYNC"))
    return resp::write::resp_error("ERR Command not allowed inside a transaction");
  const std::string_view context = acl::LOG_CONTEXT;
  if (queued) acl::LOG_CONTEXT = "multi";
  std::string text = logged_denial(ctx, *v.denial);
  acl::LOG_CONTEXT = context;
  return resp::write::resp_error(text);
}

bool is_fast_command(std::string_view name) noexcept { return has_flag(name, command_table::flag::FAST); }
bool runs_while_loading(std::string_view name) noexcept { return has_flag(name, command_table::flag::LOADING); }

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
  ctx.left_unchanged = false;
  ++stats::TL_COMMANDS;

  char buf[32];
  std::string heap;
  const std::string_view name = upper_name(ctx.argv[0], buf, heap);

  // The one clock reading the command starts with (the caller's, when it
  // has just read the clock); the end reading is the next command's start.
  const int64_t start_us = ctx.clock_us != 0 ? ctx.clock_us : base::clock::mono_us();
  const Clock::time_point t0{std::chrono::microseconds(start_us)};
  const base::clock::CommandTime command_time(start_us);
  Outcome out = run_command(ctx, name, t0);
  // Claims of an alone take stay only while the request is held for them: a
  // re-run refused before the gate must not leave the gate half closed.
  if (ctx.parking != nullptr && out.wait != Wait::gate_closing && ctx.parking->closing.in_progress())
    ctx.parking->closing.abandon();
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
      ctx.services.latency->record(is_fast_command(name) ? "fast-command" : "command",
                                   static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX)));
  }

  if (ctx.blocking == nullptr || !ctx.blocking->parked) stats::cmdstats::record(name, ctx.argv, out.reply, elapsed);

  spread_schema_change(ctx, name, out.reply);
  return out;
}

Outcome run_command(CommandContext& ctx, std::string_view name, Clock::time_point t0) {
  const Argv argv = ctx.argv;
  const Services& svc = ctx.services;
  replication::ReplState& repl = *svc.repl;
  // Everything the table knows about the command, found once.
  const command_table::CommandRow* row = command_table::find_command(name);

  // 1. Arity: before anything that could refuse the command for another reason.
  if (std::optional<std::string> r = command_table::arity::check(row, argv)) return reply(std::move(*r));

  // 2. Cluster routing.
  bool asking = false;
  uint64_t snapshot = 0;
  if (svc.cluster->enabled.load(std::memory_order_relaxed) && !ctx.skip_routing) {
    if (base::name_is(name, "SELECT") && argv.size() >= 2 && argv[1] != "0") return refuse("ERR SELECT is not allowed in cluster mode");
    asking = svc.registry->get_asking(ctx.client_id);
    snapshot = client_pause::HANDOFF.load(std::memory_order_acquire) & ~client_pause::FLAG_BITS;
    std::optional<std::string> refusal = cluster::routing::refusal_for(ctx, name, asking);
    // ASKING serves exactly one command.
    if (asking) svc.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.asking = false; });
    if (refusal) return reply(std::move(*refusal));
  }

  const bool replicated = ctx.replicated;
  const bool is_replica = repl.is_replica.load(std::memory_order_relaxed);
  const bool is_write = replication::command_mutates_for_replication(row, name, argv);

  // 3. Read-only replica.
  if (is_replica && !replicated && replication::is_denied_on_readonly_replica(name, argv))
    return refuse("READONLY You can't write against a read only replica.");

  // 4. Minimum replicas.
  if (!replicated && repl.min_replicas_to_write.load(std::memory_order_relaxed) != 0 &&
      !exempt_from_min_replicas(name) && !sync::command_gate::ALONE && is_write && repl.lacks_good_replicas())
    return refuse("NOREPLICAS Not enough good replicas to write.");

  // 5. Loading.
  if (!replicated &&
      (::velmor::vector::SNAPSHOT_INDEX_REBUILD.load(std::memory_order_relaxed) ||
       (is_replica && repl.loading_full_sync.load(std::memory_order_relaxed))) &&
      !(row != nullptr && row->has(command_table::flag::LOADING)))
    return refuse("LOADING Velmor is loading the dataset into memory");

  // 6. Access rights, only while some connection is restricted.
  if (acl::RESTRICTED_CMD_CLIENTS.load(std::memory_order_relaxed) != 0 ||
      acl::RESTRICTED_KEY_CLIENTS.load(std::memory_order_relaxed) != 0)
    if (std::optional<Outcome> denied = access_denied(ctx, name, row)) return std::move(*denied);

  // 7. Memory estimate (memory_use recounts every 32nd call and near the limit).
  bool over = false;
  if (!is_replica && !replicated && RUNTIME_MAXMEMORY.load(std::memory_order_relaxed) != 0)
    over = mem::memory_use::over_limit();

  // 8. Out-of-memory admission; the refusal itself comes inside the gate.
  bool oom_ok;
  if (base::name_is(name, "FUNCTION") && argv.size() >= 2 && (is_word(argv[1], "LOAD") || is_word(argv[1], "RESTORE")))
    oom_ok = !over;
  else
    oom_ok = !(over && is_write) || keyspace::eviction::allowed_when_out_of_memory(name);

  if (base::name_is(name, "SELECT")) first_select_of_another_database(ctx);

  // 9. The gate and everything after it.
  return steps::enter_and_run(ctx, steps::Carry{name, row, t0, asking, snapshot, over, oom_ok, is_write});
}

}  // namespace velmor::pipeline
