#include "commands/transaction/transaction.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>

#include "base/clock.h"
#include "base/names.h"
#include "base/text.h"
#include "client_pause/client_pause.h"
#include "cluster/routing.h"
#include "command_table/arity.h"
#include "command_table/registry.h"
#include "command_table/table.h"
#include "command_table/turn_on_order.h"
#include "config/settings_in_force.h"
#include "keyspace/eviction.h"
#include "keyspace/expiry.h"
#include "keyspace/lazyfree.h"
#include "mem/memory_use.h"
#include "persistence/aof/turn_on.h"
#include "persistence/aof/writer.h"
#include "pipeline/dispatch.h"
#include "pubsub/subscriptions.h"
#include "replication/state.h"
#include "replication/write_stream.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "stats/cmdstats/cmdstats.h"
#include "sync/command_gate.h"
#include "sync/write_gate.h"

namespace velmor::commands::transaction {

namespace {

namespace w = resp::write;
using pipeline::Outcome;
using pipeline::Wait;

Outcome answer(std::string reply) { return Outcome{std::move(reply), Wait::none, false}; }
Outcome hold(Wait wait) { return Outcome{{}, wait, false}; }

// The refusal's text without its leading '-' and trailing CR LF (or other
// trailing whitespace), as UTF-8.
std::string error_text(std::string_view frame) {
  std::string text = base::to_utf8_lossy(frame);
  const std::size_t first = text.find_first_not_of('-');
  text.erase(0, first == std::string::npos ? text.size() : first);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

std::string abort_because(std::string_view text) {
  std::string t(EXECABORT_BECAUSE);
  t += text;
  return w::resp_error(t);
}

// A search-schema command queued on a cluster.
std::string not_spread_in_transaction(std::string_view name) {
  return "ERR " + std::string(name) +
         " is not allowed inside MULTI in cluster mode: a search-schema change must reach every master, "
         "which a transaction cannot wait for";
}

// Commands a transaction may not hold.
constexpr std::array<std::string_view, 4> NOT_QUEUED = {"PSYNC", "SAVE", "SHUTDOWN", "SYNC"};
static_assert(sorted_unique(NOT_QUEUED));

// Why a command may not be queued, or nothing, once its user's rights have
// allowed it (pipeline::access_refusal). `name` is upper-cased.
std::optional<std::string> queue_refusal(CommandContext& ctx, std::string_view name) {
  const Argv argv = ctx.argv;
  const command_table::CommandRow* row = command_table::find_command(name);
  if (row == nullptr && !command_table::registry::is_command(name)) return pipeline::unknown_command(argv);
  if (std::optional<std::string> r = command_table::arity::check(row, argv)) return r;
  if (is_listed(NOT_QUEUED, name)) return w::resp_error(NOT_IN_TRANSACTION);
  const Services& svc = ctx.services;
  // A search-schema change on a cluster must reach every other master, and
  // a transaction runs its commands under the write gate, where nothing
  // waits for another master; run after EXEC, it would reach them outside
  // the transaction, which could not be undone here when one refused it.
  if (command_table::has_flag(row, command_table::flag::SCHEMA) && svc.cluster->enabled.load(std::memory_order_relaxed))
    return w::resp_error(not_spread_in_transaction(name));
  if (no_room(name, argv)) return w::resp_error(OOM_TEXT);
  if (svc.cluster->enabled.load(std::memory_order_relaxed) && !ctx.skip_routing && argv.size() >= 2) {
    const bool asking = svc.registry->get_asking(ctx.client_id);
    std::optional<std::string> refusal =
        cluster::routing::refusal_for(ctx, name, command_table::keyspec::key_positions(row, argv), asking);
    if (asking) svc.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.asking = false; });
    if (refusal) return refusal;
  }
  return std::nullopt;
}

std::string upper(std::string_view name) {
  char buf[32];
  std::string heap;
  return std::string(pipeline::upper_name(name, buf, heap));
}

std::vector<std::string_view> views_of(const std::vector<std::string>& args) {
  return std::vector<std::string_view>(args.begin(), args.end());
}

// CLIENT LIST's multi= and watch= figures.
void publish_figures(const TxState& tx, const CommandContext& ctx) {
  const uint64_t multi = tx.in_multi ? tx.queue.size() + 1 : 0;
  const uint64_t figures = (multi << 32) | (tx.watched.size() & 0xffffffffu);
  ctx.services.registry->update(ctx.client_id, [&](clients::ClientInfo& c) {
    if (c.activity) c.activity->tx_figures.store(figures, std::memory_order_relaxed);
  });
}

std::string watch_keys(TxState& tx, CommandContext& ctx) {
  if (!tx.registry) tx.registry = txn::watch::registry_for(ctx.services.store);
  const store::Store& s = ctx.services.store;
  for (std::size_t i = 1; i < ctx.argv.size(); ++i) {
    const std::string_view key = ctx.argv[i];
    // A key already past its deadline goes now, so that its removal cannot
    // dirty this very watch later.
    helpers::expire_if_past(s, ctx.db, key);
    tx.watched.emplace_back(ctx.db, types::key_bytes::KeyBytes(key));
    tx.registry->watch(ctx.db, key, tx.flag);
  }
  return w::resp_simple("OK");
}

// The queued commands the connection answers itself inside EXEC; nothing for
// those the pipeline runs.
std::optional<std::string> answer_in_exec(const TxState& tx, CommandContext& ctx, std::string_view name, Argv argv) {
  if (name == "UNWATCH") return w::resp_simple("OK");
  if ((name == "AUTH" || name == "HELLO") && tx.login) return tx.login(argv, ctx);
  if (name == "MONITOR") return w::resp_error("ERR MONITOR isn't allowed for DENY BLOCKING client");
  if (name == "WAIT") {
    // Never waits inside a transaction: the replicas that already reached
    // the offset, which is none until replication tracks them.
    if (!base::read_unsigned(argv[1], INT64_MAX) || !base::read_unsigned(argv[2], INT64_MAX))
      return w::resp_error(resp::errors::NOT_INTEGER);
    return w::resp_integer(0);
  }
  if (name == "WAITAOF") {
    // Never waits: with the log on, 1 when everything handed to it so far
    // (this transaction's writes before it included) is synced; with the log
    // off a non-zero numlocal cannot be met.
    namespace aof = persistence::aof;
    if (aof::AOF_ENABLED.load(std::memory_order_acquire)) {
      const uint64_t target = aof::AOF_WRITTEN.load(std::memory_order_acquire);
      return std::string(aof::AOF_FSYNCED.load(std::memory_order_acquire) >= target ? "*2\r\n:1\r\n:0\r\n"
                                                                                   : "*2\r\n:0\r\n:0\r\n");
    }
    const std::optional<uint64_t> local = base::read_unsigned(argv[1], INT64_MAX);
    if (local && *local != 0) return w::resp_error("ERR WAITAOF cannot be used when numlocal is set but appendonly is disabled.");
    return std::string("*2\r\n:0\r\n:0\r\n");
  }
  return std::nullopt;
}

// The general run: every queued command through the pipeline, in order.
// Nothing when the login's user is gone (the connection ends unanswered).
std::optional<std::string> run_queue(TxState& tx, CommandContext& ctx) {
  std::vector<std::vector<std::string>> queue = std::move(tx.queue);
  tx.queue.clear();
  std::string reply = "*" + std::to_string(queue.size()) + "\r\n";
  ++keyspace::lazyfree::QUEUED_DEPTH;
  for (const std::vector<std::string>& args : queue) {
    const std::vector<std::string_view> views = views_of(args);
    const std::string name = upper(views[0]);
    if (tx.subscribe && pubsub::is_subscription_command(name)) {
      // The connection's subscriptions change as they would outside the
      // transaction, and it is not counted here. The rights were tested as
      // it was queued, but a subscription delivers from now on: it is judged
      // again against the user as it is now, as the pipeline judges the
      // other queued commands (the change that revoked a channel may have
      // looked at this connection's subscriptions before it held this one).
      CommandContext one{ctx};
      one.argv = views;
      if (std::optional<Outcome> refused = pipeline::access_refusal(one, name, false)) {
        if (refused->login_gone) {
          --keyspace::lazyfree::QUEUED_DEPTH;
          return std::nullopt;
        }
        reply += refused->reply;
        continue;
      }
      reply += tx.subscribe(views);
      continue;
    }
    if (std::optional<std::string> own = answer_in_exec(tx, ctx, name, views)) {
      stats::cmdstats::record(name, views, *own, std::chrono::nanoseconds(0));
      reply += *own;
      continue;
    }
    CommandContext one{ctx};
    one.argv = views;
    one.clock_us = 0;
    one.in_transaction = true;
    // Nothing queued may wait: a blocking command that finds nothing answers
    // its null at once instead of parking in the connection's slot, which
    // is still armed from the connection's last ordinary request.
    one.blocking = nullptr;
    Outcome out = pipeline::execute_command(one);
    if (out.login_gone) {
      --keyspace::lazyfree::QUEUED_DEPTH;
      return std::nullopt;
    }
    if (out.held()) {
      // The gate is ours and pauses were waited out before it was closed
      // (one begun since holds nothing of the queue); only a cluster
      // hand-over can still hold a command here.
      out.reply = w::resp_error("TRYAGAIN the command was held while its transaction ran");
    }
    if (ctx.services.slow_log->is_slow(stats::cmdstats::LAST_US)) {
      std::string client_name = ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { return c.name; })
                                    .value_or(std::string());
      ctx.services.slow_log->record(views, stats::cmdstats::LAST_US, ctx.peer_addr, std::move(client_name));
    }
    reply += out.reply;
  }
  --keyspace::lazyfree::QUEUED_DEPTH;
  return reply;
}

// What makes EXEC abort before running anything: memory or replicas short.
std::optional<std::string> exec_shortage(const TxState& tx, const CommandContext& ctx) {
  if (RUNTIME_MAXMEMORY.load(std::memory_order_relaxed) != 0 && mem::memory_use::over_limit()) {
    for (const auto& args : tx.queue) {
      const std::vector<std::string_view> views = views_of(args);
      if (no_room(upper(views[0]), views)) return std::string(OOM_TEXT);
    }
  }
  const replication::ReplState& repl = *ctx.services.repl;
  if (repl.min_replicas_to_write.load(std::memory_order_relaxed) != 0 && repl.lacks_good_replicas()) {
    for (const auto& args : tx.queue) {
      const std::vector<std::string_view> views = views_of(args);
      const std::string name = upper(views[0]);
      if (name != "SELECT" && name != "SCRIPT" && replication::command_mutates_for_replication(name, views))
        return std::string("NOREPLICAS Not enough good replicas to write.");
    }
  }
  return std::nullopt;
}

// A queued CONFIG SET that sets appendonly to one of `values` (its words).
bool sets_appendonly(const std::vector<std::string>& args, std::initializer_list<std::string_view> values) {
  if (args.size() < 4 || args.size() % 2 != 0) return false;
  if (!base::ascii_iequal(args[0], "config") || !base::ascii_iequal(args[1], "set")) return false;
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (!base::ascii_iequal(args[i], "appendonly")) continue;
    for (const std::string_view v : values)
      if (args[i + 1] == v) return true;
  }
  return false;
}

// A queued CONFIG SET that turns the log on, or off.
bool turns_log_on(const std::vector<std::string>& args) { return sets_appendonly(args, {"yes", "1", "true"}); }
bool turns_log_off(const std::vector<std::string>& args) { return sets_appendonly(args, {"no", "0", "false"}); }

// Whether a command queued before a turn-on of the log would show that the
// turn-on, done before the queue (below), ran ahead of it: it reads or
// changes what the turn-on changes, or who runs what follows
// (command_table/turn_on_order.h). Turn-ons themselves are done once.
bool shows_turn_on_ahead(const std::vector<std::string>& queued) {
  if (queued.empty() || turns_log_on(queued)) return false;
  return command_table::shows_turn_on_ahead(views_of(queued));
}

// A queued CONFIG SET that turns the log on, after a command that would show
// that it ran first. With the log on it turns nothing on, and is done in its
// place, unless a command before it turns the log off.
std::optional<std::string> turned_on_out_of_order(const TxState& tx, const std::vector<std::string>& args) {
  if (!turns_log_on(args)) return std::nullopt;
  const bool log_on = persistence::aof::AOF_ENABLED.load() && !persistence::aof::turning_on();
  for (const std::vector<std::string>& queued : tx.queue) {
    if (!shows_turn_on_ahead(queued)) continue;
    if (log_on && !turns_log_off(queued)) continue;
    return w::resp_error(
        "ERR a transaction turns the AOF on before its commands run: CONFIG SET appendonly yes cannot follow a "
        "command of it that reads or changes the AOF's state, or who runs the rest");
  }
  return std::nullopt;
}

// A queued CONFIG SET that turns the log on is done before the queue runs:
// the turn-on (a snapshot written whole) runs off the worker while EXEC is
// held, holding no gate; the queue then runs, and that CONFIG SET answers
// what the turn-on came to. Inside the gate the turn-on would have no cut to
// switch the log on at, and its snapshot would be written on the worker.
// A hold while the turn-on runs; nothing once it is done (or none is due).
std::optional<Outcome> turn_log_on_first(TxState& tx, CommandContext& ctx) {
  namespace aof = persistence::aof;
  if (ctx.parking == nullptr) return std::nullopt;
  // Most transactions turn nothing on: the queue is looked through before
  // anything is copied.
  auto it = tx.queue.cend();
  if (tx.turn_on_ahead.empty()) {
    it = std::find_if(tx.queue.begin(), tx.queue.end(), turns_log_on);
    if (it == tx.queue.end()) return std::nullopt;
    if (aof::AOF_ENABLED.load() && !aof::turning_on()) return std::nullopt;
    // Queued while the log was on, and it went off since: a command before
    // it would show it done first, so the queue runs in its order, and that
    // CONFIG SET, inside the gate, is refused in its place.
    if (std::any_of(tx.queue.cbegin(), it, [](const std::vector<std::string>& q) { return shows_turn_on_ahead(q); }))
      return std::nullopt;
  }
  CommandContext one{ctx};
  std::vector<std::string_view> views;
  if (tx.turn_on_ahead.empty()) {
    views = views_of(*it);
    one.argv = views;
    // A turn-on that cannot start leaves the queued CONFIG SET to refuse.
    if (aof::hold_turn_on(one)) return std::nullopt;
    tx.turn_on_ahead = *it;
    return hold(Wait::family);
  }
  views = views_of(tx.turn_on_ahead);
  one.argv = views;
  if (aof::held_turn_on(one) == aof::HeldTurnOn::running) return hold(Wait::family);
  return std::nullopt;
}

// EXEC answered: a turn-on it waited for and the queue did not collect (the
// transaction did not run) is forgotten, the log left as it was found.
void settle_turn_on_ahead(TxState& tx, CommandContext& ctx) {
  if (tx.turn_on_ahead.empty()) return;
  CommandContext one{ctx};
  const std::vector<std::string_view> views = views_of(tx.turn_on_ahead);
  one.argv = views;
  persistence::aof::forget_turn_on(one);
  tx.turn_on_ahead.clear();
}

Outcome exec(TxState& tx, CommandContext& ctx) {
  // Watched keys past their deadline are removed first, through the usual
  // expiry road, which sets the flag of everyone watching them (us too).
  const bool first_try = ctx.parking == nullptr || !ctx.parking->closing.in_progress();
  if (first_try) {
    for (const auto& [db, key] : tx.watched) helpers::expire_if_past(ctx.services.store, db, key.view());
  }
  if (!tx.in_multi) return answer(w::resp_error("ERR EXEC without MULTI"));
  // One begun waits to its end even when the transaction will not run now.
  if (!tx.turn_on_ahead.empty() || (!tx.errored && !tx.flag->load(std::memory_order_relaxed)))
    if (std::optional<Outcome> waiting = turn_log_on_first(tx, ctx)) return std::move(*waiting);

  std::optional<std::string> shortage = exec_shortage(tx, ctx);
  if (shortage || tx.errored) {
    unwatch(tx);
    tx.reset();
    return answer(shortage ? abort_because(*shortage) : std::string(EXECABORT_PREVIOUS));
  }
  // Each command was routed as it was queued; together they must still name
  // one slot, and the slots may have moved since. EXEC takes the one-shot
  // ASKING flag; a request sent back to the connection gives it back, so
  // that its re-run still counts as asked.
  const cluster::routing::Caller caller{*ctx.services.cluster, *ctx.services.registry, ctx.services.store,
                                        ctx.client_id, ctx.db};
  const bool routed = ctx.services.cluster->enabled.load(std::memory_order_relaxed) && !ctx.skip_routing;
  bool asking = false;
  uint64_t seen = 0;
  if (routed) {
    asking = caller.take_asking();
    seen = client_pause::HANDOFF.load(std::memory_order_acquire) & ~client_pause::FLAG_BITS;
    if (std::optional<std::string> refusal = cluster::routing::route_queue(caller, tx.queue, asking)) {
      unwatch(tx);
      tx.reset();
      return answer(std::move(*refusal));
    }
    if (const std::vector<std::string>& stall = cluster::routing::test_stall_keys(); !stall.empty()) {
      for (const auto& args : tx.queue) {
        if (args.empty()) continue;
        const std::vector<std::string_view> views = views_of(args);
        cluster::routing::stall_if_named(stall, upper(views[0]), views);
      }
    }
  }
  auto held = [&](Outcome out) {
    if (asking) ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.asking = true; });
    return out;
  };

  // A promotion of this node under way (its slot view routed the queue here
  // before its replication state says master): the queue's writes wait for
  // its end, as a write outside a transaction does.
  if (ctx.parking != nullptr && ctx.services.cluster->promoting() &&
      ctx.services.repl->is_replica.load(std::memory_order_acquire) &&
      std::any_of(tx.queue.begin(), tx.queue.end(), [](const std::vector<std::string>& args) {
        const std::vector<std::string_view> views = views_of(args);
        return !views.empty() && replication::is_denied_on_readonly_replica(upper(views[0]), views);
      }))
    return held(hold(Wait::handoff));

  // A client pause that holds the queue's writes is waited out before the
  // gate is closed, so nothing waits with the gate held.
  if ((client_pause::HANDOFF.load(std::memory_order_acquire) & client_pause::PAUSE_BIT) != 0) {
    const std::string_view exec_argv[1] = {"EXEC"};
    if (client_pause::held_in_gate(exec_argv, tx.queued_views()))
      return held(Outcome{std::string(pipeline::HELD_MARKER), Wait::client_pause, false});
  }

  // The gate alone: no other gated command runs until the reply is made.
  std::optional<sync::command_gate::AloneGuard> alone;
  if (ctx.parking != nullptr) {
    alone = ctx.parking->closing.poll();
    if (!alone) return held(hold(Wait::gate_closing));
  } else {
    alone = sync::command_gate::close(sync::command_gate::SLOT_TRY, [] { return false; });
  }
  std::optional<sync::write_gate::WriteGuard> write_slot;
  if (ctx.parking != nullptr) {
    write_slot = sync::write_gate::try_enter();
    if (!write_slot) return held(hold(Wait::write_cut));
  } else {
    write_slot = sync::write_gate::enter();
  }

  // The users change only by commands, which wait while the gate is ours: the
  // login is judged once, before anything of the queue runs, and holds for
  // all of it (the pipeline checks every command's rights against it).
  if (!ctx.user.empty() &&
      (acl::RESTRICTED_CMD_CLIENTS.load(std::memory_order_relaxed) != 0 ||
       acl::RESTRICTED_KEY_CLIENTS.load(std::memory_order_relaxed) != 0) &&
      !acl::holds_login(*ctx.services.users, ctx.user, ctx.user_incarnation)) {
    unwatch(tx);
    tx.reset();
    return Outcome::gone();
  }

  // What changed between the routing above and the gate: a key of the queue
  // being moved, a hand-over pause holding its writes, or its slots moved.
  if (!ctx.skip_routing && client_pause::HANDOFF.load(std::memory_order_acquire) != seen) {
    if (std::optional<std::string> refusal = cluster::routing::exec_refusal_again(caller, tx.queue, seen, asking)) {
      unwatch(tx);
      tx.reset();
      write_slot.reset();
      alone.reset();
      return answer(std::move(*refusal));
    }
  }

  // The transaction's writes go out as one group (framed by MULTI/EXEC when
  // there is more than one), queued to the log while the write slot is held.
  std::string reply;
  if (tx.flag->load(std::memory_order_relaxed)) {
    reply = null_array_for(ctx.protocol);
  } else {
    replication::PropagationGroup group(ctx.aof, *ctx.services.repl, ctx.services.propagation.get());
    if (std::optional<std::string> fast = exec_fast_apply_sets(tx, ctx)) {
      reply = std::move(*fast);
    } else if (std::optional<std::string> ran = run_queue(tx, ctx)) {
      reply = std::move(*ran);
    } else {
      unwatch(tx);
      tx.reset();
      return Outcome::gone();
    }
  }
  unwatch(tx);
  tx.reset();
  write_slot.reset();
  alone.reset();
  return answer(std::move(reply));
}

}  // namespace

std::string null_array_for(uint8_t protocol) {
  return protocol == 3 ? std::string("_\r\n") : resp::write::resp_null_array();
}

void TxState::reset() {
  in_multi = false;
  errored = false;
  std::vector<std::vector<std::string>>().swap(queue);
  std::vector<std::pair<uint64_t, types::key_bytes::KeyBytes>>().swap(watched);
}

std::vector<std::vector<std::string_view>> TxState::queued_views() const {
  std::vector<std::vector<std::string_view>> views;
  views.reserve(queue.size());
  for (const std::vector<std::string>& args : queue) views.push_back(views_of(args));
  return views;
}

bool takes(const TxState& tx, std::string_view name) noexcept {
  if (tx.in_multi) return true;
  switch (name.size()) {
    case 4: return base::ascii_iequal(name, "exec");
    case 5: return base::ascii_iequal(name, "multi") || base::ascii_iequal(name, "watch") || base::ascii_iequal(name, "reset");
    case 7: return base::ascii_iequal(name, "discard") || base::ascii_iequal(name, "unwatch");
    default: return false;
  }
}

void unwatch(TxState& tx) {
  if (!tx.watched.empty() && tx.registry) {
    // One reference per registration: the registry removes exactly these.
    std::vector<txn::watch::Flag> refs(tx.watched.size(), tx.flag);
    tx.registry->unwatch_all(refs);
  }
  tx.watched.clear();
  tx.flag->store(false, std::memory_order_relaxed);
}

std::string reject(TxState& tx, std::string_view name, std::string error_frame) {
  if (base::ascii_iequal(name, "exec")) {
    unwatch(tx);
    tx.reset();
    return abort_because(error_text(error_frame));
  }
  if (tx.in_multi) tx.errored = true;
  return error_frame;
}

bool no_room(std::string_view name, std::span<const std::string_view> argv) {
  if (RUNTIME_MAXMEMORY.load(std::memory_order_relaxed) == 0) return false;
  if (!mem::memory_use::over_limit()) return false;
  if (keyspace::eviction::POLICY.load(std::memory_order_relaxed) != keyspace::eviction::Policy::NOEVICTION) return false;
  if (!replication::command_mutates_for_replication(name, argv)) return false;
  return !keyspace::eviction::allowed_when_out_of_memory(name);
}

pipeline::Outcome run(TxState& tx, CommandContext& ctx) {
  const Argv argv = ctx.argv;
  const std::string name = upper(argv[0]);
  const auto t0 = std::chrono::steady_clock::now();
  auto counted = [&](std::string reply) {
    stats::cmdstats::record(name, argv, reply, std::chrono::steady_clock::now() - t0);
    return answer(std::move(reply));
  };
  const bool own = name == "MULTI" || name == "EXEC" || name == "DISCARD" || name == "WATCH" || name == "RESET" ||
                   (name == "UNWATCH" && !tx.in_multi);

  if (own) {
    if (std::optional<std::string> r = command_table::arity::check(name, argv))
      return answer(reject(tx, name, std::move(*r)));
    // Inside MULTI these run at once instead of being queued, so nothing
    // else judges them (outside it the connection has): a refused EXEC ends
    // the transaction as any refused EXEC does.
    if (tx.in_multi)
      if (std::optional<Outcome> denied = pipeline::access_refusal(ctx, name, true)) {
        if (denied->login_gone) return std::move(*denied);
        return answer(reject(tx, name, std::move(denied->reply)));
      }
  }
  Outcome out;
  if (name == "MULTI") {
    if (tx.in_multi) return counted(w::resp_error("ERR MULTI calls can not be nested"));
    tx.in_multi = true;
    out = counted(w::resp_simple("OK"));
  } else if (name == "EXEC") {
    out = exec(tx, ctx);
    if (!out.held()) settle_turn_on_ahead(tx, ctx);
    if (out.held() || out.login_gone) return out;
    stats::cmdstats::record(name, argv, out.reply, std::chrono::steady_clock::now() - t0);
  } else if (name == "DISCARD") {
    if (!tx.in_multi) return counted(w::resp_error("ERR DISCARD without MULTI"));
    unwatch(tx);
    tx.reset();
    out = counted(w::resp_simple("OK"));
  } else if (name == "WATCH") {
    if (tx.in_multi) return counted(w::resp_error("ERR WATCH inside MULTI is not allowed"));
    out = counted(watch_keys(tx, ctx));
  } else if (name == "UNWATCH" && !tx.in_multi) {
    unwatch(tx);
    out = counted(w::resp_simple("OK"));
  } else if (name == "RESET") {
    unwatch(tx);
    tx.reset();
    ctx.db = 0;
    out = counted(w::resp_simple("RESET"));
  } else {
    // In MULTI: validate and queue. The user's rights first (a denial is
    // logged with the context "multi"); the pipeline checks them again when
    // EXEC runs the command.
    if (std::optional<Outcome> denied = pipeline::access_refusal(ctx, name, true)) {
      if (denied->login_gone) return std::move(*denied);
      return answer(reject(tx, name, std::move(denied->reply)));
    }
    if (std::optional<std::string> refusal = queue_refusal(ctx, name)) return answer(reject(tx, name, std::move(*refusal)));
    std::vector<std::string> copy(argv.begin(), argv.end());
    if (std::optional<std::string> refusal = turned_on_out_of_order(tx, copy))
      return answer(reject(tx, name, std::move(*refusal)));
    tx.queue.push_back(std::move(copy));
    out = answer(w::resp_simple("QUEUED"));
  }
  publish_figures(tx, ctx);
  return out;
}

}  // namespace velmor::commands::transaction
