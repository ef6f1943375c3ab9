/*
 * Runs commands through pipeline::execute_command in a context of their own and sorts the outcome
 * into refusal, error or success. with_hub assembles the services, and for_stream starts from its
 * result and swaps some of them for the server's. apply_command resolves the name, then refuses,
 * rewrites, rejects or runs the command; execute_applied does the running, with the expiry holds
 * raised around it. apply_command looks at the reply bytes only to detect errors and then drops
 * them, while execute_applied hands them back. tell_broadcasts is a separate step, left to the
 * caller after applying.
 */
#include "replica_client/apply_env.h"

#include <algorithm>

#include "acl/log.h"
#include "acl/users.h"
#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "clients/registry.h"
#include "cluster/state.h"
#include "events/keyspace_events.h"
#include "events/monitor.h"
#include "keyspace/expiry.h"
#include "persistence/aof/writer.h"
#include "pipeline/handler.h"
#include "replication/classify.h"
#include "replication/state.h"
#include "resp/write.h"
#include "stats/latency.h"
#include "stats/slowlog.h"
#include "tracking/tracking.h"

namespace velmor::replica_client {

namespace {

constexpr std::size_t LOGGED_REPLY_BYTES = 512;

// The reply of a command the stream may not carry.
std::string not_carried_reply(std::string_view name) {
  return resp::write::resp_error("ERR '" + base::to_utf8_lossy(name) +
                                 "' is not applied from a replication stream: only writes, SELECT, PING, REPLCONF, "
                                 "MULTI, EXEC, PUBLISH and SPUBLISH are");
}

// The level is tested first so that a suppressed warning costs no text conversion. A reply of
// "-ERR x\r\n" is logged as "ERR x"; one longer than the limit is cut before trimming and loses
// its tail.
void log_error_reply(std::string_view reply) {
  if (!base::loglevel::enabled(base::loglevel::WARN)) return;
  std::string_view text = reply.substr(0, LOGGED_REPLY_BYTES);
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  base::loglevel::write(base::loglevel::WARN,
                        "Replication: Replicated command error (non-fatal): " + base::to_utf8_lossy(text));
}

// The hash-field form of a per-member TTL command of another server family,
// or none when the command is not one (or not in a form that converts).
std::optional<std::vector<std::string>> member_ttl_as_hash_ttl(std::string_view name,
                                                                std::span<const std::string_view> argv) {
  // Stays empty for every form that does not convert, including a five-argument EXPIREMEMBER whose
  // unit is neither S nor MS. Such a command then goes through the ordinary carried_by_stream
  // check.
  std::string_view target;
  if (argv.size() == 4) {
    if (name == "EXPIREMEMBER")
      target = "HEXPIRE";
    else if (name == "EXPIREMEMBERAT")
      target = "HEXPIREAT";
    else if (name == "PEXPIREMEMBERAT")
      target = "HPEXPIREAT";
  } else if (argv.size() == 5 && name == "EXPIREMEMBER") {
    if (base::is_word(argv[4], "S"))
      target = "HEXPIRE";
    else if (base::is_word(argv[4], "MS"))
      target = "HPEXPIRE";
  }
  if (target.empty()) return std::nullopt;
  // The time moves ahead of the member, which becomes the single field: EXPIREMEMBER k m 10 turns
  // into HEXPIRE k 10 FIELDS 1 m, and EXPIREMEMBER k m 500 MS into HPEXPIRE k 500 FIELDS 1 m.
  return std::vector<std::string>{std::string(target), std::string(argv[1]), std::string(argv[3]), "FIELDS", "1",
                                  std::string(argv[2])};
}

}  // namespace

bool carried_by_stream(std::string_view name, bool writes) noexcept {
  using base::name_is;
  return writes || name_is(name, "SELECT") || name_is(name, "PING") || name_is(name, "REPLCONF") ||
         name_is(name, "MULTI") || name_is(name, "EXEC") || name_is(name, "PUBLISH") || name_is(name, "SPUBLISH");
}

std::unique_ptr<ReplicationApplyEnv> ReplicationApplyEnv::with_hub(const command_context::Services& server,
                                                                   replication::HubChannelSender hub,
                                                                   std::optional<replication::HubReceiver> receiver,
                                                                   std::unique_ptr<persistence::aof::AofSender> aof,
                                                                   bool log_to_aof) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<ReplicationApplyEnv> env(new ReplicationApplyEnv());
  env->aof_ = std::move(aof);
  env->hub_ = std::make_shared<replication::HubSender>(replication::HubSender{std::move(hub)});
  env->receiver_ = std::move(receiver);
  env->log_to_aof_ = log_to_aof;

  command_context::Services& s = env->services_;
  // Shared with the server: the data and what describes it.
  s.store = server.store;
  s.options = server.options;
  s.started = server.started;
  s.ts_labels = server.ts_labels;
  s.search = server.search;
  s.repl = server.repl;
  s.waiters = server.waiters;
  // Private to the context.
  s.propagation = env->hub_;
  s.events = std::make_shared<events::Publisher>();
  s.registry = clients::new_client_registry();
  s.users = std::make_shared<acl::Users>();
  s.acl_log = std::make_shared<acl::AclLog>();
  s.latency = std::make_shared<stats::latency::LatencyTracker>();
  s.slow_log = std::make_shared<stats::slowlog::SlowLog>(0);
  s.cluster = cluster::ClusterState::new_disabled();
  s.monitors = std::make_shared<events::monitor::MonitorRegistry>();
  s.tracking_table = tracking::new_tracking_table();
  return env;
}

std::unique_ptr<ReplicationApplyEnv> ReplicationApplyEnv::for_stream(const command_context::Services& server) {
  // No task reads the context's channel: what is sent into it is dropped.
  std::shared_ptr<replication::channel::Shared<replication::HubMsg>> shared;
  replication::HubChannelSender hub = replication::channel::make_unattached<replication::HubMsg>(shared);
  std::unique_ptr<ReplicationApplyEnv> env =
      with_hub(server, std::move(hub), std::nullopt, std::make_unique<persistence::aof::GlobalAofSender>(), true);
  command_context::Services& s = env->services_;
  // These assignments replace the fresh instances with_hub has just made, so they must come after
  // it. Services not named here, such as the user table and the slow log, stay private to the
  // stream.
  s.events = server.events;
  s.registry = server.registry;
  s.tracking_table = server.tracking_table;
  s.monitors = server.monitors;
  return env;
}

Applied ReplicationApplyEnv::apply_command(std::vector<std::string> argv, ApplyInputs in) {
  // The views point into argv, which this overload owns by value, so they hold until the inner
  // call has returned.
  std::vector<std::string_view> views(argv.begin(), argv.end());
  return apply_command(std::span<const std::string_view>(views), in);
}

Applied ReplicationApplyEnv::apply_command(std::span<const std::string_view> argv, ApplyInputs in) {
  Applied out;
  std::string reply;
  if (argv.empty()) {
    reply = execute_applied(argv, in);
  } else {
    // Looked up once, here when the caller did not: the check below and the
    // run share it.
    char buf[32];
    // buf, heap and here are declared outside the branch below because the looked-up name may
    // point into either buffer and in.looked points at here; all three must last through the run.
    std::string heap;
    Looked here;
    if (in.looked == nullptr) {
      here.name = pipeline::upper_name(argv[0], buf, heap);
      here.row = command_table::find_command(here.name);
      here.writes = replication::command_mutates_for_replication(here.row, argv);
      // in is this call's own copy, so the caller's ApplyInputs never ends up pointing at a local.
      in.looked = &here;
    }
    const std::string_view name = in.looked->name;
    // Tested before anything runs, so a refused RREPLAY leaves the dataset untouched.
    if (base::name_is(name, "RREPLAY")) {
      out.refusal = std::string(RREPLAY_REFUSAL);
      return out;
    }
    if (std::optional<std::vector<std::string>> hash_form = member_ttl_as_hash_ttl(name, argv)) {
      const std::string key = base::to_utf8_lossy(argv[1]);
      // Worded up front but used only if the rewritten command answers WRONGTYPE; otherwise it is
      // discarded.
      std::string refusal = "KeyDB's " + base::to_utf8_lossy(argv[0]) + " gave the member " +
                            base::to_utf8_lossy(argv[2]) + " of " + key + " its own TTL, and " + key +
                            " is not a hash: Velmor keeps no TTLs for set or sorted-set members, and following on "
                            "without it would keep the member after KeyDB deletes it";
      const std::vector<std::string_view> views(hash_form->begin(), hash_form->end());
      ApplyInputs as_hash = in;
      // The caller's look-up describes the original command. Left in place, it would run the
      // rewritten arguments under the old name and row; null makes the pipeline resolve the new
      // name itself.
      as_hash.looked = nullptr;
      reply = execute_applied(views, as_hash);
      // Only this error becomes a refusal. Any other error from the rewritten command falls
      // through to the check at the end and is merely logged.
      if (reply.size() >= 10 && reply.compare(0, 10, "-WRONGTYPE") == 0) {
        out.refusal = std::move(refusal);
        return out;
      }
    } else if (!carried_by_stream(name, in.looked->writes)) {
      reply = not_carried_reply(argv[0]);
    } else {
      reply = execute_applied(argv, in);
    }
  }
  // An error is recognised by its leading '-', which relies on execute_applied running commands
  // under RESP2. An empty reply counts as success.
  if (!reply.empty() && reply.front() == '-') {
    out.error_reply = true;
    log_error_reply(reply);
  }
  return out;
}

std::string ReplicationApplyEnv::execute_applied(std::span<const std::string_view> argv, ApplyInputs in) {
  namespace expiry = keyspace::expiry;
  // Both flags are read once into locals so that the decrements after the run match the increments
  // before it, even if the master's settings change meanwhile.
  const bool hold_keys = services_.repl->master_sends_expired_keys.load(std::memory_order_relaxed);
  const bool hold_fields = services_.repl->master_sends_expired_fields.load(std::memory_order_relaxed);
  if (hold_keys) ++expiry::HELD;
  if (hold_fields) ++expiry::FIELDS_HELD;

  command_context::CommandContext ctx{.argv = argv, .db = in.db, .services = services_};
  ctx.user = "default";
  ctx.peer_addr = in.client_addr;
  // apply_command depends on this protocol when it tests the first byte of the reply.
  ctx.protocol = 2;
  ctx.watch = in.watch;
  ctx.aof = aof_.get();
  ctx.logs = log_to_aof_;
  ctx.skip_routing = true;
  ctx.replicated = true;
  if (in.clock_us != nullptr) ctx.clock_us = *in.clock_us;
  // A look-up is used only when there is a name for it to describe; empty argv takes the plain
  // form and the pipeline decides the reply.
  std::string reply = in.looked != nullptr && !argv.empty()
                          ? pipeline::execute_command(ctx, in.looked->name, in.looked->row).reply
                          : pipeline::execute_command(ctx).reply;
  // Hands the clock reading on through the caller's cell: if this command ends at 5000, the next
  // one applied with the same cell starts out with 5000.
  if (in.clock_us != nullptr) *in.clock_us = ctx.clock_us;

  // The test against zero keeps the counter from being taken below zero should it have been
  // lowered during the run.
  if (hold_keys && expiry::HELD > 0) --expiry::HELD;
  if (hold_fields && expiry::FIELDS_HELD > 0) --expiry::FIELDS_HELD;
  return reply;
}

void ReplicationApplyEnv::tell_broadcasts() {
  // With no tracking client connected, this costs a single atomic load per applied command.
  if (clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) == 0) return;
  // In a for_stream context both objects are the server's, so the messages reach real clients; in
  // a plain with_hub context they are the private ones.
  tracking::flush_pending(*services_.tracking_table, *services_.registry, std::nullopt);
}

}  // namespace velmor::replica_client
