// commands::cluster (MIGRATE's hold and deletion): keeps writers away from the
// keys MIGRATE sends while they travel, deletes afterwards exactly the keys
// whose sent copy still equals what is stored here, and builds the replies of
// that exchange.
//
// Why a hold: MIGRATE serializes a key, sends it and deletes it here once the
// target accepted it. A write between the serialization and the deletion
// would be lost: the server would delete a newer value than the one it sent.
// So, for the whole transfer, the keys are registered as a move batch
// (sync::key_moves): every command that names one of them waits in the
// pipeline until the batch is let go. The deletion then takes this thread's
// write-gate slot and the keys' write-order stripes, and still compares each
// key with the payload sent: a key can change without a command naming it
// (expiry, eviction, a flush), and without a hold (inside a transaction,
// where the command gate is closed and nobody else runs) nothing else keeps
// writers out.
//
// The network exchange holds no write-gate slot and no stripe: a cut (a
// snapshot, a flush, another MIGRATE's hold) asked for while it holds a slot
// would wait for the target's replies, up to the time-out for each, and keep
// every writer of the server out meanwhile. The batch itself already holds
// back the commands that name its keys.
//
// Callers: MIGRATE only (migrate.cpp), in this order: `hold_while_moving`
// before it reads the keys; `delete_moved` with the keys the target accepted;
// `take_back_copies` for the keys that changed when this node still owns
// their slots; then the NotDeleted result is dropped (its stripes released)
// and the hold is released last.
//
// Lock order, as everywhere: write-gate slot, write-order stripes ascending,
// shard locks. `hold_while_moving` registers the batch (under the key_moves
// mutex, released at once), then cuts the write gate once so that every write
// begun before the batch existed has ended; it keeps no lock.
//
// Concurrency: everything here blocks its thread (the cut, the stripes, the
// network): plain threads only, or a worker that already holds the gate
// (EXEC), where the hold is not taken and nothing waits for other writers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/migrate_client.h"
#include "command_context/context.h"
#include "sync/write_order.h"

namespace velmor::types {
class VelmorValue;
}

namespace velmor::commands::cluster {

// One key MIGRATE sends, in sending order.
struct Outgoing {
  std::string payload;    // the DUMP payload of its value
  std::string key;
  uint64_t deadline = 0;  // Unix ms; 0: no expiry
};

// The move hold: the registered batch. Releasing it (destruction or
// `release`) lets the batch go and wakes the commands that waited for it.
class MoveHold {
 public:
  explicit MoveHold(uint64_t batch) noexcept : batch_(batch), held_(true) {}
  MoveHold(MoveHold&& o) noexcept : batch_(o.batch_), held_(std::exchange(o.held_, false)) {}
  MoveHold& operator=(MoveHold&&) = delete;
  MoveHold(const MoveHold&) = delete;
  MoveHold& operator=(const MoveHold&) = delete;
  ~MoveHold() { release(); }

  void release() noexcept;

 private:
  uint64_t batch_ = 0;
  bool held_ = false;
};

// Takes the hold on `keys` of database `db`; none when this thread runs alone
// under the closed command gate or is already inside the write gate (a
// transaction: nobody else writes meanwhile). Waits out a slot hand-over's
// write pause first. Blocks: see the file comment.
std::optional<MoveHold> hold_while_moving(uint64_t db, std::span<const std::string> keys);

// What `delete_moved` left here. `stripes` stays locked until the result is
// dropped, so that nothing lands between the comparison and the taking back.
struct NotDeleted {
  sync::write_order::OrderGuard stripes;
  std::vector<std::string> changed;   // present, but not equal to the copy sent
  std::vector<std::string> vanished;  // absent, while the copy sent is still alive
  std::size_t deleted = 0;
};

// Deletes, in database `db`, each of `moved` whose stored value and deadline
// still equal the copy sent, and propagates one DEL of them (no keyspace
// event; WATCH, client-side caching and search indexes learn of each deleted
// key). Takes this thread's write-gate slot for the deletion and the keys'
// stripes until the result is dropped (nothing when it holds them already).
// `held`: a move hold is in force, so no command wrote the keys and a hash
// whose only difference is fields expired meanwhile still counts as equal.
NotDeleted delete_moved(CommandContext& ctx, uint64_t db, std::span<const Outgoing> moved, bool held);

// Both hashes with field expiry hold the same fields with the same values and
// field deadlines, passing over fields whose deadline is at or before `t`.
// REQUIRES: both values are of kind ExpiringHash.
bool same_hash_but_for_expired_fields(const types::VelmorValue& a, const types::VelmorValue& b, uint64_t t);

// Cluster mode is on and this node owns the slot of every key.
bool only_here(const ::velmor::cluster::ClusterState& state, std::span<const std::string> keys);

// One reply of the target as MIGRATE reads it.
struct StatusReply {
  enum class Kind : uint8_t { success, failure, io_error };
  Kind kind = Kind::io_error;
  std::string text;  // failure: the line without its leading '-'; io_error: the cause
};

// Reads one reply line: "+..." is a success; any other line (an error, but
// also an integer or a bulk header) a failure; end of stream, a read error, a
// time-out or a line that is not UTF-8 an I/O error.
StatusReply read_status_reply(::velmor::cluster::migrate_client::Connection& conn);

// Deletes `keys` on the target again (ASKING and DEL for each, in one write)
// and reads every reply: true when all were read, whatever they say.
bool take_back_copies(::velmor::cluster::migrate_client::Connection& conn, std::span<const std::string> keys);

// The TRYAGAIN error text naming `keys` (the changed keys, then the vanished
// ones), sent to `target` (host ":" port).
std::string written_while_moving(std::span<const std::string> keys, std::string_view target, bool taken_back);

}  // namespace velmor::commands::cluster
