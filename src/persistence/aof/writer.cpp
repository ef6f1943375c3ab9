#include "persistence/aof/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/cond_var.h"
#include "base/exit_now.h"
#include "base/os_files.h"
#include "base/clock.h"
#include "base/loglevel.h"
#include "config/settings_in_force.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/aof/log_files.h"
#include "persistence/aof/sink.h"

namespace velmor::persistence::aof {

std::atomic<uint64_t> AOF_LOST_RECORDS{0};
// Raised by every logged write on every worker: each on a cache line of its own.
alignas(64) std::atomic<uint64_t> AOF_WRITTEN{0};
alignas(64) std::atomic<uint64_t> AOF_FSYNCED{0};
alignas(64) std::atomic<uint64_t> AOF_IN_FILE{0};
std::atomic<bool>& AOF_ENABLED = config::in_force::AOF_ENABLED;
std::atomic<bool>& ACK_AFTER_WRITE = config::in_force::AOF_ACK_AFTER_WRITE;
std::atomic<bool>& FSYNC_ALWAYS = config::in_force::AOF_FSYNC_ALWAYS;
std::atomic<bool> WRITER_RUNNING{false};
std::atomic<uint64_t> AOF_ACKS_BEFORE_WRITE{0};
std::atomic<bool> LAST_WRITE_FAILED{false};
std::atomic<bool> CHECKPOINT_WANTED{false};
std::atomic<uint64_t> TURN_OVERS{0};
std::atomic<uint64_t> OLD_LOG_UNSYNCED{0};
std::atomic<bool> FINISHED_OLD_LOG_KEPT{false};
std::atomic<bool> LOG_PENDING{false};
std::atomic<bool> LOG_IS_OURS{false};
std::atomic<persistence::aof::AofSender*> GLOBAL_AOF_TX{nullptr};
thread_local std::optional<std::string> RECORD_GROUP;

Notifier QUEUED;
Notifier SYNC_WANTED;

base::Mutex LOG;
std::optional<OpenLog> OPEN_LOG;
base::Mutex UNSYNCED_BARRIERS_MU;
std::vector<uint64_t> UNSYNCED_BARRIERS;

namespace {

constexpr auto R = std::memory_order_relaxed;
constexpr std::string_view BARRIER_PREFIX("\0velmor-aof-barrier\0", 20);
constexpr std::string_view TURN_OVER_PREFIX("\0velmor-aof-turn-over\0", 22);

void put_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t get_le(std::string_view b, std::size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Writes every byte; none or the errno of the failure (a write of 0 bytes
// counts as ENOSPC).
std::optional<int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

int fdatasync_retrying(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Raises `a` to at least `v` (never lowers it).
void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(R);
  while (cur < v && !a.compare_exchange_weak(cur, v, R)) {
  }
}

std::atomic<uint64_t> WRITE_ERROR_STAMP{0};
std::atomic<uint64_t> FSYNC_OLD_STAMP{0};
std::atomic<uint64_t> FSYNC_LOG_STAMP{0};

// ---- barriers ----------------------------------------------------------------------

std::atomic<uint64_t> NEXT_BARRIER{1};
// Taken inside LOG (a failed batch gives its barriers back) or alone.
base::Mutex BARRIERS_MU VELMOR_ACQUIRED_AFTER(UNSYNCED_BARRIERS_MU);
std::unordered_map<uint64_t, std::shared_ptr<BarrierWaiter>>& barriers() VELMOR_REQUIRES(BARRIERS_MU) {
  static auto* table = new std::unordered_map<uint64_t, std::shared_ptr<BarrierWaiter>>();
  return *table;
}

}  // namespace

// ---- lost records ------------------------------------------------------------------------

namespace {
constinit thread_local bool RECORDS_HANDED = false;
}  // namespace

bool take_records_handed() noexcept { return std::exchange(RECORDS_HANDED, false); }

bool queue_record(persistence::aof::AofSender& sink, std::string record) {
  RECORDS_HANDED = true;
  if (RECORD_GROUP.has_value()) {
    RECORD_GROUP->append(record);
    return true;
  }
  if (sink.send_aof(std::move(record))) return true;
  persistence::aof::note_record_lost();
  return false;
}

bool send_to_global_writer(std::string record) {
  RECORDS_HANDED = true;
  persistence::aof::AofSender* sink = GLOBAL_AOF_TX.load(std::memory_order_acquire);
  if (sink != nullptr) return sink->send_aof(std::move(record));
  count_lost_record();
  return false;
}

void count_lost_record() noexcept {
  if (AOF_LOST_RECORDS.fetch_add(1, std::memory_order_relaxed) == 0)
    base::loglevel::write(base::loglevel::ERROR,
                          "AOF writer unavailable \xE2\x80\x94 write records are being lost; the AOF can no longer "
                          "reconstruct this dataset");
}

bool replies_wait() noexcept {
  return AOF_ENABLED.load(R) && (ACK_AFTER_WRITE.load(R) || FSYNC_ALWAYS.load(R));
}

// ---- the record queue ------------------------------------------------------------------

// Vyukov's intrusive queue: a put is one exchange of the head (its point of
// linearization) and one store of the predecessor's link; the consumer may
// meet a put between those two steps and then waits for the link.
struct RecordQueue::Node {
  std::atomic<Node*> next{nullptr};
  std::string data;
};

RecordQueue::RecordQueue() {
  Node* stub = new Node();
  head_.store(stub, std::memory_order_relaxed);
  tail_ = stub;
}

RecordQueue::~RecordQueue() {
  while (pop()) {
  }
  delete tail_;
}

void RecordQueue::push(std::string record) {
  Node* n = new Node();
  n->data = std::move(record);
  Node* prev = head_.exchange(n, std::memory_order_acq_rel);
  prev->next.store(n, std::memory_order_release);
}

std::optional<std::string> RecordQueue::pop() {
  Node* next = tail_->next.load(std::memory_order_acquire);
  if (next == nullptr) {
    if (head_.load(std::memory_order_acquire) == tail_) return std::nullopt;
    // A producer is between its exchange and its link: wait for the link.
    while ((next = tail_->next.load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
  }
  std::string out = std::move(next->data);
  delete tail_;
  tail_ = next;
  return out;
}

bool RecordQueue::empty() const noexcept { return head_.load(std::memory_order_acquire) == tail_; }

RecordQueue& record_queue() {
  static auto* q = new RecordQueue();
  return *q;
}

bool QueueSender::send_aof(std::string record) {
  record_queue().push(std::move(record));
  // A waiting reply wakes the writer itself (or writes), so a put only wakes
  // it when nobody waits.
  if (!replies_wait()) QUEUED.notify();
  return true;
}

void Notifier::notify() noexcept {
  if (permit_.exchange(true, std::memory_order_acq_rel)) return;
  if (void (*w)() = wake_.load(std::memory_order_acquire)) w();
}

// ---- markers -----------------------------------------------------------------------------

std::string barrier_marker(uint64_t id) {
  std::string m(BARRIER_PREFIX);
  put_le(m, id);
  return m;
}

std::string turn_over_marker(uint64_t generation) {
  std::string m(TURN_OVER_PREFIX);
  put_le(m, generation);
  return m;
}

std::optional<uint64_t> barrier_of(std::string_view r) noexcept {
  if (r.size() != 28 || r.substr(0, 20) != BARRIER_PREFIX) return std::nullopt;
  return get_le(r, 20);
}

std::optional<uint64_t> turn_over_of(std::string_view r) noexcept {
  if (r.size() != 30 || r.substr(0, 22) != TURN_OVER_PREFIX) return std::nullopt;
  return get_le(r, 22);
}

// ---- barriers ----------------------------------------------------------------------------

uint64_t add_barrier(std::shared_ptr<BarrierWaiter> waiter) {
  const uint64_t id = NEXT_BARRIER.fetch_add(1, R);
  base::MutexLock g(BARRIERS_MU);
  barriers()[id] = std::move(waiter);
  return id;
}

bool remove_barrier(uint64_t id) {
  base::MutexLock g(BARRIERS_MU);
  return barriers().erase(id) != 0;
}

void release_barriers(std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  std::vector<std::shared_ptr<BarrierWaiter>> done;
  {
    base::MutexLock g(BARRIERS_MU);
    auto& t = barriers();
    for (uint64_t id : ids) {
      auto it = t.find(id);
      if (it == t.end()) continue;
      done.push_back(std::move(it->second));
      t.erase(it);
    }
  }
  ids.clear();
  for (auto& w : done) w->complete();
}

// ---- draining ------------------------------------------------------------------------------

std::optional<uint64_t> drain_into(std::string& batch, std::vector<uint64_t>& ids) {
  if (batch.size() >= BATCH_BYTES) return std::nullopt;
  RecordQueue& q = record_queue();
  while (std::optional<std::string> r = q.pop()) {
    if (!r->empty() && (*r)[0] == '\0') {
      if (std::optional<uint64_t> g = turn_over_of(*r)) return g;
      if (std::optional<uint64_t> id = barrier_of(*r)) {
        ids.push_back(*id);
        continue;
      }
    }
    if (batch.empty() && r->size() >= BATCH_BYTES) {
      batch = std::move(*r);
    } else {
      batch += *r;
    }
    if (batch.size() >= BATCH_BYTES) return std::nullopt;
  }
  return std::nullopt;
}

void install_open_log(int fd) {
  if (OPEN_LOG && OPEN_LOG->fd >= 0 && OPEN_LOG->fd != fd) ::close(OPEN_LOG->fd);
  OpenLog log;
  log.fd = fd;
  struct stat st;
  if (::fstat(fd, &st) == 0) log.size = static_cast<uint64_t>(st.st_size);
  OPEN_LOG = std::move(log);
}

void discard_queued() {
  std::vector<uint64_t> ids;
  uint64_t bytes = 0;
  RecordQueue& q = record_queue();
  while (std::optional<std::string> r = q.pop()) {
    if (!r->empty() && (*r)[0] == '\0') {
      if (std::optional<uint64_t> id = barrier_of(*r)) {
        ids.push_back(*id);
        continue;
      }
      if (std::optional<uint64_t> g = turn_over_of(*r)) {
        refuse_turn_over(*g, "no AOF is open");
        continue;
      }
    }
    bytes += r->size();
  }
  AOF_IN_FILE.fetch_add(bytes, R);
  release_barriers(ids);
}

namespace {

// Appends one batch whole. On failure the file is cut back to the end of the
// last whole batch so that no torn record stays in it; true when written.
bool append_batch(OpenLog& log, std::string& batch, std::vector<uint64_t>& ids) {
  if (log.failed) {
    // A pending log given up: its turn-on fails, and nothing it would hold
    // is acknowledged. The bytes still count as settled.
    AOF_IN_FILE.fetch_add(batch.size(), R);
    return true;
  }
  const std::optional<int> err = write_all(log.fd, batch);
  if (!err) {
    log.size += batch.size();
    AOF_IN_FILE.fetch_add(batch.size(), R);
    if (LAST_WRITE_FAILED.load(R)) LAST_WRITE_FAILED.store(false, R);
    return true;
  }
  if (LOG_PENDING.load(R)) {
    // No reply waits on this file yet: the turn-on gives it up and reports
    // the failure; the process and the regime before it go on.
    int rc;
    do {
      rc = ::ftruncate(log.fd, static_cast<off_t>(log.size));
    } while (rc != 0 && errno == EINTR);
    log.failed = "a write to the new " + std::string(LOG_FILE) + " failed: " + base::os_error_text(*err);
    AOF_IN_FILE.fetch_add(batch.size(), R);
    return true;
  }
  if (FSYNC_ALWAYS.load(R)) {
    base::loglevel::write(base::loglevel::FATAL,
                          "AOF: write to " + std::string(LOG_FILE) + " failed under appendfsync always: " +
                              base::os_error_text(*err) +
                              " \xE2\x80\x94 exiting rather than acknowledge writes that are not on disk");
    base::exit_now(1);
  }
  // The torn bytes go first: until the cut, a crash leaves them for the
  // next start to cut as a damaged tail.
  int rc;
  do {
    rc = ::ftruncate(log.fd, static_cast<off_t>(log.size));
  } while (rc != 0 && errno == EINTR);
  LAST_WRITE_FAILED.store(true, R);
  throttled(WRITE_ERROR_STAMP, base::loglevel::ERROR,
            "AOF: write to " + std::string(LOG_FILE) + " failed: " + base::os_error_text(*err) +
                " \xE2\x80\x94 writes are not being made durable; check free disk space and permissions on the "
                "data directory");
  failpoints::failpoint("aof-write-failed");
  if (rc == 0) {
    // Held for the next drain, replies and all.
    log.retry = std::move(batch);
    log.retry_barriers.insert(log.retry_barriers.end(), ids.begin(), ids.end());
    ids.clear();
    return false;
  }
  // The file may keep part of the batch: the log can no longer be trusted to
  // continue the dataset, so a checkpoint must replace it.
  count_lost_record();
  CHECKPOINT_WANTED.store(true, R);
  struct stat st;
  if (::fstat(log.fd, &st) == 0) log.size = static_cast<uint64_t>(st.st_size);
  release_barriers(ids);
  return false;
}

// Barriers of a written batch: released now, or under always after the next
// fdatasync.
void settle_barriers(std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  if (FSYNC_ALWAYS.load(R) || LOG_PENDING.load(R)) {
    {
      base::MutexLock g(UNSYNCED_BARRIERS_MU);
      UNSYNCED_BARRIERS.insert(UNSYNCED_BARRIERS.end(), ids.begin(), ids.end());
    }
    ids.clear();
    SYNC_WANTED.notify();
  } else {
    release_barriers(ids);
  }
}

}  // namespace

Drained write_queued(OpenLog& log) {
  Drained d;
  // A batch whose write failed goes first, so the file keeps queue order.
  if (!log.retry.empty()) {
    std::string batch = std::move(log.retry);
    std::vector<uint64_t> ids = std::move(log.retry_barriers);
    const std::optional<uint64_t> turn = log.retry_turn;
    log.retry.clear();
    log.retry_barriers.clear();
    log.retry_turn.reset();
    const std::size_t n = batch.size();
    if (!append_batch(log, batch, ids)) {
      log.retry_turn = turn;
      return d;
    }
    d.wrote = n > 0;
    d.saw_barrier = !ids.empty();
    settle_barriers(ids);
    if (turn) turn_over(log, *turn);
  }
  uint64_t total = 0;
  std::vector<uint64_t> ids;
  while (true) {
    std::string batch;
    const std::optional<uint64_t> turn = drain_into(batch, ids);
    const std::size_t n = batch.size();
    if (n > 0 && !append_batch(log, batch, ids)) {
      if (!log.retry.empty()) log.retry_turn = turn;
      else if (turn) turn_over(log, *turn);
      d.wrote = true;
      return d;  // the rest stays queued behind the batch to retry
    }
    if (!ids.empty()) d.saw_barrier = true;
    settle_barriers(ids);
    total += n;
    if (n > 0) d.wrote = true;
    if (turn) {
      turn_over(log, *turn);
      continue;
    }
    if (n < BATCH_BYTES) return d;
    if (total >= CALL_BYTES) {
      QUEUED.notify();
      return d;
    }
  }
}

// ---- syncs -----------------------------------------------------------------------------------

void throttled(std::atomic<uint64_t>& stamp, uint8_t level, const std::string& line) {
  uint64_t now = base::clock::real_ms() / 1000;
  if (now == 0) now = 1;
  uint64_t last = stamp.load(R);
  if (last != 0 && now < last + 10) return;
  if (!stamp.compare_exchange_strong(last, now, R)) return;
  if (base::loglevel::enabled(level)) base::loglevel::write(level, line);
}

std::optional<std::string> sync_dir() {
  if (const int e = base::sync_directory(".")) return base::os_error_text(e);
  return std::nullopt;
}

std::optional<std::string> sync_old_log() {
  const int fd = ::open(std::string(PREV_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return base::os_error_text(errno);
    return sync_dir();
  }
  const int e = fdatasync_retrying(fd);
  ::close(fd);
  if (e != 0) return base::os_error_text(e);
  return sync_dir();
}

void sync_failed_under_always(const std::string& what, const std::string& error) {
  base::loglevel::write(base::loglevel::FATAL,
                        "AOF: " + what + " failed under appendfsync always: " + error +
                            " \xE2\x80\x94 exiting rather than acknowledge writes that may not be on disk");
  base::exit_now(1);
}

void set_fsync_always(bool on) {
  FSYNC_ALWAYS.store(on, R);
  SYNC_WANTED.notify();
  QUEUED.notify();
}

void do_fsync() {
  bool wrote = false;
  uint64_t written = 0;
  int dup = -1;
  {
    base::MutexLock g(LOG);
    if (!OPEN_LOG) return;
    wrote = write_queued(*OPEN_LOG).wrote;
    // A pending log's syncs are its turn-on's: none counts before it does.
    if (LOG_PENDING.load(R)) return;
    written = AOF_IN_FILE.load(R);
    dup = ::fcntl(OPEN_LOG->fd, F_DUPFD_CLOEXEC, 0);
  }
  if (dup < 0) return;
  if (!wrote && AOF_FSYNCED.load(R) == written) {
    ::close(dup);
    return;
  }
  failpoints::failpoint("fsync");
  if (FSYNC_ALWAYS.load(R)) {
    failpoints::failpoint("aof-fsync-before-reply");
    if (OLD_LOG_UNSYNCED.load(R) != 0)
      if (std::optional<std::string> e = sync_old_log())
        sync_failed_under_always("the fsync of " + std::string(PREV_FILE), *e);
    if (const int e = fdatasync_retrying(dup); e != 0)
      sync_failed_under_always("the fsync of " + std::string(LOG_FILE), base::os_error_text(e));
    raise_to(AOF_FSYNCED, written);
    ::close(dup);
    return;
  }
  if (const uint64_t v = OLD_LOG_UNSYNCED.load(R); v != 0) {
    if (std::optional<std::string> e = sync_old_log()) {
      throttled(FSYNC_OLD_STAMP, base::loglevel::ERROR,
                "AOF: fsync of " + std::string(PREV_FILE) + " failed: " + *e +
                    " \xE2\x80\x94 writes acknowledged since the last good fsync may be lost on power failure; "
                    "check the disk");
      ::close(dup);
      return;
    }
    failpoints::failpoint("old-log-synced");
    uint64_t seen = v;
    OLD_LOG_UNSYNCED.compare_exchange_strong(seen, 0);
  }
  if (const int e = fdatasync_retrying(dup); e == 0) {
    raise_to(AOF_FSYNCED, written);
  } else {
    throttled(FSYNC_LOG_STAMP, base::loglevel::ERROR,
              "AOF: fsync of " + std::string(LOG_FILE) + " failed: " + base::os_error_text(e) +
                  " \xE2\x80\x94 writes acknowledged since the last good fsync may be lost on power failure; "
                  "check the disk");
  }
  ::close(dup);
}

void barrier_sync_step() {
  std::vector<uint64_t> ids;
  uint64_t written = 0;
  int dup = -1;
  int dup_errno = 0;
  bool open = false;
  {
    base::MutexLock g(LOG);
    // The barriers of a pending log wait until it counts (count_pending_log
    // wakes this step again).
    if (LOG_PENDING.load(R)) return;
    {
      base::MutexLock u(UNSYNCED_BARRIERS_MU);
      ids.swap(UNSYNCED_BARRIERS);
    }
    written = AOF_IN_FILE.load(R);
    if (OPEN_LOG) {
      open = true;
      dup = ::fcntl(OPEN_LOG->fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) dup_errno = errno;
    }
  }
  if (ids.empty()) {
    if (dup >= 0) ::close(dup);
    return;
  }
  if (!open) {
    release_barriers(ids);
    return;
  }
  if (dup < 0) sync_failed_under_always("opening " + std::string(LOG_FILE) + " to sync", base::os_error_text(dup_errno));
  failpoints::failpoint("aof-fsync-before-reply");
  if (OLD_LOG_UNSYNCED.load(R) != 0)
    if (std::optional<std::string> e = sync_old_log())
      sync_failed_under_always("the fsync of " + std::string(PREV_FILE), *e);
  if (const int e = fdatasync_retrying(dup); e != 0)
    sync_failed_under_always("the fsync of " + std::string(LOG_FILE), base::os_error_text(e));
  raise_to(AOF_FSYNCED, written);
  ::close(dup);
  release_barriers(ids);
}

// ---- a turn-on's pending log ---------------------------------------------------------------

void open_pending_log(int fd) {
  std::vector<uint64_t> ids;      // waiting for the old log's sync
  std::vector<uint64_t> retried;  // waiting for a batch the old log could not take
  uint64_t written = 0;
  int old = -1;
  {
    base::MutexLock g(LOG);
    if (OPEN_LOG) {
      (void)write_queued(*OPEN_LOG);
      written = AOF_IN_FILE.load(R);
      // The writes of a batch the old log could not take are in the dataset
      // the new log's snapshot freezes: their replies wait for that log,
      // and no sync of the old one counts them.
      if (!OPEN_LOG->retry.empty()) AOF_IN_FILE.fetch_add(OPEN_LOG->retry.size(), R);
      retried = std::move(OPEN_LOG->retry_barriers);
      old = ::fcntl(OPEN_LOG->fd, F_DUPFD_CLOEXEC, 0);
    } else {
      discard_queued();
    }
    {
      base::MutexLock u(UNSYNCED_BARRIERS_MU);
      ids.swap(UNSYNCED_BARRIERS);
      UNSYNCED_BARRIERS = std::move(retried);
    }
    install_open_log(fd);
    LOG_PENDING.store(true, R);
    // One byte stands for the snapshot the new log goes on from: a WAITAOF
    // asked once the log is on waits for it, and so for the writes made
    // while the log was off (count_pending_log or close_pending_log settles
    // it).
    AOF_WRITTEN.fetch_add(1);
  }
  // Replies still waiting for the old log's sync get it here; should it
  // fail, they wait for the new log instead.
  if (old >= 0) {
    const int e = fdatasync_retrying(old);
    ::close(old);
    if (e == 0) {
      raise_to(AOF_FSYNCED, written);
      release_barriers(ids);
      return;
    }
    if (FSYNC_ALWAYS.load(R)) sync_failed_under_always("the fsync of " + std::string(LOG_FILE), base::os_error_text(e));
  }
  base::MutexLock u(UNSYNCED_BARRIERS_MU);
  UNSYNCED_BARRIERS.insert(UNSYNCED_BARRIERS.end(), ids.begin(), ids.end());
}

std::optional<std::string> pending_log_failure() {
  base::MutexLock g(LOG);
  if (!OPEN_LOG) return std::nullopt;
  (void)write_queued(*OPEN_LOG);
  return OPEN_LOG->failed;
}

std::optional<std::string> count_pending_log() {
  {
    base::MutexLock g(LOG);
    if (OPEN_LOG) {
      (void)write_queued(*OPEN_LOG);
      if (OPEN_LOG->failed) return OPEN_LOG->failed;
    }
    if (LOG_PENDING.load(R)) AOF_IN_FILE.fetch_add(1, R);
    LOG_PENDING.store(false, R);
  }
  // The barriers held meanwhile go after a sync of the log that now counts,
  // and WAITAOF sees it without waiting for the next tick.
  SYNC_WANTED.notify();
  request_flush();
  return std::nullopt;
}

void close_pending_log() {
  {
    base::MutexLock g(LOG);
    if (!LOG_PENDING.load(R)) return;
    if (OPEN_LOG) {
      (void)write_queued(*OPEN_LOG);
      if (OPEN_LOG->fd >= 0) ::close(OPEN_LOG->fd);
      OPEN_LOG.reset();
    }
    AOF_IN_FILE.fetch_add(1, R);
    LOG_PENDING.store(false, R);
  }
  // With no log open the barrier step lets them go unsynced.
  SYNC_WANTED.notify();
}

void close_log_while_off() {
  {
    base::MutexLock g(LOG);
    if (AOF_ENABLED.load() || LOG_PENDING.load(R) || !OPEN_LOG) return;
    (void)write_queued(*OPEN_LOG);
    if (OPEN_LOG->fd >= 0) ::close(OPEN_LOG->fd);
    OPEN_LOG.reset();
  }
  // With no log open the barrier step lets what waits go.
  SYNC_WANTED.notify();
}

// ---- the writer thread ------------------------------------------------------------------------

namespace {

asio::io_context* WRITER_IO = nullptr;
std::atomic<bool> FLUSH_PENDING{false};

void on_queued() {
  if (!QUEUED.take()) return;
  Drained d;
  {
    base::MutexLock g(LOG);
    if (OPEN_LOG) {
      d = write_queued(*OPEN_LOG);
    } else {
      discard_queued();
    }
  }
  // Without waiting replies, a short pause lets a burst of records share
  // the next batch.
  if (!d.saw_barrier && !replies_wait()) std::this_thread::sleep_for(std::chrono::microseconds(150));
}

void on_sync_wanted() {
  if (SYNC_WANTED.take()) barrier_sync_step();
}

void wake_queued() { asio::post(*WRITER_IO, &on_queued); }
void wake_sync() { asio::post(*WRITER_IO, &on_sync_wanted); }

void schedule_tick(asio::steady_timer& t, std::chrono::steady_clock::time_point due) {
  t.expires_at(due);
  t.async_wait([&t, due](const std::error_code& ec) {
    if (ec) return;
    do_fsync();
    // Missed ticks are skipped: the next due time stays on the 1 s grid.
    auto next = due + std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next += std::chrono::ceil<std::chrono::seconds>(now - next);
    if (next <= now) next += std::chrono::seconds(1);
    schedule_tick(t, next);
  });
}

}  // namespace

void request_flush() {
  if (!WRITER_RUNNING.load(std::memory_order_acquire) || WRITER_IO == nullptr) {
    if (base::loglevel::enabled(base::loglevel::DEBUG))
      base::loglevel::write(base::loglevel::DEBUG, "AOF: request_flush: FLUSH_TX not initialized");
    return;
  }
  const bool full = FLUSH_PENDING.exchange(true);
  if (!full)
    asio::post(*WRITER_IO, [] {
      FLUSH_PENDING.store(false);
      do_fsync();
    });
  if (base::loglevel::enabled(base::loglevel::DEBUG))
    base::loglevel::write(base::loglevel::DEBUG,
                          std::string("AOF: request_flush result: ") + (full ? "Err(Full(..))" : "Ok(())"));
}

void start_writer_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::Mutex mu;
    base::CondVar cv;
    bool ready = false;  // under mu
    std::thread([&] {
      asio::io_context io(1);
      WRITER_IO = &io;
      auto guard = asio::make_work_guard(io);
      asio::steady_timer tick(io);
      schedule_tick(tick, std::chrono::steady_clock::now());
      QUEUED.set_waker(&wake_queued);
      SYNC_WANTED.set_waker(&wake_sync);
      // Notifications given before the writer ran are stored permits.
      asio::post(io, &on_queued);
      asio::post(io, &on_sync_wanted);
      WRITER_RUNNING.store(true, std::memory_order_release);
      {
        // Notified under the lock: the starter's mu and cv live on its stack
        // and go as soon as it sees `ready`.
        base::MutexLock g(mu);
        ready = true;
        cv.notify_one();
      }
      io.run();
    }).detach();
    base::MutexLock g(mu);
    while (!ready) cv.wait(mu);
  });
}

}  // namespace velmor::persistence::aof
