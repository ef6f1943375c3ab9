#include "commands/cluster/migrate.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "base/thread_names.h"
#include "cluster/migrate_client.h"
#include "cluster/migration/flow.h"
#include "cluster/state.h"
#include "command_context/held_results.h"
#include "commands/cluster/migrate_hold.h"
#include "keyspace/expiry.h"
#include "persistence/aof/sink.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/payload/payload.h"
#include "pipeline/handler.h"
#include "replication/state.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "sync/command_gate.h"
#include "sync/write_gate.h"

namespace velmor::commands::cluster {

namespace {

namespace w = resp::write;
namespace mc = ::velmor::cluster::migrate_client;

constexpr int64_t DEFAULT_TIMEOUT_MS = 1000;

Reply error(std::string_view text) { return w::resp_error(text); }

// What the body leaves for the request that collects it.
struct Outcome {
  Reply reply;
  bool deleted = false;  // some key was deleted here
};

// The body as migrate() runs it, with whether it deleted anything.
Outcome run_migrate(CommandContext& ctx, const MigrateArgs& a);

// ---- the request, its thread and the collection of its reply ---------------

// Bodies of this worker's connections.
thread_local command_context::HeldResults<Outcome> HELD_BODIES;

// The reply of this client's body when it is done, the held marker while it
// runs, nothing when the client has none.
std::optional<Outcome> collect(const CommandContext& ctx) {
  return HELD_BODIES.collect(ctx, Outcome{std::string(pipeline::HELD_MARKER), false});
}

// The thread may block, or cannot hand the request back and run it again:
// a plain thread, or a worker inside the gate (a transaction).
bool runs_in_place(const CommandContext& ctx) noexcept {
  return ctx.parking == nullptr || sync::write_gate::DEPTH > 0 || sync::write_gate::CUTTING ||
         sync::command_gate::ALONE;
}

// What a body on its own thread keeps of the request: the request and its
// connection may be gone before it ends.
struct Job {
  Services services;
  uint64_t db = 0;
  uint64_t client_id = 0;
  bool logs = false;
  bool replicated = false;
  MigrateArgs args;
};

Outcome run_job(Job& job) {
  base::thread_names::set_current("velmor-migrate");
  // Its deletions reach the log through the process-wide writer: the
  // connection's own sender may be gone by then.
  static persistence::aof::GlobalAofSender log_sender;
  CommandContext ctx{
      .argv = {},
      .db = job.db,
      .client_id = job.client_id,
      .user = "default",
      .peer_addr = "",
      .services = job.services,
      .aof = &log_sender,
      .logs = job.logs,
      .replicated = job.replicated,
  };
  return run_migrate(ctx, job.args);
}

// ---- the body ------------------------------------------------------------------

std::string target_text(const MigrateArgs& a) { return a.host + ":" + std::to_string(a.port); }

// The keys to send: each live one serialized with its deadline. Expired keys
// are removed here as any read would.
std::vector<Outgoing> read_keys(CommandContext& ctx, const MigrateArgs& a) {
  const store::Store& s = ctx.services.store;
  const uint64_t now = base::clock::real_ms();
  std::vector<Outgoing> out;
  out.reserve(a.keys.size());
  for (const std::string& key : a.keys) {
    if (helpers::lazy_expire_key(s, ctx.db, key)) continue;
    std::optional<types::VelmorValue> value;
    uint64_t deadline = 0;
    {
      const store::ShardRead r = store::shard_for(s, ctx.db, key).read();
      const auto found = r.map().peek_expiring(key);
      if (!found) continue;
      deadline = found->second.value_or(0);
      if (deadline != 0 && deadline <= now) continue;
      value = found->first.to_value();
    }
    // The move batch keeps commands off the value; the shard need not wait
    // for the encoding.
    out.push_back(Outgoing{persistence::payload::dump_payload(*value), key, deadline});
  }
  return out;
}

// The requests of the exchange: AUTH, SELECT, then ASKING and RESTORE for
// each key, and, when `copies` is not 0, one WAIT for that many replicas of
// the target, which counts every RESTORE before it.
std::string requests_for(const MigrateArgs& a, const std::vector<Outgoing>& keys, uint64_t copies) {
  std::string out;
  std::size_t size = 64;
  for (const Outgoing& o : keys) size += o.key.size() + o.payload.size() + 96;
  out.reserve(size);
  if (a.auth_password) {
    if (a.auth_user)
      out += w::encode_resp_command({std::string_view("AUTH"), std::string_view(*a.auth_user), std::string_view(*a.auth_password)});
    else
      out += w::encode_resp_command({std::string_view("AUTH"), std::string_view(*a.auth_password)});
  }
  out += w::encode_resp_command({std::string_view("SELECT"), std::string_view(std::to_string(a.destination_db))});
  std::vector<std::string_view> restore;
  for (const Outgoing& o : keys) {
    out += w::encode_resp_command({"ASKING"});
    const std::string ttl = std::to_string(o.deadline);
    restore.assign({"RESTORE", o.key, ttl, o.payload});
    if (a.replace) restore.push_back("REPLACE");
    if (o.deadline != 0) restore.push_back("ABSTTL");
    out += w::encode_resp_command(restore);
  }
  if (copies != 0)
    out += w::encode_resp_command({std::string_view("WAIT"), std::string_view(std::to_string(copies)),
                                   std::string_view(std::to_string(a.timeout_ms))});
  return out;
}

// The target's answer to the WAIT: how many of its replicas hold the keys,
// or why it did not say.
std::variant<uint64_t, std::string> replicas_holding(mc::Connection& conn, const MigrateArgs& a) {
  // WAIT answers only once its own time-out has run out: the read waits
  // that long more than the target's ordinary answer.
  conn.set_timeout(std::chrono::milliseconds(2 * std::min<int64_t>(a.timeout_ms, INT64_MAX / 2)));
  const mc::ReadLine line = conn.read_line();
  if (line.kind == mc::ReadLine::Kind::closed) return std::string("connection closed by target instance");
  if (line.kind == mc::ReadLine::Kind::failed) return line.text;
  std::string_view text = line.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty() && text.front() == ':')
    if (const std::optional<uint64_t> n = base::read_unsigned(text.substr(1), UINT64_MAX)) return *n;
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return std::string(text);
}

// The reply when the keys are kept here because the target's replicas were
// not shown to hold them.
std::string kept_for_replicas(const std::string& target, uint64_t copies,
                              const std::variant<uint64_t, std::string>& got, int64_t timeout_ms, bool taken_back) {
  std::string out = "TRYAGAIN the keys were sent to " + target + ", but ";
  if (const uint64_t* n = std::get_if<uint64_t>(&got)) {
    out += std::to_string(*n) + " of the " + std::to_string(copies) +
           " replica(s) of it that must hold them acknowledged them within " + std::to_string(timeout_ms) + " ms";
  } else {
    out += "it did not say whether " + std::to_string(copies) + " replica(s) of it hold them (" +
           std::get<std::string>(got) + ")";
  }
  out += ": writes to them may have been acknowledged by " + std::to_string(copies) +
         " replica(s) of this node, so they are kept here. ";
  out += "The copies sent to " + target;
  out += taken_back ? " were deleted there; MIGRATE them again once its replicas are in step"
                    : " may stay there; MIGRATE them again with REPLACE once its replicas are in step";
  return out;
}

Outcome run_migrate(CommandContext& ctx, const MigrateArgs& a) {
  const Services& svc = ctx.services;
  const uint64_t db = ctx.db;

  // 1. The hold: nobody writes the keys until they are sent and deleted.
  std::optional<MoveHold> hold = a.copy ? std::nullopt : hold_while_moving(db, a.keys);
  if (!a.copy && svc.repl->is_replica.load(std::memory_order_relaxed) && !ctx.replicated)
    return {error("READONLY You can't write against a read only replica."), false};

  // 2. What to send, and how many of the target's replicas must hold it
  // before it goes here: a copy deletes nothing.
  std::vector<Outgoing> outgoing = read_keys(ctx, a);
  if (outgoing.empty()) return {w::resp_simple("NOKEY"), false};
  const uint64_t copies =
      a.copy || ctx.replicated ? 0 : ::velmor::cluster::migration::copies_promised(*svc.cluster, *svc.repl);

  // 3. The connection.
  const std::string target = target_text(a);
  auto addresses = mc::resolve(a.host, a.port);
  auto* found = std::get_if<std::vector<mc::Address>>(&addresses);
  if (found == nullptr || found->empty()) return {error("IOERR could not resolve " + target), false};
  auto opened = mc::Connection::open(found->front(), std::chrono::milliseconds(a.timeout_ms));
  if (auto* why = std::get_if<std::string>(&opened))
    return {error("IOERR error or timeout connecting to the client: " + *why), false};
  mc::Connection& conn = std::get<mc::Connection>(opened);

  // 4. Every request in one write.
  if (std::optional<std::string> why = conn.write_all(requests_for(a, outgoing, copies)))
    return {error("IOERR error or timeout writing to target instance: " + *why), false};

  // 5. AUTH and SELECT must succeed before anything counts as moved.
  std::vector<std::string_view> labels;
  if (a.auth_password) labels.push_back("AUTH");
  labels.push_back("SELECT");
  for (std::string_view label : labels) {
    StatusReply r = read_status_reply(conn);
    if (r.kind == StatusReply::Kind::io_error)
      return {error("IOERR error or timeout reading to target instance: " + r.text), false};
    if (r.kind == StatusReply::Kind::failure)
      return {error("ERR Target instance replied with error to " + std::string(label) + ": " + r.text), false};
  }

  // 6. One ASKING and one RESTORE reply per key; a refused key does not stop
  // the others, a broken connection does.
  std::vector<Outgoing> moved;
  std::optional<std::string> first_error;
  bool read_all_restores = true;
  for (Outgoing& o : outgoing) {
    StatusReply asking = read_status_reply(conn);
    if (asking.kind == StatusReply::Kind::io_error) {
      if (!first_error) first_error = "IOERR error or timeout reading to target instance: " + asking.text;
      read_all_restores = false;
      break;
    }
    StatusReply restored = read_status_reply(conn);
    if (restored.kind == StatusReply::Kind::io_error) {
      if (!first_error) first_error = "IOERR error or timeout reading to target instance: " + restored.text;
      read_all_restores = false;
      break;
    }
    if (restored.kind == StatusReply::Kind::success) {
      moved.push_back(std::move(o));
    } else if (!first_error) {
      first_error = "ERR Target instance replied with error: " + restored.text;
    }
  }

  if (a.copy || moved.empty()) return {first_error ? error(*first_error) : w::resp_simple("OK"), false};

  // 7. The keys go here only once as many of the target's replicas as WAIT
  // promised of this node's hold them; otherwise they all stay, and the
  // target's copies are taken back where the slots are still this node's.
  // A broken exchange says nothing of the target's replicas.
  if (copies != 0) {
    if (!read_all_restores) return {error(*first_error), false};
    const std::variant<uint64_t, std::string> got = replicas_holding(conn, a);
    const uint64_t* n = std::get_if<uint64_t>(&got);
    if (n == nullptr || *n < copies) {
      std::vector<std::string> sent;
      sent.reserve(moved.size());
      for (const Outgoing& o : moved) sent.push_back(o.key);
      conn.set_timeout(std::chrono::milliseconds(a.timeout_ms));
      const bool taken_back = only_here(*svc.cluster, sent) && take_back_copies(conn, sent);
      return {error(kept_for_replicas(target, copies, got, a.timeout_ms, taken_back)), false};
    }
  }

  // 8. Delete here what arrived there, unless it changed meanwhile.
  persistence::failpoints::failpoint("migrate-before-delete");
  NotDeleted left = delete_moved(ctx, db, moved, hold.has_value());
  bool taken_back = false;
  if (!left.changed.empty() && only_here(*svc.cluster, left.changed)) taken_back = take_back_copies(conn, left.changed);
  Outcome out{{}, left.deleted > 0};
  if (first_error) {
    out.reply = error(*first_error);
  } else if (!left.changed.empty() || !left.vanished.empty()) {
    std::vector<std::string> kept = std::move(left.changed);
    kept.insert(kept.end(), left.vanished.begin(), left.vanished.end());
    out.reply = error(written_while_moving(kept, target, taken_back));
  } else {
    out.reply = w::resp_simple("OK");
  }
  // The stripes of `left` go before the batch (declared later, dropped first).
  return out;
}

}  // namespace

std::variant<MigrateArgs, Reply> parse_migrate(Argv argv) {
  if (argv.size() < 6) return error("ERR wrong number of arguments for 'migrate' command");
  MigrateArgs a;
  if (!base::is_valid_utf8(argv[1])) return error("ERR invalid host");
  a.host = std::string(argv[1]);
  const std::optional<uint64_t> port = base::read_unsigned(argv[2], UINT16_MAX);
  if (!port) return error("ERR invalid port");
  a.port = static_cast<uint16_t>(*port);
  const std::optional<uint64_t> db = base::read_unsigned(argv[4], UINT64_MAX);
  if (!db) return error(resp::errors::NOT_INTEGER);
  a.destination_db = *db;
  const std::optional<int64_t> timeout = base::read_signed(argv[5]);
  if (!timeout) return error(resp::errors::NOT_INTEGER);
  a.timeout_ms = *timeout > 0 ? *timeout : DEFAULT_TIMEOUT_MS;

  bool keys_option = false;
  for (std::size_t i = 6; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    if (is_word(word, "COPY")) {
      a.copy = true;
    } else if (is_word(word, "REPLACE")) {
      a.replace = true;
    } else if (is_word(word, "AUTH")) {
      if (i + 1 >= argv.size()) return error(resp::errors::SYNTAX);
      a.auth_user.reset();
      a.auth_password = std::string(argv[++i]);
    } else if (is_word(word, "AUTH2")) {
      if (i + 2 >= argv.size()) return error(resp::errors::SYNTAX);
      a.auth_user = std::string(argv[++i]);
      a.auth_password = std::string(argv[++i]);
    } else if (is_word(word, "KEYS")) {
      if (i + 1 >= argv.size()) return error(resp::errors::SYNTAX);
      keys_option = true;
      for (std::size_t k = i + 1; k < argv.size(); ++k) a.keys.emplace_back(argv[k]);
      break;
    } else {
      return error(resp::errors::SYNTAX);
    }
  }
  if (keys_option) {
    if (!argv[3].empty())
      return error("ERR When using MIGRATE KEYS option, the key argument must be set to the empty string");
  } else {
    if (argv[3].empty()) return error(resp::errors::SYNTAX);
    a.keys.emplace_back(argv[3]);
  }
  return a;
}

Reply migrate(CommandContext& ctx, const MigrateArgs& args) { return run_migrate(ctx, args).reply; }

MaybeReply handle_migrate(CommandContext& ctx, std::string_view name) {
  if (name != "MIGRATE") return std::nullopt;
  if (std::optional<Outcome> pending = collect(ctx)) {
    // A held run has done nothing yet; the run that answers wrote only if
    // some key was deleted.
    ctx.left_unchanged = !pending->deleted;
    return std::move(pending->reply);
  }
  auto parsed = parse_migrate(ctx.argv);
  if (Reply* refused = std::get_if<Reply>(&parsed)) return std::move(*refused);
  MigrateArgs& args = std::get<MigrateArgs>(parsed);

  if (runs_in_place(ctx)) {
    Outcome out = run_migrate(ctx, args);
    ctx.left_unchanged = !out.deleted;
    return std::move(out.reply);
  }

  auto job = std::make_shared<Job>(Job{ctx.services, ctx.db, ctx.client_id, ctx.logs, ctx.replicated, std::move(args)});
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::shared_future<Outcome> outcome = promise->get_future().share();
  try {
    std::thread([promise, job] { promise->set_value(run_job(*job)); }).detach();
  } catch (const std::system_error&) {
    // No thread to run it on: this worker waits for it this once rather
    // than refuse the command.
    Outcome out = run_migrate(ctx, job->args);
    ctx.left_unchanged = !out.deleted;
    return std::move(out.reply);
  }
  HELD_BODIES.hold(ctx, std::move(outcome));
  ctx.left_unchanged = true;
  return std::string(pipeline::HELD_MARKER);
}

}  // namespace velmor::commands::cluster
