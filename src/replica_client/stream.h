// replica_client (stream): applying the master's command stream
// on a replica — the pending bytes, their cut at command boundaries and the
// batches they are applied in.
//
// The session appends what it reads from the master (`append`) and runs an
// apply pass (`apply_pass`) after each read. A pass cuts the pending bytes
// into complete RESP commands and applies them through the private apply
// context (ReplicationApplyEnv) in batches, each under one hold of the command
// gate and one hold of the replication state's apply-offset mutex:
//   - shared: the thread's slot of the command gate, like a client command;
//     ends before a command that must run alone, and after any command while
//     another thread waits to close the gate;
//   - alone: the whole gate; holds commands that must run alone (scripts,
//     FLUSHALL, writes over several shards, …) and ends before one that need
//     not;
//   - gate-free: one-word PINGs only, applied without touching the gate;
//   - transaction: a MULTI … EXEC block, applied whole, alone, inside one
//     write-gate slot and one propagation group. A block whose EXEC has not
//     arrived waits for more bytes; the scan resumes where it stopped.
// One-word PINGs are never executed; they raise the master-pings flag (from
// then on the session times the master out by repl-timeout).
//
// Offsets: the stream offset moves past each command as it is applied (past a
// transaction's EXEC at once), inside the write-gate slot of its write, so the
// replication state's master offset and resync point (offset and database)
// always name a command boundary, and any cut (a save, a checkpoint) finds
// them naming the point its data stands at. At the batch end the batch's
// bytes go unchanged to this node's hub with the offset after them.
//
// A pass stops the stream when the replication epoch moved (another REPLICAOF
// or a role change), when the apply context refuses a command (this master
// cannot be followed), or when the bytes left cannot begin a command; the last
// two clear the resync point so the next attempt resyncs in full.
//
// Lock order inside a batch: command gate, then the apply-offset mutex, then
// the write-gate slot (of each write; of a whole transaction); the resync
// mutex briefly inside the slot, as the offset moves.
//
// Concurrency: one thread (the replica session's) owns a StreamApplier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "replica_client/apply_env.h"
#include "store/store.h"
#include "txn/watch.h"

namespace velmor::replica_client {

// The commands between a MULTI and its EXEC, owned, without the MULTI, the
// EXEC, nested one-word MULTIs and one-word PINGs.
struct WholeTransaction {
  std::vector<std::vector<std::string>> commands;
};

// Why a pass stopped the stream.
struct StreamStop {
  enum class Kind : uint8_t {
    superseded,     // the replication epoch moved
    not_following,  // the apply context refused a command; `text` is its refusal
    unreadable,     // the bytes left cannot begin a command; `text` says so
  };
  Kind kind;
  std::string text;
};

struct PassResult {
  uint64_t applied_bytes = 0;  // bytes consumed by batches in this pass
  std::optional<StreamStop> stop;
};

// Whether a command of the master's stream must be applied with the command
// gate closed (the rules the pipeline applies to client commands). `name` is
// upper-cased ASCII.
bool must_run_alone(const store::Store& store, uint64_t db, std::string_view name,
                    std::span<const std::string_view> argv) noexcept;

class StreamApplier {
 public:
  // `start_offset`: the master-stream offset of the first byte that will be
  // appended; `db`: the stream database there. `epoch`: the replication
  // epoch the session runs for. `master` labels the commands ("host:port").
  StreamApplier(ReplicationApplyEnv& env, uint64_t epoch, uint64_t start_offset, uint64_t db, std::string master,
                txn::watch::WatchNotifier* watch);

  // The stream begins: the replication state's master offset becomes the
  // stream offset, unless the epoch moved (superseded).
  std::optional<StreamStop> begin();
  // Appends bytes read from the master.
  void append(std::string_view bytes);
  // Applies every complete command pending (see the file comment).
  PassResult apply_pass();

  uint64_t stream_offset() const noexcept { return stream_offset_; }
  uint64_t end_offset() const noexcept { return stream_offset_ + pending_.size(); }
  uint64_t stream_db() const noexcept { return db_; }
  std::size_t pending_bytes() const noexcept { return pending_.size(); }
  // A one-word PING was seen in the stream.
  bool master_pings() const noexcept { return master_pings_; }

 private:
  enum class Mode : uint8_t { shared, alone, gate_free };

  std::optional<StreamStop> epoch_moved() const;
  std::optional<StreamStop> refused(std::string text);
  // `len` more bytes were applied: the stream offset, the master offset and
  // the resync point move past them. Called inside the slot of their write.
  void advance(std::size_t len);
  // A batch of `len` bytes from `at` was applied: its bytes go to the hub.
  void finish_batch(std::size_t at, std::size_t len);
  // The MULTI at `at`: the bytes of the block through its EXEC once applied
  // (0 when the pass stopped the stream), or none while its EXEC is missing.
  std::optional<std::size_t> apply_transaction(std::size_t at, std::size_t multi_len, PassResult& r);
  std::size_t run_batch(std::size_t at, Mode mode, PassResult& r);

  ReplicationApplyEnv& env_;
  replication::ReplState& repl_;
  uint64_t epoch_;
  std::string master_;
  txn::watch::WatchNotifier* watch_;
  std::string pending_;
  uint64_t stream_offset_;
  uint64_t db_;
  std::size_t scan_ = 0;  // how far the MULTI at the front was scanned
  bool master_pings_ = false;
  bool next_alone_ = false;
};

}  // namespace velmor::replica_client
