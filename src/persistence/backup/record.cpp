// The backup record and the subcommands' state handling.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/thread_names.h"
#include "base/os_files.h"
#include "config/config.h"
#include "config/settings_in_force.h"
#include "persistence/backup/backup.h"
#include "persistence/backup/worker.h"

namespace velmor::persistence::backup {

// The subcommands move one shared record through its states, holding BACKUP_MU for each check and
// change together. START reserves the record and hands the work to a detached thread; SEAL takes
// the tap and the worker's report out of the record, then does its slow waiting and file work
// without the mutex. Since the record can change while the mutex is free, later steps compare the
// sequence number before they write to it. IN_PROGRESS is changed under the mutex along with the
// state, so it follows the record although readers take no lock.
base::Mutex BACKUP_MU;
Backup BACKUP;
std::atomic<bool> IN_PROGRESS{false};
std::atomic<uint64_t> NEXT_SEQ{1};
std::set<uint64_t> RUNNING_WORKERS;
std::atomic<uint64_t> NEXT_TAP{1};

namespace {

constexpr auto SEAL_WAIT = std::chrono::seconds(120);

}  // namespace

std::string_view state_name(BackupState s) {
  switch (s) {
    case BackupState::idle:
      return "idle";
    case BackupState::snapshotting:
      return "snapshotting";
    case BackupState::incrementing:
      return "incrementing";
    case BackupState::sealed:
      return "sealed";
    case BackupState::failed:
      return "failed";
  }
  // Reached only for a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new state is not handled.
  return "idle";
}

uint64_t sealed_ttl(const config::Config& options) {
  // UINT64_MAX means that no value was set at run time. A set value of 0 is a real choice and wins
  // over the option; callers then start no timed removal.
  const uint64_t set = config::in_force::BACKUP_SEALED_TTL.load(std::memory_order_relaxed);
  return set != UINT64_MAX ? set : options.backup_sealed_ttl;
}

// Takes BACKUP_MU itself, so call it without the mutex. A late report does nothing if the backup
// was replaced, sealed, aborted or has already failed, and so the first message stays.
void fail(uint64_t seq, const std::string& message) {
  base::MutexLock g(BACKUP_MU);
  Backup& b = BACKUP;
  if (b.seq != seq || (b.state != BackupState::snapshotting && b.state != BackupState::incrementing)) return;
  b.state = BackupState::failed;
  b.error = message;
  b.tap.reset();
  IN_PROGRESS.store(false);
}

std::optional<std::string> start(const std::string& dir, Handles handles) {
  if (is_data_dir(dir))
    return "ERR the backup directory '" + dir + "' is the data directory: set backupdirname to a directory of its own";
  uint64_t seq = 0;
  {
    // One hold of the mutex covers the state check, the directory check and the reservation, so of
    // two STARTs arriving together the second sees snapshotting and is refused.
    base::MutexLock g(BACKUP_MU);
    Backup& b = BACKUP;
    switch (b.state) {
      case BackupState::snapshotting:
      case BackupState::incrementing:
        return std::string("ERR a backup is already in progress");
      case BackupState::sealed:
        return std::string("ERR a sealed backup is waiting for BACKUP CLEANUP before another can start");
      case BackupState::failed:
        remove_files();
        break;
      case BackupState::idle:
        break;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An error from create_directories is ignored if the directory is there after all; only a path
    // that is still not a directory refuses the START.
    if (ec && !std::filesystem::is_directory(dir))
      return "ERR cannot create the backup directory '" + dir + "': " + base::os_error_text(ec.value());
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return "ERR cannot read the backup directory '" + dir + "': " + base::os_error_text(ec.value());
    // An aborted backup's thread may still be writing the file it was on: the
    // file is its own (it removes it when it sees the abort), not a stranger's.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::optional<uint64_t> n = file_seq(it->path().filename().string());
      if (!n || !RUNNING_WORKERS.contains(*n)) return "ERR the backup directory '" + dir + "' is not empty";
    }
    // A failed increment turns the iterator into the end iterator, which would look like a fully
    // checked directory; `ec` tells the two apart.
    if (ec) return "ERR cannot read the backup directory '" + dir + "': " + base::os_error_text(ec.value());
    // The counter starts at 1, which leaves 0 to mean a record without a number of its own, as for
    // a backup interrupted by a restart.
    seq = NEXT_SEQ.fetch_add(1);
    b.tap.reset();
    b.done.reset();
    b.error.clear();
    b.dir = dir;
    b.files.clear();
    b.start_time = unix_secs();
    b.end_time = 0;
    b.seq = seq;
    b.state = BackupState::snapshotting;
    b.leftover_seqs.clear();
    // Entered before the thread exists, so the erase at the thread's end cannot come first and
    // leave the number behind.
    RUNNING_WORKERS.insert(seq);
    IN_PROGRESS.store(true);
  }
  const uint64_t tap = NEXT_TAP.fetch_add(1);
  try {
    std::thread([dir, seq, tap, h = std::move(handles)]() mutable {
      base::thread_names::set_current("velmor-backup");
      run_worker(dir, seq, tap, std::move(h));
      // The number is dropped only after run_worker has returned; until then a new START tolerates
      // this worker's files in the directory.
      base::MutexLock g(BACKUP_MU);
      RUNNING_WORKERS.erase(seq);
    }).detach();
  } catch (const std::system_error& e) {
    const std::string why = base::os_error_text(e.code().value());
    {
      // No worker will run, so its number is taken back here. The block ends before fail(), which
      // locks the same mutex. The record stays failed, and the next START or CLEANUP clears it.
      base::MutexLock g(BACKUP_MU);
      RUNNING_WORKERS.erase(seq);
    }
    fail(seq, "could not start the backup thread: " + why);
    return "ERR could not start the backup: " + why;
  }
  return std::nullopt;
}

SealTicket begin_seal() {
  SealTicket t;
  {
    base::MutexLock g(BACKUP_MU);
    Backup& b = BACKUP;
    if (b.state == BackupState::snapshotting) {
      t.refusal = "ERR the base snapshot is still being written; try again";
      return t;
    }
    if (b.state != BackupState::incrementing) {
      t.refusal = "ERR no backup is in progress";
      return t;
    }
    // Taking both out of the record is what makes SEAL single-entry: the state remains
    // incrementing while finish_seal works, and a second SEAL finds them gone and is refused.
    std::optional<uint64_t> tap = std::exchange(b.tap, std::nullopt);
    std::optional<std::future<Completion>> done = std::exchange(b.done, std::nullopt);
    if (!tap || !done) {
      t.refusal = "ERR the backup is already being sealed";
      return t;
    }
    t.dir = b.dir;
    t.seq = b.seq;
    t.tap = *tap;
    t.done = std::move(*done);
  }
  return t;
}

// The order matters: detach the tap, wait for the worker to finish the file, rename it, write the
// manifest, sync the directory, then mark the record. Each step is skipped once an earlier one has
// failed, so a manifest is written only when the incremental file has its final name.
std::optional<std::string> finish_seal(replication::ReplState& repl, SealTicket t, uint64_t keep_secs) {
  // From here no write reaches the incremental file.
  close_tap(repl, t.tap);
  std::optional<std::string> error;
  if (t.done.wait_for(SEAL_WAIT) != std::future_status::ready) {
    error = "timed out waiting for the incremental file";
  } else {
    try {
      // get() throws future_error if the worker's promise was destroyed without a report; that is
      // handled like a report that never came.
      error = t.done.get();
    } catch (const std::future_error&) {
      error = "timed out waiting for the incremental file";
    }
  }
  if (!error && ::rename(incr_partial(t.dir, t.seq).c_str(), join(t.dir, incr_name(t.seq)).c_str()) != 0)
    error = base::os_error_text(errno);
  if (!error) error = write_durably(join(t.dir, MANIFEST), manifest_text(t.seq));
  // The renames and the manifest reach the disk before the backup is called
  // sealed: a crash after "OK" must not leave a directory without them.
  if (!error) error = sync_directory(t.dir);
  if (error) {
    fail(t.seq, "could not seal the backup: " + *error);
    return "ERR could not seal the backup: " + *error;
  }
  {
    base::MutexLock g(BACKUP_MU);
    Backup& b = BACKUP;
    // The mutex was free during the wait, so an ABORT followed by a new START may have put another
    // backup in the record, and that one must not be marked sealed.
    if (b.seq != t.seq) return std::string("ERR the backup was replaced while it was being sealed");
    b.files.push_back(absolute(join(t.dir, incr_name(t.seq))));
    b.files.push_back(absolute(join(t.dir, MANIFEST)));
    b.state = BackupState::sealed;
    b.end_time = unix_secs();
    IN_PROGRESS.store(false);
  }
  // A keep time of 0 starts no timer, and the backup stays until CLEANUP.
  if (keep_secs != 0) remove_after(t.seq, keep_secs);
  return std::nullopt;
}

// Changes the record at once and leaves the files on disk; CLEANUP or the next START removes what
// remains. The record stays failed with "aborted" as its error.
std::optional<std::string> abort(const std::shared_ptr<replication::ReplState>& repl) {
  std::optional<uint64_t> tap;
  {
    base::MutexLock g(BACKUP_MU);
    Backup& b = BACKUP;
    if (b.state == BackupState::sealed) return std::string("ERR the backup is sealed; use BACKUP CLEANUP");
    if (b.state != BackupState::snapshotting && b.state != BackupState::incrementing)
      return std::string("ERR no backup is in progress");
    b.state = BackupState::failed;
    b.error = "aborted";
    b.done.reset();
    IN_PROGRESS.store(false);
    // Empty when no tap is recorded, for example because SEAL has already taken it; then there is
    // nothing to detach here.
    tap = std::exchange(b.tap, std::nullopt);
  }
  if (tap) {
    // The cut that detaches the tap is taken off the calling worker; a write
    // landing meanwhile only lengthens the aborted backup's partial file.
    try {
      // The thread is detached and may outlive the caller, so it holds its own shared_ptr to keep
      // the replication state alive.
      std::thread([r = repl, id = *tap] {
        base::thread_names::set_current("velmor-backup");
        close_tap(*r, id);
      }).detach();
    } catch (const std::system_error&) {
      close_tap(*repl, *tap);
    }
  }
  return std::nullopt;
}

// Accepts sealed and failed backups. The removal runs with the mutex held, so no START can begin
// until the files are gone.
std::optional<std::string> cleanup() {
  base::MutexLock g(BACKUP_MU);
  Backup& b = BACKUP;
  if (b.state == BackupState::snapshotting || b.state == BackupState::incrementing)
    return std::string("ERR a backup is in progress; seal or abort it first");
  if (b.state == BackupState::idle) return std::string("ERR there is no backup to clean up");
  remove_files();
  return std::nullopt;
}

std::vector<std::string> list() {
  // The paths are copied under the mutex, so the caller's list does not change with the record.
  base::MutexLock g(BACKUP_MU);
  return BACKUP.files;
}

Status status() {
  base::MutexLock g(BACKUP_MU);
  const Backup& b = BACKUP;
  return Status{std::string(state_name(b.state)), b.error, b.start_time, b.end_time};
}

}  // namespace velmor::persistence::backup
