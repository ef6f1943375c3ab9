// persistence::aof (writer): the record queue, the log writer and the syncs.
//
// Every write record (one or more whole RESP commands, exactly as they stand
// in the log) travels from the thread that produced it to appendonly.aof
// through one process-wide, unbounded, linearizable multi-producer queue.
// Producers never block: a put is one atomic exchange (plus, when replies do
// not wait for the log, one wake-up of the writer). Two in-band markers travel
// in the same queue and are never written: a reply barrier (28 bytes) and a
// log turn-over (30 bytes); both begin with a NUL byte, which no RESP record
// does.
//
// Whoever holds LOG drains the queue (write_queued): the writer thread, a
// reply that waits for its records (it only ever tries the lock), the syncs,
// a snapshot installation and CONFIG SET appendonly. A drain writes batches
// of up to 4 MiB with one write-all each, stops after 64 MiB, releases the
// barriers it met (or, under appendfsync always, hands them to the next
// fdatasync) and turns the log over where a checkpoint cut it.
//
// A failed or short batch write under everysec never leaves a torn record:
// the file is cut back to the end of the last whole batch and the batch is
// retried first by the next drain, its replies held meanwhile (the 5 s
// give-up still applies); INFO shows aof_last_write_status:err until it is
// written. If the cut-back itself fails the batch is counted as lost and a
// checkpoint is asked for. Under appendfsync always any failure is fatal.
//
// Lock order: LOG, then UNSYNCED_BARRIERS, then the barrier table, then
// TURN_OVER_WAITERS. No fsync runs under LOG (a duplicate handle is synced).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "persistence/aof/sink.h"
#include "persistence/snapshot/checkpoint_lock.h"

namespace velmor::persistence::aof {

inline constexpr std::string_view LOG_FILE = "appendonly.aof";
inline constexpr std::string_view PREV_FILE = "appendonly.aof.prev";
inline constexpr std::string_view PREV_LEN_FILE = "appendonly.aof.prev.len";
inline constexpr std::string_view REWRITE_TMP_FILE = "appendonly.aof.rewrite.tmp";
inline constexpr std::string_view NEW_LOG_TMP_FILE = "appendonly.aof.tmp";
// The new log of a turn-on (turn_on.h) until it takes appendonly.aof's place.
inline constexpr std::string_view ENABLING_FILE = "appendonly.aof.enabling";

inline constexpr std::size_t BATCH_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t CALL_BYTES = 64 * 1024 * 1024;

// ---- counters and switches ----------------------------------------------------------

extern std::atomic<uint64_t> AOF_LOST_RECORDS;
// Record bytes handed to the log since start (markers not counted); producers
// raise it by a record's length before queueing it, and each turn-on by one
// for the snapshot its new log goes on from (open_pending_log). Only grows.
extern std::atomic<uint64_t> AOF_WRITTEN;
// Offset on AOF_WRITTEN's scale up to which records are known synced.
extern std::atomic<uint64_t> AOF_FSYNCED;
// Offset on the same scale up to which records are in the file.
extern std::atomic<uint64_t> AOF_IN_FILE;
// The three policy switches are the settings CONFIG writes (appendonly,
// aof-ack-after-write, appendfsync always), read again at every use.
extern std::atomic<bool>& AOF_ENABLED;
extern std::atomic<bool>& ACK_AFTER_WRITE;
extern std::atomic<bool>& FSYNC_ALWAYS;
extern std::atomic<bool> WRITER_RUNNING;
// Replies sent after 5 s without their write in the log.
extern std::atomic<uint64_t> AOF_ACKS_BEFORE_WRITE;
// A batch write failed and is not yet written again (INFO: err).
extern std::atomic<bool> LAST_WRITE_FAILED;
// A batch could not be cut back after a failed write: the next automatic
// rewrite runs whatever the size rules say.
extern std::atomic<bool> CHECKPOINT_WANTED;
// Renaming turn-overs, and the latest one whose old log may be unsynced.
extern std::atomic<uint64_t> TURN_OVERS;
extern std::atomic<uint64_t> OLD_LOG_UNSYNCED;
extern std::atomic<bool> FINISHED_OLD_LOG_KEPT;
// The open log is the new log of a turn-on whose snapshot is not installed
// yet (turn_on.h): until it counts, nothing it holds is acknowledged. No
// sync raises AOF_FSYNCED, every barrier waits as under always, a failed
// write gives the log up instead of failing the process. Changed under LOG.
extern std::atomic<bool> LOG_PENDING;
// appendonly.aof is a log this process replayed or wrote, so every record in
// it (and in appendonly.aof.prev) is in the dataset in memory.
extern std::atomic<bool> LOG_IS_OURS;

// The sink of the process-wide writer, installed once (null until then).
extern std::atomic<persistence::aof::AofSender*> GLOBAL_AOF_TX;
// The thread's open record group: while present, queue_record appends to it
// instead of sending (one transaction reaches the log as one record).
extern thread_local std::optional<std::string> RECORD_GROUP;

// Hands one record to the running context's sink (or to the thread's open
// record group); false when it was lost.
bool queue_record(persistence::aof::AofSender& sink, std::string record);
// Hands one record to the process-wide writer's sink; false (counted and, the
// first time, logged) when none is installed or it lost the record.
bool send_to_global_writer(std::string record);
// Whether this thread handed the log a record (either call above) since the
// last call; clears the mark. A connection asks after each run of a request:
// its replies then wait for the records the run made, its writes and the
// deletions of the expiry and eviction it caused alike.
bool take_records_handed() noexcept;
// Counts one lost record; the first loss of the process is logged.
void count_lost_record() noexcept;
// Replies wait for the log: it is on and ack-after-write or always holds.
bool replies_wait() noexcept;

// ---- the record queue -----------------------------------------------------------------

// The one record queue (unbounded MPSC, first in first out across all
// producers). Only the holder of LOG pops.
class RecordQueue {
 public:
  RecordQueue();
  ~RecordQueue();
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;
  // Lock-free; never blocks.
  void push(std::string record);
  // The next record; waits for a put in progress. None when empty.
  std::optional<std::string> pop();
  bool empty() const noexcept;

 private:
  struct Node;
  alignas(64) std::atomic<Node*> head_;  // producers' end
  alignas(64) Node* tail_;               // consumer's end (a consumed node)
};
RecordQueue& record_queue();

// The record-queue sink handed to client contexts.
class QueueSender final : public AofSender {
 public:
  bool send_aof(std::string record) override;
};

// A wake-one notifier whose notification without a waiter is one stored permit.
class Notifier {
 public:
  void notify() noexcept;
  // Takes the permit; true when there was one.
  bool take() noexcept { return permit_.exchange(false, std::memory_order_acq_rel); }
  // Called (without locks) when a permit appears; set once by the writer.
  void set_waker(void (*wake)()) noexcept { wake_.store(wake, std::memory_order_release); }

 private:
  std::atomic<bool> permit_{false};
  std::atomic<void (*)()> wake_{nullptr};
};
extern Notifier QUEUED;
extern Notifier SYNC_WANTED;

// ---- markers --------------------------------------------------------------------------

std::string barrier_marker(uint64_t id);
std::string turn_over_marker(uint64_t generation);
std::optional<uint64_t> barrier_of(std::string_view record) noexcept;
std::optional<uint64_t> turn_over_of(std::string_view record) noexcept;

// ---- the open log -------------------------------------------------------------------

struct OpenLog {
  int fd = -1;
  uint64_t size = 0;  // bytes in the file after the last whole batch
  // A batch whose write failed (file cut back): written again first.
  std::string retry;
  std::vector<uint64_t> retry_barriers;
  std::optional<uint64_t> retry_turn;  // a turn-over marker that ended that batch
  // A pending log whose write failed: given up (the turn-on fails), what
  // follows is counted and not written.
  std::optional<std::string> failed;
};

// Guards OPEN_LOG; held for whole drains, never during an fdatasync. A
// checkpoint takes it under CHECKPOINT_LOCK, after its cut is released.
extern base::Mutex LOG VELMOR_ACQUIRED_AFTER(snapshot::CHECKPOINT_LOCK);
extern std::optional<OpenLog> OPEN_LOG VELMOR_GUARDED_BY(LOG);

struct Drained {
  bool wrote = false;
  bool saw_barrier = false;
};
// REQUIRES: LOG held.
Drained write_queued(OpenLog& log) VELMOR_REQUIRES(LOG);
// Drains records into `batch` (up to 4 MiB) collecting barrier ids; the
// generation of a turn-over marker that ended the drain.
std::optional<uint64_t> drain_into(std::string& batch, std::vector<uint64_t>& barriers);
// Installs `fd` as the open log (REQUIRES: LOG held), closing an older one.
void install_open_log(int fd) VELMOR_REQUIRES(LOG);
// With no log open (the log is off): what is queued has no file to go to.
// Its bytes count as settled and the replies behind them go. REQUIRES: LOG.
void discard_queued() VELMOR_REQUIRES(LOG);

// ---- a turn-on's pending log --------------------------------------------------

// Makes `fd`, a new log continuing a snapshot not yet on disk, the open log,
// pending. Records queued for the old log are written and synced to it
// first; replies still waiting for the old log then wait for the new one to
// count (their writes are in the dataset its snapshot freezes). REQUIRES:
// the log is off, so nothing else is queued meanwhile.
void open_pending_log(int fd);
// The error of a write to the pending log that failed, if one did.
std::optional<std::string> pending_log_failure();
// The pending log counts (it is appendonly.aof and its snapshot is
// installed): its replies go after the next sync. None, or the error of a
// write that failed meanwhile; the log is then still pending.
std::optional<std::string> count_pending_log();
// Gives the pending log up: what is queued is written to it and no log is
// open. Its replies go without a sync, the log being off: a WAITAOF never
// counts them. REQUIRES: the log is off and every write that saw it on has
// queued its records (a cut since).
void close_pending_log();
// With the log off and no turn-on's log open: what is queued is written to
// the open log, which is then closed (its file was removed, or is about to
// be). REQUIRES: the checkpoint lock (no turn-on under way).
void close_log_while_off();

// ---- barriers -------------------------------------------------------------------------

// One waiting reply's completion: set from any thread.
class BarrierWaiter {
 public:
  virtual ~BarrierWaiter() = default;
  virtual void complete() = 0;
};
// Registers a waiter under a new id (from 1).
uint64_t add_barrier(std::shared_ptr<BarrierWaiter> waiter);
// Removes a barrier (give-up, lost marker); false when it was released first.
bool remove_barrier(uint64_t id);
// Completes every listed barrier still registered; empties the list.
void release_barriers(std::vector<uint64_t>& ids);

// ---- syncs ----------------------------------------------------------------------------

// Taken inside LOG (a drain settles its batch's barriers) or alone.
extern base::Mutex UNSYNCED_BARRIERS_MU VELMOR_ACQUIRED_AFTER(LOG);
extern std::vector<uint64_t> UNSYNCED_BARRIERS VELMOR_GUARDED_BY(UNSYNCED_BARRIERS_MU);

void set_fsync_always(bool on);
// The periodic and requested sync (writer thread).
void do_fsync();
// The writer's reaction to SYNC_WANTED.
void barrier_sync_step();
// Asks the writer to write and fsync now, without waiting.
void request_flush();
// fsync of "." (retried when interrupted); none or the error text.
std::optional<std::string> sync_dir();
std::optional<std::string> sync_old_log();
[[noreturn]] void sync_failed_under_always(const std::string& what, const std::string& error);
// Writes one throttled line (at most once per 10 s per `stamp`).
void throttled(std::atomic<uint64_t>& stamp, uint8_t level, const std::string& line);

// ---- the writer thread ---------------------------------------------------------------

// Starts the writer thread (own io_context, 1 s tick). Once.
void start_writer_thread();

// ---- turn-over -----------------------------------------------------------------------

// The writer's answer to a checkpoint's turn-over marker.
struct TurnOverReply {
  std::optional<std::string> error;
  int old_fd = -1;          // the moved-aside log (appendonly.aof.prev), when renamed
  uint64_t number = 0;      // its turn-over number
};
struct TurnOverWait;
// Registers a waiter for the turn-over of `generation` (before its marker is
// queued); wait() on the result blocks (checkpoint thread only).
std::shared_ptr<TurnOverWait> expect_turn_over(uint64_t generation);
TurnOverReply wait_turn_over(const std::shared_ptr<TurnOverWait>& w);
// The turn-over step (REQUIRES: LOG held, every earlier record written).
void turn_over(OpenLog& log, uint64_t generation) VELMOR_REQUIRES(LOG);
// A turn-over marker met with no log open: its checkpoint fails with `why`.
void refuse_turn_over(uint64_t generation, std::string why);
struct MovedAside {
  bool appended = false;
};
// Moves appendonly.aof aside (or appends it to an existing .prev) and puts
// appendonly.aof.rewrite.tmp in its place. None or the error text.
std::optional<std::string> move_log_aside(MovedAside& out);
std::optional<std::string> finish_turn_over(int old_fd, uint64_t number);
std::optional<std::string> settle_turn_over();
std::optional<std::string> keep_finished_old_log();

}  // namespace velmor::persistence::aof
