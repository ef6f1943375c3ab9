#include "commands/cluster/migration.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "acl/check.h"
#include "base/clock.h"
#include "base/loglevel.h"
#include "base/text.h"
#include "base/thread_names.h"
#include "cluster/bus/heartbeat.h"
#include "cluster/bus/manual_failover.h"
#include "cluster/migration/flow.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "command_table/arity.h"
#include "command_table/keyspec.h"
#include "command_table/table.h"
#include "command_table/write_class.h"
#include "command_context/held_results.h"
#include "commands/cluster/peer.h"
#include "keyspace/expiry.h"
#include "persistence/failpoints/failpoints.h"
#include "pipeline/dispatch.h"
#include "pipeline/handler.h"
#include "pipeline/side_effects.h"
#include "replication/state.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "search/catalogue.h"
#include "search/catalogue/schema_handover.h"
#include "sync/command_gate.h"
#include "sync/write_gate.h"
#include "sync/write_order.h"

namespace velmor::commands::cluster {

namespace {

namespace w = resp::write;
namespace cl = ::velmor::cluster;
namespace mig = ::velmor::cluster::migration;
namespace loglvl = base::loglevel;

// Per worker: the deletions started for held requests, by client id (a
// connection stays on its worker); an entry is dropped by the request's run
// after it ended, or, for a client that left, when a later one is added.
thread_local absl::flat_hash_map<uint64_t, std::shared_ptr<std::atomic<bool>>> FINISHING;

Reply syntax_error() { return w::resp_error(resp::errors::SYNTAX); }

std::string upper_text(std::string_view bytes) {
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s) c = base::ascii_upper(c);
  return s;
}

// ---- CLUSTER MIGRATION --------------------------------------------------------------------

w::Frame capped_integer(uint64_t v) { return w::resp_integer(static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX))); }

w::Frame status_row(const mig::Task& t, uint8_t proto) {
  std::vector<w::Frame> e;
  e.reserve(26);
  auto pair = [&](std::string_view key, w::Frame value) {
    e.push_back(w::resp_bulk(key));
    e.push_back(std::move(value));
  };
  pair("id", w::resp_bulk(t.id));
  pair("slots", w::resp_bulk(mig::ranges_text(t.ranges)));
  pair("source", w::resp_bulk(t.source.view()));
  pair("dest", w::resp_bulk(t.dest.view()));
  pair("operation", w::resp_bulk(mig::operation_name(t.operation)));
  pair("state", w::resp_bulk(mig::state_name(t.state)));
  pair("last_error", w::resp_bulk(t.last_error));
  pair("retries", capped_integer(t.retries));
  pair("create_time", capped_integer(t.create_time));
  pair("start_time", capped_integer(t.start_time));
  pair("end_time", capped_integer(t.end_time));
  pair("write_pause_ms", capped_integer(t.write_pause_ms));
  pair("capture_pause_ms", capped_integer(t.capture_pause_ms));
  return w::resp_map_for(proto, std::move(e));
}

// The task id a selector names: none for ALL; a syntax error otherwise.
std::variant<std::optional<std::string>, Reply> selector(Argv rest) {
  if (rest.size() == 1 && is_word(rest[0], "ALL")) return std::optional<std::string>();
  if (rest.size() == 2 && is_word(rest[0], "ID")) return std::optional<std::string>(base::to_utf8_lossy(rest[1]));
  return syntax_error();
}

Reply migration_import(CommandContext& ctx) {
  cl::ClusterState& s = *ctx.services.cluster;
  auto parsed = mig::parse_ranges(ctx.argv.subspan(3));
  if (std::string* e = std::get_if<std::string>(&parsed)) return w::resp_error("ERR " + *e);
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error("ERR This instance has cluster support disabled");
  if (s.my_master_id()) return w::resp_error("ERR slots can only be imported by a master");
  if (s.lost_dataset.load(std::memory_order_acquire))
    return w::resp_error(
        "ERR this node came back without its dataset and serves none of its slots: it takes none over until a "
        "replica that holds its data takes over, or its replicas answer that they hold nothing either");
  std::vector<mig::Range>& ranges = std::get<std::vector<mig::Range>>(parsed);
  auto owner = mig::single_owner(s, ranges);
  if (std::string* e = std::get_if<std::string>(&owner)) return w::resp_error("ERR " + *e);
  mig::Task task;
  task.id = cl::node::generate_node_id().str();
  task.ranges = std::move(ranges);
  task.source = std::get<cl::NodeId>(owner);
  task.dest = s.my_node_id();
  task.operation = mig::Operation::Import;
  task.create_time = base::clock::real_ms();
  task.last_heard->store(task.create_time);
  const std::string id = task.id;
  if (std::optional<std::string> e = s.registry.add(std::move(task))) return w::resp_error("ERR " + *e);
  mig::save_imports(s);
  if (std::optional<std::string> e = mig::start_import(mig::Env::from_ctx(ctx), id)) {
    s.registry.finish(id, mig::TaskState::Failed, *e);
    mig::save_imports(s);
    return w::resp_error("ERR could not start the import thread: " + *e);
  }
  return w::resp_bulk(id);
}

// ---- CLUSTER SYNCSLOTS --------------------------------------------------------------------

Reply outcome(const std::optional<std::string>& e) { return e ? w::resp_error("ERR " + *e) : w::resp_simple("OK"); }

Reply syncslots_start(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 7) return syntax_error();
  const std::optional<cl::NodeId> node = cl::node::parse_node_id(argv[4]);
  if (!node) return w::resp_error("ERR Invalid node id");
  Argv bounds = argv.subspan(5);
  // TOKEN closes the request: the proof this source presents with its
  // TAKEOVER. A destination that gives none gets a TAKEOVER without one.
  std::string token;
  if (bounds.size() >= 4 && is_word(bounds[bounds.size() - 2], "TOKEN")) {
    if (!cl::node::parse_node_id(bounds.back())) return w::resp_error("ERR Invalid takeover token");
    token = std::string(bounds.back());
    bounds = bounds.first(bounds.size() - 2);
  }
  auto parsed = mig::parse_ranges(bounds);
  if (std::string* e = std::get_if<std::string>(&parsed)) return w::resp_error("ERR " + *e);
  return outcome(mig::start_source(mig::Env::from_ctx(ctx), base::to_utf8_lossy(argv[3]), *node,
                                   std::move(std::get<std::vector<mig::Range>>(parsed)), std::move(token)));
}

bool in_task(const mig::Task& t, uint16_t slot) {
  for (const mig::Range& r : t.ranges)
    if (slot >= r.first && slot <= r.second) return true;
  return false;
}

// The import a SYNCSLOTS request from this connection may still feed.
std::optional<mig::Task> live_import(const CommandContext& ctx, const std::string& id) {
  std::optional<mig::Task> t = ctx.services.cluster->registry.get(id);
  if (!t || t->operation != mig::Operation::Import || !t->in_progress() || t->cancel->load() ||
      t->abandoned->load() || ctx.client_id <= t->attempt->load())
    return std::nullopt;
  return t;
}

// A forwarded write or schema item that failed here: the copy no longer
// follows the source, and the source gives the attempt up on this reply.
// The first such failure of an attempt is logged, with what failed, and kept
// on the task for the import thread.
Reply not_taken(const CommandContext& ctx, const mig::Task& task, const std::string& what, Reply reply) {
  bool first = false;
  (void)ctx.services.cluster->registry.update(task.id, mig::Operation::Import, [&](mig::Task& t) {
    // A connection of an earlier attempt speaks for none now.
    if (!t.apply_failure.empty() || ctx.client_id <= t.attempt->load()) return;
    t.apply_failure = what;
    first = true;
  });
  if (first)
    loglvl::log_at(loglvl::WARN, "Cluster: Import of slots " + mig::ranges_text(task.ranges) + " from " +
                                     task.source.str() + ": " + what);
  return reply;
}

std::string error_text(const Reply& reply) {
  std::string error = reply.substr(reply.empty() || reply[0] != '-' ? 0 : 1);
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  return error;
}

Reply not_applied(const CommandContext& ctx, const mig::Task& task, std::string_view name, std::string_view key,
                  Reply reply) {
  const std::string what = "could not apply the forwarded " + std::string(name) + " of '" +
                           base::to_utf8_lossy(key) + "': " + error_text(reply);
  return not_taken(ctx, task, what, std::move(reply));
}

// The command gate and the write-gate slot a write holds, in that order: on
// a worker each is tried once (the request is held and tried again), on any
// other thread waited for.
struct WriteEntry {
  std::optional<sync::command_gate::Guard> gate;
  std::optional<sync::write_gate::WriteGuard> slot;
};

bool enter_as_write(bool worker, WriteEntry& e) {
  if (worker) {
    e.gate = sync::command_gate::try_enter();
  } else {
    e.gate.emplace(sync::command_gate::enter());
  }
  if (!e.gate) return false;
  if (worker) {
    e.slot = sync::write_gate::try_enter();
  } else {
    e.slot.emplace(sync::write_gate::enter());
  }
  return e.slot.has_value();
}

Reply syncslots_apply(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() == 4) return syntax_error();
  const std::string id = base::to_utf8_lossy(argv[3]);
  auto none = [] { return w::resp_error("ERR no such import in progress"); };
  std::optional<mig::Task> task = live_import(ctx, id);
  if (!task) return none();
  // A node that became a replica mid-import holds its master's data: a key
  // the source forwards now would be one its master never had.
  if (!ctx.replicated && (ctx.services.repl->is_replica.load() || ctx.services.cluster->my_master_id()))
    return w::resp_error("ERR this node has become a replica");
  task->last_heard->store(base::clock::real_ms());
  const Argv cmd = argv.subspan(4);
  const std::string name = upper_text(cmd[0]);
  const command_table::CommandRow* row = command_table::find_command(name);
  if (!command_table::command_mutates_for_replication(row, cmd))
    return w::resp_error("ERR only writes can be applied to an importing slot");
  task = ctx.services.cluster->registry.get(id);
  if (!task) return none();
  const command_table::keyspec::Keys keys = command_table::keyspec::key_positions(row, cmd);
  auto outside = [] { return w::resp_error("ERR the command's keys are not in the importing slots"); };
  if (keys.empty()) return outside();
  std::vector<std::string_view> key_words;
  for (const std::size_t p : keys) {
    if (p >= cmd.size() || !in_task(*task, cl::key_hash_slot(cmd[p]))) return outside();
    key_words.push_back(cmd[p]);
  }

  // The embedded command runs without the pipeline's checks, so it gets the
  // two that keep bad input and other users' keys out: its argument count
  // and the caller's rights on it and its keys.
  CommandContext sub = ctx;
  sub.argv = cmd;
  sub.skip_routing = true;
  sub.left_unchanged = false;
  // Never a blocking wait: the request carries the command, not a client.
  sub.blocking = nullptr;
  if (std::optional<std::string> r = command_table::arity::check(row, cmd))
    return not_applied(ctx, *task, name, key_words.front(), std::move(*r));
  // As in the pipeline: while no connection is restricted, every user may.
  if (acl::RESTRICTED_CMD_CLIENTS.load(std::memory_order_relaxed) != 0 ||
      acl::RESTRICTED_KEY_CLIENTS.load(std::memory_order_relaxed) != 0)
    if (std::optional<pipeline::Outcome> r = pipeline::access_refusal(sub, name, false)) {
      // A login whose user is gone has no rights left: the command is refused
      // like any other (the connection ends at its next request).
      Reply refused = r->login_gone ? w::resp_error("NOPERM User " + std::string(ctx.user) + " no longer exists")
                                    : std::move(r->reply);
      return not_applied(ctx, *task, name, key_words.front(), std::move(refused));
    }

  const bool worker = ctx.parking != nullptr;
  WriteEntry entry;
  if (!enter_as_write(worker, entry)) return std::string(pipeline::HELD_MARKER);
  sync::write_order::OrderGuard stripes;
  {
    const sync::write_order::TryOnly scope(worker);
    stripes = sync::write_order::lock_keys(ctx.db, key_words);
    if (scope.refused()) return std::string(pipeline::HELD_MARKER);
  }
  Reply out;
  {
    // The keys of importing slots end by the source's word alone: a key or
    // field past its deadline here is still the source's live one until its
    // forwarded deletion comes, and the write acts on it as the source's did.
    const keyspace::expiry::HoldScope held(true);
    MaybeReply reply = pipeline::dispatch_command_handlers(sub, name);
    out = reply ? std::move(*reply) : w::resp_error("ERR unknown command");
    (void)pipeline::write_side_effects(sub, name, out, true);
  }
  ctx.left_unchanged = false;
  if (!out.empty() && out[0] == '-') return not_applied(ctx, *task, name, key_words.front(), std::move(out));
  return w::resp_simple("OK");
}

// The differences a refusal of the source's schema names, at most; the
// rest are counted.
constexpr std::size_t DIFFERENCES_NAMED = 8;

// SYNCSLOTS SCHEMA <id> (<count> <word>...)...: the source's search schema,
// sent before any key of the attempt (search/catalogue/schema_handover.h).
// What this node lacks is made by running the item's own command here, as
// the connection's user, so that it reaches the replicas and the log as that
// command; an item this node holds otherwise refuses the whole before
// anything changes, and the import gives the attempt up as one whose write
// failed. A command that fails midway (a change made meanwhile by a client)
// leaves what was made before it, all of it the source's, and fails the
// attempt; the next compares again.
Reply syncslots_schema(CommandContext& ctx) {
  // The source's schema, taken in without being spread: only the source's
  // own connection may hand it over.
  if (std::optional<Reply> refused = unless_from_a_node(ctx, "CLUSTER SYNCSLOTS SCHEMA")) return std::move(*refused);
  const Argv argv = ctx.argv;
  const std::string id = base::to_utf8_lossy(argv[3]);
  std::optional<mig::Task> task = live_import(ctx, id);
  if (!task) return w::resp_error("ERR no such import in progress");
  if (proven_node(ctx) != task->source.view())
    return w::resp_error("ERR only the source of this import, " + task->source.str() + ", hands its schema over");
  task->last_heard->store(base::clock::real_ms());
  std::vector<Argv> items;
  for (std::size_t at = 4; at < argv.size();) {
    const std::optional<uint64_t> n = base::read_unsigned(argv[at], argv.size() - at - 1);
    if (!n || *n == 0) return syntax_error();
    items.push_back(argv.subspan(at + 1, *n));
    at += 1 + *n;
  }
  ::velmor::search::dicts::Table& dictionaries = ::velmor::search::catalogue_of(ctx.services.store)->dictionaries();
  const ::velmor::search::SchemaComparison compared =
      ::velmor::search::compare_schema(*ctx.services.search, dictionaries, items);
  if (!compared.refusal.empty()) return w::resp_error("ERR " + compared.refusal);
  if (!compared.differences.empty()) {
    std::string what = "could not take the source's search schema, which this node holds otherwise: ";
    const std::size_t named = std::min(compared.differences.size(), DIFFERENCES_NAMED);
    for (std::size_t i = 0; i < named; ++i) {
      if (i != 0) what += "; ";
      what += compared.differences[i];
    }
    if (named < compared.differences.size())
      what += "; and " + std::to_string(compared.differences.size() - named) + " more";
    return not_taken(ctx, *task, what, w::resp_error("ERR " + what));
  }
  if (compared.missing.empty()) return w::resp_simple("OK");

  // As APPLY: the gate and the write-gate slot a write holds. Schema
  // commands name no key, so no stripe is taken (the first index of the
  // store waits on every stripe, which it must not hold itself).
  WriteEntry entry;
  if (!enter_as_write(ctx.parking != nullptr, entry)) return std::string(pipeline::HELD_MARKER);
  for (const std::size_t i : compared.missing) {
    const Argv cmd = items[i];
    const std::string name = upper_text(cmd[0]);
    const command_table::CommandRow* row = command_table::find_command(name);
    auto failed = [&](Reply reply) {
      const std::string what = "could not apply the source's " + name + " of '" + base::to_utf8_lossy(cmd[1]) +
                               "': " + error_text(reply);
      return not_taken(ctx, *task, what, std::move(reply));
    };
    CommandContext sub = ctx;
    sub.argv = cmd;
    sub.skip_routing = true;
    sub.left_unchanged = false;
    sub.blocking = nullptr;
    if (std::optional<std::string> r = command_table::arity::check(row, cmd)) return failed(std::move(*r));
    if (acl::RESTRICTED_CMD_CLIENTS.load(std::memory_order_relaxed) != 0 ||
        acl::RESTRICTED_KEY_CLIENTS.load(std::memory_order_relaxed) != 0)
      if (std::optional<pipeline::Outcome> r = pipeline::access_refusal(sub, name, false))
        return failed(r->login_gone ? w::resp_error("NOPERM User " + std::string(ctx.user) + " no longer exists")
                                    : std::move(r->reply));
    MaybeReply reply = pipeline::dispatch_command_handlers(sub, name);
    Reply out = reply ? std::move(*reply) : w::resp_error("ERR unknown command");
    (void)pipeline::write_side_effects(sub, name, out, command_table::command_mutates_for_replication(row, cmd));
    ctx.left_unchanged = false;
    if (!out.empty() && out[0] == '-') return failed(std::move(out));
  }
  return w::resp_simple("OK");
}

constexpr std::string_view STREAM_PING = "*1\r\n$4\r\nPING\r\n";

// SYNCSLOTS REPLICAS <id> <n> <token>: the source holds the slots' keys on n
// replicas that writes to them may have been acknowledged by; see
// replicas_refusal.
Reply syncslots_replicas(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 6) return syntax_error();
  const std::string id = base::to_utf8_lossy(argv[3]);
  const std::optional<uint64_t> needed = base::read_unsigned(argv[4], UINT64_MAX);
  if (!needed) return syntax_error();
  const std::optional<std::string> refused =
      mig::replicas_refusal(*ctx.services.cluster, *ctx.services.repl, id, ctx.client_id, argv[5], *needed);
  // Something new in the stream, so that the source's WAIT that follows
  // counts only replicas that answer now: one stopped a moment ago has
  // acknowledged all it had been sent, and would count, then take the copy
  // only once the attempt that sent it was given up.
  if (!refused && *needed != 0)
    ::velmor::replication::propagate_in_order(*ctx.services.repl, ctx.services.propagation.get(),
                                              std::string(STREAM_PING));
  return outcome(refused);
}

void held_back(mig::Failpoint& f, std::string_view text) {
  if (const std::optional<uint64_t> d = mig::test_failpoint(f)) {
    loglvl::log_at(loglvl::WARN, std::string(text) + mig::duration_text(*d));
    mig::test_sleep(*d);
  }
}

// The claim goes to every node now, with the answer.
void announce(std::string_view id, const std::shared_ptr<cl::ClusterState>& state) {
  // Tests hold the answer here, the replicas having heard the claim and
  // nobody else, to stop the node before the source hears of it.
  persistence::failpoints::failpoint("slot-takeover-answering");
  state->announce_withheld(id);
  cl::bus::spawn_heartbeat_round(state);
}

// The end of a claim that waits for this node's replicas: completed once
// they heard it, or given back when the node timeout ran out first (their
// silence says nothing of what they heard, and a replica elected in this
// node's place claims only the slots it knew it to own). The source keeps
// the slots' keys until it has the answer, whose value follows the outcome.
struct ClaimWait {
  std::shared_ptr<cl::ClusterState> state;
  std::string id;
  std::shared_ptr<const cl::bus::HeardRound> heard;
  uint64_t since_us = 0;
  uint64_t deadline_us = 0;
  bool old_source = false;  // it gave no token: it knows only the error
  std::atomic<bool> settling{false};
  std::atomic<bool> done{false};
  Reply reply;  // written before `done`

  bool due() const { return heard->all_heard() || static_cast<uint64_t>(base::clock::mono_us()) >= deadline_us; }
  // Settles the claim and the answer, once, on whichever thread comes first;
  // false when another has it in hand.
  bool settle() {
    if (settling.exchange(true, std::memory_order_acq_rel)) return false;
    const bool all = heard->all_heard();
    const uint64_t waited_ms = (static_cast<uint64_t>(base::clock::mono_us()) - since_us) / 1000;
    const std::string why = std::to_string(heard->answered.load()) + " of the " + std::to_string(heard->asked()) +
                            " replica(s) of this node heard its claim of the slots within " +
                            std::to_string(waited_ms) + " ms (the node timeout): the slots stay with the source";
    const mig::TakeOverEnd end = mig::settle_take_over(*state, id, all, why);
    if (end.kind == mig::TakeOverEnd::Kind::completed) {
      announce(id, state);
      reply = outcome(std::nullopt);
    } else {
      // Nothing of this claim is announced: the slots are the source's here.
      state->announce_withheld(id);
      // The epoch it was made at, for the source to claim the slots again
      // above it.
      reply = end.kind == mig::TakeOverEnd::Kind::given_back && !old_source
                  ? w::resp_integer(static_cast<int64_t>(end.epoch))
                  : w::resp_error("ERR " + why);
    }
    done.store(true, std::memory_order_release);
    return true;
  }
};

// The connection's own re-run settles the claim as soon as its fact is
// known, so that the claim goes to every node with the answer. For a source
// whose connection went, a thread of the claim's own settles it a moment
// later, so that it still ends by the node timeout.
constexpr auto RERUN_GRACE = std::chrono::milliseconds(100);

void settle_unless_answered(const std::shared_ptr<ClaimWait>& wait) {
  base::thread_names::set_current("velmor-takeover");
  while (!wait->done.load(std::memory_order_acquire) && !wait->due())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto until = std::chrono::steady_clock::now() + RERUN_GRACE;
  while (!wait->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)wait->settle();
}

// A take-over's answer, held while its claim waits for the replicas.
struct HeardWork {
  std::shared_ptr<ClaimWait> wait;
  bool ready() const {
    if (wait->done.load(std::memory_order_acquire)) return true;
    return !wait->settling.load(std::memory_order_acquire) && wait->due();
  }
  Reply take() const {
    // The claim's thread may have taken it in hand since ready(): it ends
    // in a moment.
    if (!wait->settle())
      while (!wait->done.load(std::memory_order_acquire)) std::this_thread::yield();
    held_back(mig::TEST_TAKEOVER_REPLY_DELAY, "Cluster: (test) the TAKEOVER's reply is held back ");
    return wait->reply;
  }
};
// The take-overs of this worker's connections whose answer waits for that.
thread_local command_context::HeldResults<Reply, HeardWork> TAKEOVERS_HEARD;

Reply syncslots_takeover(CommandContext& ctx) {
  const std::string id = base::to_utf8_lossy(ctx.argv[3]);
  const std::string_view token = ctx.argv.size() > 4 ? ctx.argv[4] : std::string_view();
  cl::ClusterState& s = *ctx.services.cluster;
  // A re-run: the claim has settled, or waits still.
  if (std::optional<Reply> answer = TAKEOVERS_HEARD.collect(ctx, std::string(pipeline::HELD_MARKER)))
    return std::move(*answer);
  if (const std::optional<uint64_t> d = mig::test_failpoint(mig::TEST_TAKEOVER_DELAY)) {
    loglvl::log_at(loglvl::WARN, "Cluster: (test) TAKEOVER waits " + mig::duration_text(*d) + " before it takes the slots");
    mig::test_sleep(*d);
  }
  // Tests hold the take-over here, the source waiting for its answer, to act
  // on the cluster before the slots are claimed.
  persistence::failpoints::failpoint("slot-takeover-claiming");
  std::optional<std::string> result;
  if (const std::optional<uint64_t> d = mig::test_failpoint(mig::TEST_TAKEOVER_LOST)) {
    mig::TEST_BUS_MUTED.store(true);
    result = mig::take_over_now(s, id, ctx.client_id, token);
    loglvl::log_at(loglvl::WARN, "Cluster: (test) the TAKEOVER's reply and claim are held back " + mig::duration_text(*d));
    mig::test_sleep(*d);
    mig::TEST_BUS_MUTED.store(false);
    held_back(mig::TEST_TAKEOVER_REPLY_DELAY, "Cluster: (test) the TAKEOVER's reply is held back ");
    return outcome(result);
  }
  // The claim leaves at once rather than with the next heartbeat, and the
  // source, which deletes the slots' keys once answered (or once it hears
  // the claim), is answered only when this node's replicas have heard it:
  // one elected in its place must know the slots it took, or they stay with
  // a source that let them go. Until then only the replicas hear it; if they
  // do not within the node timeout, however slowly they go, the claim is
  // given back and the source keeps the slots and their keys.
  const uint64_t now = base::clock::mono_us();
  const uint64_t deadline = now + s.node_timeout_ms * 1000;
  // Withheld a node timeout past the answer's deadline: the answer ends it,
  // and a heartbeat between the two must not carry the claim first however
  // slowly the answer goes out.
  if (const std::optional<mig::Task> task = s.registry.get(id))
    s.withhold_claims(id, task->ranges, static_cast<int64_t>(deadline + s.node_timeout_ms * 1000));
  result = mig::claim_for_import(s, id, ctx.client_id, token);
  if (result) {
    // Nothing was claimed: nothing to announce.
    s.announce_withheld(id);
    held_back(mig::TEST_TAKEOVER_REPLY_DELAY, "Cluster: (test) the TAKEOVER's reply is held back ");
    return outcome(result);
  }
  auto wait = std::make_shared<ClaimWait>();
  wait->state = ctx.services.cluster;
  wait->id = id;
  wait->heard = cl::bus::spawn_round_heard_by_replicas(ctx.services.cluster, static_cast<int64_t>(deadline));
  wait->since_us = now;
  wait->deadline_us = deadline;
  wait->old_source = token.empty();
  // A plain thread may wait here; a worker holds the request.
  if (ctx.parking == nullptr) {
    while (!wait->due()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else if (!wait->due()) {
    try {
      std::thread(settle_unless_answered, wait).detach();
      TAKEOVERS_HEARD.hold(ctx, HeardWork{wait});
      return std::string(pipeline::HELD_MARKER);
    } catch (const std::system_error&) {
      // No thread to settle it for a connection that goes: this worker
      // waits for the replicas this once.
      while (!wait->due()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return HeardWork{wait}.take();
}

Reply syncslots_fail(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  cl::ClusterState& s = *ctx.services.cluster;
  const std::string id = base::to_utf8_lossy(argv[3]);
  const std::string message = argv.size() > 4 ? base::to_utf8_lossy(argv[4]) : std::string();
  Argv rest = argv.size() > 5 ? argv.subspan(5) : Argv();
  std::optional<cl::NodeId> from;
  if (rest.size() >= 2 && is_word(rest[rest.size() - 2], "FROM")) {
    from = cl::node::parse_node_id(rest.back());
    if (!from) return w::resp_error("ERR Invalid node id");
    rest = rest.first(rest.size() - 2);
  }
  std::vector<mig::Range> ranges;
  if (!rest.empty()) {
    auto parsed = mig::parse_ranges(rest);
    if (std::string* e = std::get_if<std::string>(&parsed)) return w::resp_error("ERR " + *e);
    ranges = std::move(std::get<std::vector<mig::Range>>(parsed));
  }
  const std::optional<mig::Task> newest = s.registry.get(id);
  if (from && newest && newest->operation == mig::Operation::Import && newest->source != *from)
    return w::resp_error("ERR " + from->str() + " is not the source of this import's current attempt");
  if (rest.empty() && newest) ranges = newest->ranges;
  bool owned = false;
  for (const uint16_t slot : mig::slots_of(ranges))
    if (s.owns_slot(slot)) {
      owned = true;
      break;
    }
  std::optional<std::string> refusal;
  std::optional<uint64_t> given_back;
  const bool found = s.registry.update(id, mig::Operation::Import, [&](mig::Task& t) {
    if (t.state == mig::TaskState::Completed) {
      refusal = "the slots have been taken over";
    } else if (t.taking_over) {
      // Its claim waits for this node's replicas (this node owns the slots
      // meanwhile), or is being made.
      refusal = "the slots are being taken over";
    } else if (owned) {
      refusal = "the slots have been taken over";
    } else if (from && t.given_back_at != 0) {
      // Claimed and given back: the epoch the source claims them again above.
      given_back = t.given_back_at;
    } else {
      t.last_error = message;
      t.abandoned->store(true);
    }
  });
  if (given_back) return w::resp_integer(static_cast<int64_t>(*given_back));
  // Asked by a source about its attempt, which this node no longer knows: it
  // restarted since. Its files, saved before its claim left, gave it the slots
  // if it took them over; without its dataset it gives them up to the
  // source's claim, and only its replica, by claiming them, can tell.
  if (!found) {
    if (from && s.lost_dataset.load(std::memory_order_acquire)) {
      refusal = std::string(mig::IMPORT_FORGOTTEN_WITHOUT_DATASET);
    } else if (owned) {
      refusal = "the slots have been taken over";
    } else if (from) {
      refusal = std::string(mig::IMPORT_FORGOTTEN);
    }
  }
  return outcome(refusal);
}

}  // namespace

Reply cmd_migration(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return w::resp_error("ERR wrong number of arguments for 'cluster|migration' command");
  const std::string sub = upper_text(argv[2]);
  cl::ClusterState& s = *ctx.services.cluster;
  if (sub == "IMPORT") return migration_import(ctx);
  if (sub == "CANCEL") {
    auto sel = selector(argv.subspan(3));
    if (Reply* e = std::get_if<Reply>(&sel)) return std::move(*e);
    const std::optional<std::string>& id = std::get<std::optional<std::string>>(sel);
    return w::resp_integer(static_cast<int64_t>(
        s.registry.cancel(id ? std::optional<std::string_view>(*id) : std::nullopt)));
  }
  if (sub == "STATUS") {
    std::optional<std::string> id;
    if (argv.size() > 3) {
      auto sel = selector(argv.subspan(3));
      if (Reply* e = std::get_if<Reply>(&sel)) return std::move(*e);
      id = std::get<std::optional<std::string>>(sel);
    }
    std::vector<w::Frame> rows;
    for (const mig::Task& t : s.registry.all())
      if (!id || t.id == *id) rows.push_back(status_row(t, ctx.protocol));
    return w::resp_array(std::move(rows));
  }
  return w::resp_error("ERR unknown CLUSTER MIGRATION subcommand '" + sub + "'");
}

Reply cmd_syncslots(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 4) return w::resp_error("ERR wrong number of arguments for 'cluster|syncslots' command");
  const std::string sub = upper_text(argv[2]);
  if (sub == "START") return syncslots_start(ctx);
  if (sub == "APPLY") return syncslots_apply(ctx);
  if (sub == "SCHEMA") return syncslots_schema(ctx);
  if (sub == "REPLICAS") return syncslots_replicas(ctx);
  if (sub == "TAKEOVER") return syncslots_takeover(ctx);
  if (sub == "FAIL") return syncslots_fail(ctx);
  if (sub == "CANCEL") {
    (void)ctx.services.cluster->registry.cancel(std::string_view(base::to_utf8_lossy(argv[3])));
    return w::resp_simple("OK");
  }
  return w::resp_error("ERR unknown CLUSTER SYNCSLOTS subcommand '" + sub + "'");
}

std::optional<Reply> before_slots_come(const CommandContext& ctx, std::span<const uint16_t> slots,
                                       std::string_view command) {
  const mig::Env env = mig::Env::from_ctx(ctx);
  // A plain thread may wait for the deletion; so may a command that holds
  // the gate alone or its write-gate slot, which is told to try again.
  if (ctx.parking == nullptr || sync::command_gate::ALONE || sync::write_gate::DEPTH != 0) {
    if (std::optional<std::string> e = mig::delete_before_coming(env, slots, command, std::nullopt))
      return w::resp_error(*e);
    return std::nullopt;
  }
  // A worker never waits: the deletion runs on a thread of its own while the
  // request is held, and the request's next run after it ended goes on.
  if (const auto it = FINISHING.find(ctx.client_id); it != FINISHING.end()) {
    if (!it->second->load(std::memory_order_acquire)) return std::string(pipeline::HELD_MARKER);
    FINISHING.erase(it);
    return std::nullopt;
  }
  if (ctx.services.cluster->deletions->still_deleting(slots).empty()) return std::nullopt;
  absl::erase_if(FINISHING, [](const auto& entry) { return entry.second->load(std::memory_order_acquire); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([env, done, list = std::vector<uint16_t>(slots.begin(), slots.end()), reason = std::string(command)] {
      (void)mig::delete_before_coming(env, list, reason, std::nullopt);
      done->store(true, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    if (std::optional<std::string> e = mig::delete_before_coming(env, slots, command, std::nullopt))
      return w::resp_error(*e);
    return std::nullopt;
  }
  FINISHING.emplace(ctx.client_id, std::move(done));
  return std::string(pipeline::HELD_MARKER);
}

}  // namespace velmor::commands::cluster
