/*
 * Saves the dataset to dump.vmr and keeps the log files in step with it. With the log on, a save
 * is handed to the checkpoint. Otherwise the dataset is frozen under the write gate's cut, written
 * to a temporary file after the cut ends, and installed once the open log is flushed and the old
 * logs are settled. The mark of a dropped dataset is cleared after that, and a failure past the
 * freeze removes the temporary file and returns its text.
 */
#include "persistence/aof/save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "persistence/aof/checkpoint.h"
#include "persistence/aof/kept_aside.h"
#include "persistence/aof/log_files.h"
#include "persistence/aof/recovery.h"
#include "persistence/aof/replaced_mark.h"
#include "persistence/aof/writer.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/temporaries.h"
#include "stats/stats.h"
#include "sync/write_gate.h"

namespace velmor::persistence::aof {

namespace {

std::atomic<uint64_t> SAVE_SEQ{0};

using base::loglevel::log_at;

// Whether a start with the log on would replay an old log file now.
bool old_logs_replayed() {
  DumpOnDisk d;
  d.record = snapshot::read_saved();
  struct stat st;
  d.from_dump = ::stat(std::string(snapshot::DUMP_FILE).c_str(), &st) == 0;
  if (d.record && d.from_dump) {
    std::string err;
    const std::optional<snapshot::Fingerprint> fp = snapshot::file_fingerprint(std::string(snapshot::DUMP_FILE), err);
    d.dump_matches = fp && *fp == d.record->dump;
  }
  const std::string log(LOG_FILE), prev(PREV_FILE);
  const bool log_there = ::stat(log.c_str(), &st) == 0 && st.st_size > 0;
  const bool prev_there = ::stat(prev.c_str(), &st) == 0;
  // The previous log counts when the current one is missing, empty or not headed by a completed
  // checkpoint; any age but Older then means it would be replayed.
  if (prev_there && (!log_there || !checkpoint_completed(read_head(log))) && age_of(d, prev).kind != AgeKind::Older)
    return true;
  return log_there && age_of(d, log).kind != AgeKind::Older;
}

}  // namespace

// Old logs that a start would still replay stay in place when LOG_IS_OURS is set; otherwise they
// are cleared, and the log is closed only once that worked.
std::optional<std::string> settle_old_logs_for_install() {
  std::optional<std::string> e;
  if (!LOG_IS_OURS.load())
    e = clear_old_logs(KeptReason::LeftByEarlierRun);
  else if (!old_logs_replayed())
    e = clear_old_logs(std::nullopt);
  else
    return std::nullopt;
  if (!e) close_log_while_off();
  return e;
}

void flush_log_for_record() {
  base::MutexLock g(LOG);
  if (!OPEN_LOG) return;
  (void)write_queued(*OPEN_LOG);
  int rc;
  // A signal can interrupt the sync, which is then tried again; another failure is acted on only
  // under appendfsync always.
  do {
    rc = ::fdatasync(OPEN_LOG->fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && FSYNC_ALWAYS.load(std::memory_order_relaxed))
    sync_failed_under_always("the fsync of " + std::string(LOG_FILE), std::strerror(errno));
}

// The lock is held until save_dataset_with has returned.
std::optional<std::string> save_dataset(const store::Store& s) {
  std::unique_lock<base::Mutex> lock;
  std::string error;
  if (!snapshot::lock_for_save(lock, error)) return error;
  return save_dataset_with(s);
}

std::optional<std::string> save_dataset_with(const store::Store& s, const std::function<void()>& under_cut) {
  // With the log on a save is a checkpoint: the log starts again on it.
  if (AOF_ENABLED.load()) return checkpoint_noting(s, under_cut ? under_cut : std::function<void()>([] {}));
  // The resync point of the old snapshot may not outlive this save (the
  // caller writes a new one once the save succeeded), so a crash from here on
  // leaves none.
  ::unlink("dump.vmr.repl");
  snapshot::Error err;
  std::optional<snapshot::FrozenDataset> frozen;
  uint64_t replaced_seen = 0;
  {
    // under_cut, the drop count and the freeze share one cut, so no write falls between them; the
    // block ends it before the slow file work.
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    if (under_cut) under_cut();
    replaced_seen = replacements_seen();
    frozen = snapshot::freeze(s, err, true);
  }
  if (!frozen) return err.message;
  const std::string tmp = snapshot::temporary_dump_name(SAVE_SEQ.fetch_add(1, std::memory_order_relaxed));
  const uint64_t generation = snapshot::next_dump_generation();
  std::optional<std::string> failure;
  if (std::optional<snapshot::Error> e = std::move(*frozen).write_file(tmp)) {
    failure = e->message;
  } else {
    // Saved with the log off: the log files are recorded beside it.
    flush_log_for_record();
    // Reached only with the temporary file written, so a failed write leaves the old logs as they
    // were.
    failure = settle_old_logs_for_install();
    if (!failure) failure = snapshot::install_dump(tmp, generation, true);
  }
  if (failure) {
    ::unlink(tmp.c_str());
    return failure;
  }
  // With 3 drops seen at the freeze and a fourth marked while the file was being written, the
  // counts differ and the mark stays.
  clear_replaced_mark(replaced_seen);
  log_at(base::loglevel::INFO, "Snapshot saved  \xE2\x86\x92 " + snapshot::absolute_dump_path() + " (" +
                                   std::to_string(s->size()) + " databases)");
  stats::RDB_SAVES.fetch_add(1, std::memory_order_relaxed);
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, stored as 0 instead of wrapping to a huge
  // unsigned value.
  stats::LAST_SAVE.store(secs < 0 ? 0 : static_cast<uint64_t>(secs), std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace velmor::persistence::aof
