// Files during a checkpoint with the log on and the writer running, and what
// a crash leaves at each point (start-up recovers every state without losing
// an acknowledged write):
//  1. before appendonly.aof.rewrite.tmp is prepared: what settling an earlier
//     turn-over and keeping a finished old log aside leave, each consistent;
//  2. rewrite.tmp holds only a head naming G: it only raises later
//     generations; start-up keeps it aside as older than dump.vmr;
//  3. after the turn-over: appendonly.aof is the delta for G (the records
//     since the cut) and appendonly.aof.prev the old log up to the cut,
//     synced; dump.vmr is still the previous save, so start-up replays .prev
//     and then the log onto it;
//  4. during the install: dump.vmr.gen's fingerprint tells which dump.vmr is
//     on disk;
//  5. after it: dump.vmr of G and the log continuing it; a .prev still there
//     belongs to a checkpoint that completed and is dropped (or kept aside)
//     by the next checkpoint and by start-up.
#include "persistence/aof/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/os_files.h"
#include "base/loglevel.h"
#include "base/thread_names.h"
#include "config/settings_in_force.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/aof/log_files.h"
#include "persistence/aof/replaced_mark.h"
#include "persistence/aof/save.h"
#include "persistence/aof/writer.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/temporaries.h"
#include "stats/stats.h"
#include "sync/write_gate.h"

namespace velmor::persistence::aof {

std::atomic<bool> REWRITE_ACTIVE{false};
std::atomic<bool> REWRITE_ASKED{false};
std::atomic<uint64_t> AOF_BASE_SIZE{0};
std::atomic<int64_t> AOF_LAST_REWRITE_MS{-1};
std::atomic<bool> AOF_LAST_REWRITE_OK{true};
std::atomic<bool> LOG_SUPERSEDED{false};

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto LONG_CUT = std::chrono::milliseconds(100);
constexpr auto AUTO_PERIOD = std::chrono::seconds(10);

std::atomic<uint64_t> TMP_SEQ{0};

// BGREWRITEAOF's thread: running, and one more pass asked for while it runs.
struct BackgroundRewrite {
  base::Mutex mu;
  bool running VELMOR_GUARDED_BY(mu) = false;
  bool again VELMOR_GUARDED_BY(mu) = false;
};
BackgroundRewrite BACKGROUND_REWRITE;

using base::loglevel::log_at;

bool exists(std::string_view name) {
  struct stat st;
  return ::stat(std::string(name).c_str(), &st) == 0;
}

uint64_t size_of(std::string_view name) {
  struct stat st;
  return ::stat(std::string(name).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The next log's head, durable before the cut: the turn-over only renames it.
std::optional<std::string> prepare_next_log(uint64_t g) {
  const int fd = ::open(std::string(REWRITE_TMP_FILE).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::os_error_text(errno);
  const std::string head = delta_head(g);
  std::optional<std::string> e;
  if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) e = base::os_error_text(errno ? errno : EIO);
  if (!e) {
    if (const int err = base::fsync_retrying(fd)) e = base::os_error_text(err);
  }
  ::close(fd);
  return e;
}

// The turn-over when no writer runs: the checkpoint moves the log aside and
// syncs the old one itself.
std::optional<std::string> turn_over_here() {
  MovedAside moved;
  if (std::optional<std::string> e = move_log_aside(moved)) return e;
  if (moved.appended) return std::nullopt;  // appended and synced already
  const int fd = ::open(std::string(PREV_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    int rc;
    do {
      rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return base::os_error_text(err);
  }
  return sync_dir();
}

// The turn-over a marker queued under the cut asked for (`waiting`; none
// without a writer: done here). None or the error text.
std::optional<std::string> complete_turn_over(const std::shared_ptr<TurnOverWait>& waiting, bool dropped) {
  if (dropped) return "AOF writer dropped the turn-over";
  if (!waiting) return turn_over_here();
  TurnOverReply reply = wait_turn_over(waiting);
  return reply.error ? reply.error : finish_turn_over(reply.old_fd, reply.number);
}

// Under the cut, the log on: the records from here on go to the next log, of
// generation `g` (`waiting` and `dropped` for complete_turn_over).
void queue_turn_over(uint64_t g, std::shared_ptr<TurnOverWait>& waiting, bool& dropped) {
  LOG_SUPERSEDED.store(false);
  if (!WRITER_RUNNING.load()) return;
  waiting = expect_turn_over(g);
  if (send_to_global_writer(turn_over_marker(g)))
    QUEUED.notify();
  else
    dropped = true;  // no writer will ever answer this marker
}

// Before a checkpoint's cut, the log on: an earlier turn-over settled, a
// finished old log kept aside, and the next log's head made durable.
std::optional<std::string> prepare_turn_over(uint64_t g) {
  if (std::optional<std::string> e = settle_turn_over()) return e;
  FINISHED_OLD_LOG_KEPT.store(false);
  if (exists(PREV_FILE) && checkpoint_completed(read_head(std::string(LOG_FILE)))) {
    if (std::optional<std::string> e = keep_finished_old_log()) return e;
    FINISHED_OLD_LOG_KEPT.store(true);
  }
  return prepare_next_log(g);
}

// Steps after the generation is taken; the bookkeeping is the caller's.
std::optional<std::string> run_checkpoint(const store::Store& s, const std::function<void()>& noting, bool log_on,
                                          uint64_t g) {
  if (log_on) {
    if (std::optional<std::string> e = prepare_turn_over(g)) return e;
  }

  // The cut: the noting callback, the freeze and the marker see one instant.
  std::optional<snapshot::FrozenDataset> frozen;
  snapshot::Error freeze_error;
  std::shared_ptr<TurnOverWait> waiting;
  bool dropped = false;
  Clock::duration held{};
  uint64_t replaced_seen = 0;
  {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    const Clock::time_point t1 = Clock::now();
    noting();
    replaced_seen = replacements_seen();
    frozen = snapshot::freeze(s, freeze_error, true);
    failpoints::failpoint("checkpoint-frozen");
    if (frozen && log_on) queue_turn_over(g, waiting, dropped);
    held = Clock::now() - t1;
  }
  if (!frozen) return freeze_error.message;

  if (log_on) {
    if (std::optional<std::string> e = complete_turn_over(waiting, dropped)) {
      LOG_SUPERSEDED.store(true);
      return e;
    }
  }

  failpoints::failpoint("checkpoint-turned-over");
  if (held > LONG_CUT)
    log_at(base::loglevel::INFO,
           "AOF: the checkpoint held writes for " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()) + " ms");
  const std::string tmp = snapshot::temporary_dump_name(TMP_SEQ.fetch_add(1));
  std::optional<std::string> failure;
  if (std::optional<snapshot::Error> e = std::move(*frozen).write_file(tmp)) failure = e->message;
  frozen.reset();
  if (!failure) {
    // With the log off the record names the log files: they are flushed first.
    if (!log_on) {
      flush_log_for_record();
      failure = settle_old_logs_for_install();
    }
    if (!failure) failure = snapshot::install_dump(tmp, g, !log_on);
  }
  if (failure) {
    ::unlink(tmp.c_str());
    log_at(base::loglevel::WARN, "AOF: the snapshot of the checkpoint could not be written: " + *failure + " — " +
                                     std::string(PREV_FILE) + " is kept and replayed before the log on the next start");
    return failure;
  }

  stats::reset_rdb_changes();
  // dump.vmr now holds the live dataset of the freeze: a dataset replaced
  // before it is rebuilt from the files again.
  clear_replaced_mark(replaced_seen);
  if (log_on) {
    if (::unlink(std::string(PREV_FILE).c_str()) != 0 && errno != ENOENT)
      log_at(base::loglevel::WARN, "AOF: " + std::string(PREV_FILE) + " could not be removed: " + base::os_error_text(errno));
    AOF_BASE_SIZE.store(current_size());
    log_at(base::loglevel::INFO,
           "AOF: rebased onto dump.vmr (generation " + std::to_string(g) + ") — log is now the delta");
  }
  failpoints::failpoint("checkpoint-finished");
  return std::nullopt;
}

void background_thread(store::Store s) {
  for (;;) {
    {
      base::MutexLock g(BACKGROUND_REWRITE.mu);
      BACKGROUND_REWRITE.again = false;
    }
    std::string error;
    if (auto lock = lock_checkpoint(error)) {
      if (std::optional<std::string> e = checkpoint(s)) error = *e;
    }
    if (!error.empty()) log_at(base::loglevel::WARN, "AOF: BGREWRITEAOF failed: " + error);
    base::MutexLock g(BACKGROUND_REWRITE.mu);
    if (!BACKGROUND_REWRITE.again) {
      BACKGROUND_REWRITE.running = false;
      REWRITE_ASKED.store(false);
      return;
    }
  }
}

std::string megabytes(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

void auto_rewrite_loop(store::Store s) {
  for (;;) {
    std::this_thread::sleep_for(AUTO_PERIOD);
    const uint64_t p = config::in_force::AOF_AUTO_REWRITE_PERCENTAGE.load(std::memory_order_relaxed);
    const uint64_t m = config::in_force::AOF_AUTO_REWRITE_MIN_SIZE.load(std::memory_order_relaxed);
    if (!AOF_ENABLED.load() || REWRITE_ACTIVE.load() || REWRITE_ASKED.load()) continue;
    // A batch the writer could not cut back after a failed write: the log
    // may lack records, so fold the dataset in now whatever the size rules say.
    const bool forced = CHECKPOINT_WANTED.exchange(false);
    const uint64_t base = AOF_BASE_SIZE.load();
    if (!forced) {
      if (p == 0 || !auto_rewrite_due(size_of(LOG_FILE), base, p, m)) continue;
      log_at(base::loglevel::INFO, "AOF: auto-checkpoint: " + megabytes(size_of(LOG_FILE)) + " MB is " +
                                       std::to_string(p) + "%+ above the " + megabytes(base) +
                                       " MB baseline — folding into dump.vmr");
    }
    std::string error;
    if (auto lock = lock_checkpoint(error)) {
      if (std::optional<std::string> e = checkpoint(s)) error = *e;
    }
    if (!error.empty()) {
      if (forced) CHECKPOINT_WANTED.store(true);
      log_at(base::loglevel::WARN, "AOF: auto-checkpoint failed: " + error);
    }
  }
}

}  // namespace

std::optional<std::unique_lock<base::Mutex>> lock_checkpoint(std::string& error) {
  std::unique_lock lock(snapshot::CHECKPOINT_LOCK, std::defer_lock);
  if (sync::write_gate::DEPTH > 0) {
    if (!lock.try_lock()) {
      error = "another checkpoint is in progress";
      return std::nullopt;
    }
  } else {
    lock.lock();
  }
  return lock;
}

std::optional<std::string> checkpoint_noting(const store::Store& s, const std::function<void()>& noting) {
  REWRITE_ACTIVE.store(true);
  const bool log_on = AOF_ENABLED.load();
  const Clock::time_point t0 = Clock::now();
  const uint64_t g = next_generation();
  failpoints::failpoint("checkpoint-cutting");
  std::optional<std::string> result = run_checkpoint(s, noting, log_on, g);
  if (log_on) {
    AOF_LAST_REWRITE_OK.store(!result);
    if (!result) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      AOF_LAST_REWRITE_MS.store(ms < 0 ? 0 : ms);
    }
  }
  if (!result) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    stats::LAST_SAVE.store(secs < 0 ? 0 : static_cast<uint64_t>(secs), std::memory_order_relaxed);
  }
  REWRITE_ACTIVE.store(false);
  return result;
}

std::optional<std::string> checkpoint(const store::Store& s) {
  return checkpoint_noting(s, [] {});
}

DiskReplacement replace_dataset_on_disk(const std::string& image, const std::function<void()>& swap) {
  REWRITE_ACTIVE.store(true);
  struct Active {
    ~Active() { REWRITE_ACTIVE.store(false); }
  } active;
  DiskReplacement out;
  const Clock::time_point t0 = Clock::now();
  const uint64_t g = next_generation();
  if ((out.error = prepare_turn_over(g))) return out;
  // The resync point beside the old dump.vmr does not describe the new one.
  ::unlink("dump.vmr.repl");
  // From the rename on, the files rebuild the incoming dataset: the open log
  // is of an older generation and a start no longer replays it.
  if ((out.error = snapshot::install_dump(image, g, false))) return out;
  remove_replaced_mark();
  failpoints::failpoint("full-sync-installed");
  std::shared_ptr<TurnOverWait> waiting;
  bool dropped = false;
  {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    swap();
    queue_turn_over(g, waiting, dropped);
  }
  out.swapped = true;
  if ((out.error = complete_turn_over(waiting, dropped))) {
    LOG_SUPERSEDED.store(true);
    AOF_LAST_REWRITE_OK.store(false);
    return out;
  }
  stats::reset_rdb_changes();
  if (::unlink(std::string(PREV_FILE).c_str()) != 0 && errno != ENOENT)
    log_at(base::loglevel::WARN, "AOF: " + std::string(PREV_FILE) + " could not be removed: " + base::os_error_text(errno));
  AOF_BASE_SIZE.store(current_size());
  AOF_LAST_REWRITE_OK.store(true);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  AOF_LAST_REWRITE_MS.store(ms < 0 ? 0 : ms);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  stats::LAST_SAVE.store(secs < 0 ? 0 : static_cast<uint64_t>(secs), std::memory_order_relaxed);
  log_at(base::loglevel::INFO, "AOF: rebased onto dump.vmr (generation " + std::to_string(g) + ") — log is now the delta");
  return out;
}

std::optional<std::string> checkpoint_in_background(const store::Store& s) {
  {
    base::MutexLock g(BACKGROUND_REWRITE.mu);
    if (BACKGROUND_REWRITE.running) {
      BACKGROUND_REWRITE.again = true;
      return std::nullopt;
    }
    BACKGROUND_REWRITE.running = true;
    REWRITE_ASKED.store(true);
  }
  try {
    std::thread([s] {
      base::thread_names::set_current("velmor-bgrewrite");
      background_thread(s);
    }).detach();
  } catch (const std::system_error& e) {
    {
      base::MutexLock g(BACKGROUND_REWRITE.mu);
      BACKGROUND_REWRITE.running = false;
      BACKGROUND_REWRITE.again = false;
      REWRITE_ASKED.store(false);
    }
    const std::string why = base::os_error_text(e.code().value());
    log_at(base::loglevel::ERROR, "AOF: BGREWRITEAOF could not start its thread: " + why);
    return why;
  }
  return std::nullopt;
}

bool auto_rewrite_due(uint64_t size, uint64_t base, uint64_t percentage, uint64_t min_size) {
  if (percentage == 0 || size < min_size) return false;
  if (base == 0) return true;
  const uint64_t grown = size > base ? size - base : 0;
  const uint64_t scaled = grown > UINT64_MAX / 100 ? UINT64_MAX : grown * 100;
  return scaled / base >= percentage;
}

void spawn_auto_rewrite_thread(const store::Store& s) {
  if (config::in_force::AOF_AUTO_REWRITE_PERCENTAGE.load(std::memory_order_relaxed) == 0)
    log_at(base::loglevel::INFO, "AOF: automatic rewrite disabled (aof-rewrite-percentage 0)");
  try {
    std::thread([s] { auto_rewrite_loop(s); }).detach();
  } catch (const std::system_error& e) {
    log_at(base::loglevel::ERROR, std::string("AOF: the automatic rewrite could not start its thread: ") + e.what());
  }
}

}  // namespace velmor::persistence::aof
