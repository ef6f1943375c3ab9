#include "replica_client/stream.h"

#include <algorithm>

#include "base/loglevel.h"
#include "base/names.h"
#include "keyspace/expiry.h"
#include "persistence/failpoints/failpoints.h"
#include "pipeline/classify.h"
#include "pipeline/handler.h"
#include "replication/classify.h"
#include "replication/state.h"
#include "replication/write_stream.h"
#include "resp/parse.h"
#include "sync/command_gate.h"
#include "sync/tag_locks.h"
#include "sync/write_gate.h"

namespace velmor::replica_client {

namespace {

namespace gate = sync::command_gate;
using base::is_word;
using base::name_is;

constexpr std::string_view ONE_WORD = "*1\r\n";

bool one_word(const resp::parse::Request& req, std::string_view upper) {
  return req.args.size() == 1 && is_word(req.args[0], upper);
}

}  // namespace

namespace {

// How one command of the stream is applied: with the command gate closed or
// not, and whether it holds a write-gate slot: a write, as the pipeline gives
// one to a client's write, unless it takes its locks itself; and a command the
// table does not know, which the apply context may run in another form (the
// member TTLs of a foreign master).
// The look-up made here is handed on to the apply context.
struct Placement {
  bool alone = false;
  bool slot = false;
  Looked looked;
};

Placement placement_of(const store::Store& store, uint64_t db, std::string_view name,
                       std::span<const std::string_view> argv) noexcept {
  const pipeline::Command c = pipeline::Command::of(name, argv);
  const bool writes = replication::command_mutates_for_replication(c.row, argv);
  Placement p;
  p.looked = Looked{name, c.row, writes};
  p.slot = (writes || c.row == nullptr) && !c.marked(command_table::mark::LOCKS_ITSELF);
  // Commands that take no part in the gate for clients take none here either.
  if (gate::skips(name, argv)) return p;
  // A script runs alone: the stream carries no hash-tag permission.
  const bool script = c.row != nullptr && c.row->has(command_table::flag::SCRIPT);
  p.alone = pipeline::runs_alone(store, db, c, argv, writes, script);
  return p;
}

}  // namespace

bool must_run_alone(const store::Store& store, uint64_t db, std::string_view name,
                    std::span<const std::string_view> argv) noexcept {
  return placement_of(store, db, name, argv).alone;
}

StreamApplier::StreamApplier(ReplicationApplyEnv& env, uint64_t epoch, uint64_t start_offset, uint64_t db,
                             std::string master, txn::watch::WatchNotifier* watch)
    : env_(env),
      repl_(*env.services().repl),
      epoch_(epoch),
      master_(std::move(master)),
      watch_(watch),
      stream_offset_(start_offset),
      db_(db) {
  pending_.reserve(4096);
}

std::optional<StreamStop> StreamApplier::begin() {
  base::MutexLock offset(repl_.apply_offset_mu);
  if (repl_.replicaof_epoch.load(std::memory_order_acquire) != epoch_) return StreamStop{StreamStop::Kind::superseded, {}};
  repl_.master_offset.store(stream_offset_, std::memory_order_release);
  return std::nullopt;
}

void StreamApplier::append(std::string_view bytes) { pending_.append(bytes); }

std::optional<StreamStop> StreamApplier::epoch_moved() const {
  if (repl_.replicaof_epoch.load(std::memory_order_acquire) == epoch_) return std::nullopt;
  if (base::loglevel::enabled(base::loglevel::INFO))
    base::loglevel::write(base::loglevel::INFO, "Replication: Command stream from " + master_ + " superseded (epoch " +
                                                    std::to_string(epoch_) + ") \xE2\x80\x94 dropping connection");
  return StreamStop{StreamStop::Kind::superseded, {}};
}

std::optional<StreamStop> StreamApplier::refused(std::string text) {
  repl_.set_resync_point(std::nullopt);
  return StreamStop{StreamStop::Kind::not_following, std::move(text)};
}

void StreamApplier::advance(std::size_t len) {
  stream_offset_ += len;
  repl_.master_offset.store(stream_offset_, std::memory_order_release);
  repl_.advance_resync_point(stream_offset_, db_);
}

void StreamApplier::finish_batch(std::size_t at, std::size_t len) {
  // Tests stand here: the batch is applied and its write-gate slots are free.
  persistence::failpoints::failpoint("replica-batch-applied");
  if (repl_.hub().valid())
    (void)repl_.send_to_hub(replication::hub_msg::MasterBytes{pending_.substr(at, len), stream_offset_});
  scan_ = 0;
}

PassResult StreamApplier::apply_pass() {
  PassResult r;
  resp::parse::Request req;
  std::size_t p = 0;
  while (!r.stop) {
    const std::string_view rest = std::string_view(pending_).substr(p);
    if (!resp::parse::parse_resp_command(rest, req)) break;
    if (one_word(req, "MULTI")) {
      const std::optional<std::size_t> n = apply_transaction(p, req.consumed, r);
      if (!n) break;
      p += *n;
      continue;
    }
    Mode mode = Mode::shared;
    if (next_alone_)
      mode = Mode::alone;
    else if (rest.substr(0, ONE_WORD.size()) == ONE_WORD && one_word(req, "PING"))
      mode = Mode::gate_free;
    const std::size_t n = run_batch(p, mode, r);
    if (n == 0 && !next_alone_) break;
    p += n;
  }
  pending_.erase(0, p);
  if (!r.stop) {
    const std::string_view left(pending_);
    if (!resp::parse::can_start_command(left) || !resp::parse::can_start_command(left.substr(std::min(scan_, left.size())))) {
      repl_.set_resync_point(std::nullopt);
      r.stop = StreamStop{StreamStop::Kind::unreadable,
                          "the master's stream does not read as commands from offset " + std::to_string(stream_offset_) +
                              " (it was sent from another position than this replica's) \xE2\x80\x94 resyncing in full"};
    }
  }
  return r;
}

std::optional<std::size_t> StreamApplier::apply_transaction(std::size_t at, std::size_t multi_len, PassResult& r) {
  const std::string_view block = std::string_view(pending_).substr(at);
  resp::parse::Request req;
  std::size_t pos = std::max(scan_, multi_len);
  std::size_t exec_at = 0;
  while (true) {
    if (!resp::parse::parse_resp_command(block.substr(pos), req)) {
      scan_ = pos;  // the block waits for more bytes; the next scan resumes here
      return std::nullopt;
    }
    if (one_word(req, "EXEC")) {
      exec_at = pos;
      pos += req.consumed;
      break;
    }
    pos += req.consumed;
  }
  WholeTransaction tx;
  bool pinged = false;
  for (std::size_t q = multi_len; q < exec_at;) {
    (void)resp::parse::parse_resp_command(block.substr(q), req);
    q += req.consumed;
    if (one_word(req, "PING")) {
      pinged = true;
    } else if (!one_word(req, "MULTI")) {
      tx.commands.emplace_back(req.args.begin(), req.args.end());
    }
  }

  next_alone_ = false;
  std::optional<gate::AloneGuard> alone = gate::close();
  base::MutexLock offset(repl_.apply_offset_mu);
  if ((r.stop = epoch_moved())) return 0;
  if (pinged) master_pings_ = true;
  {
    sync::write_gate::WriteGuard slot = sync::write_gate::enter();
    {
      replication::PropagationGroup group(env_.aof_sink(), repl_, env_.hub());
      int64_t clock_us = 0;
      for (std::vector<std::string>& command : tx.commands) {
        const std::vector<std::string_view> argv(command.begin(), command.end());
        Applied a = env_.apply_command(std::span<const std::string_view>(argv),
                                       ApplyInputs{db_, watch_, master_, nullptr, &clock_us});
        if (a.refusal) {
          r.stop = refused(std::move(*a.refusal));
          break;
        }
      }
    }
    // Past EXEC before the slot goes: a cut sees the block with its offset.
    if (!r.stop) advance(pos);
  }
  env_.tell_broadcasts();
  if (r.stop) return 0;
  finish_batch(at, pos);
  r.applied_bytes += pos;
  return pos;
}

std::size_t StreamApplier::run_batch(std::size_t at, Mode mode, PassResult& r) {
  std::optional<gate::Guard> shared;
  std::optional<gate::AloneGuard> alone;
  if (mode == Mode::shared) {
    shared = gate::enter();
  } else if (mode == Mode::alone) {
    alone = gate::close();
    next_alone_ = false;
  }
  base::MutexLock offset(repl_.apply_offset_mu);
  if ((r.stop = epoch_moved())) return 0;

  const store::Store& store = env_.services().store;
  resp::parse::Request req;
  std::size_t q = at;
  bool first = true;
  // The batch's commands run back to back: each one's end reading of the
  // clock is the next one's start.
  int64_t clock_us = 0;
  while (true) {
    if (!resp::parse::parse_resp_command(std::string_view(pending_).substr(q), req)) break;
    if (one_word(req, "PING")) {
      master_pings_ = true;
      advance(req.consumed);
      q += req.consumed;
      continue;
    }
    if (mode == Mode::gate_free || one_word(req, "MULTI")) break;
    Placement place;
    // The name's upper-case copy lives until the command is applied: the
    // look-up handed on points into it.
    char buf[32];
    std::string heap;
    if (!req.args.empty()) {
      const std::string_view name = pipeline::upper_name(req.args[0], buf, heap);
      place = placement_of(store, db_, name, req.args);
      if (mode == Mode::shared && place.alone) {
        next_alone_ = true;
        break;
      }
      if (mode == Mode::alone && !place.alone && !first) break;
    }
    Applied a;
    {
      // A write and the offset past it move inside one write-gate slot, so
      // that a cut (a save, a checkpoint) sees both or neither.
      std::optional<sync::write_gate::WriteGuard> slot;
      if (place.slot) slot = sync::write_gate::enter();
      a = env_.apply_command(std::span<const std::string_view>(req.args),
                             ApplyInputs{db_, watch_, master_, req.args.empty() ? nullptr : &place.looked, &clock_us});
      if (!a.refusal) advance(req.consumed);
    }
    env_.tell_broadcasts();
    if (a.refusal) {
      r.stop = refused(std::move(*a.refusal));
      // What the batch applied before the refusal is counted as applied.
      const std::size_t len = q - at;
      if (len > 0) {
        finish_batch(at, len);
        r.applied_bytes += len;
      }
      return len;
    }
    first = false;
    q += req.consumed;
    // Yield to a command waiting to run alone.
    if (mode == Mode::shared && gate::TAKERS.load(std::memory_order_acquire) != 0) break;
  }
  const std::size_t len = q - at;
  if (len > 0) {
    finish_batch(at, len);
    r.applied_bytes += len;
  }
  return len;
}

}  // namespace velmor::replica_client
