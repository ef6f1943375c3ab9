#include "persistence/aof/replaced_mark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "base/thread_annotations.h"
#include "persistence/aof/log_files.h"
#include "persistence/aof/writer.h"
#include "persistence/snapshot/files.h"

namespace velmor::persistence::aof {

namespace {

base::Mutex MARK_MU;
// Swaps marked (raised with the mark written, taken back when it failed) and
// swaps done (raised under the swap's cut to the marked count).
uint64_t MARKED VELMOR_GUARDED_BY(MARK_MU) = 0;

std::atomic<uint64_t> REPLACED{0};

// Everything start-up would rebuild the dataset from, in the order kept aside.
constexpr std::string_view DATASET_FILES[] = {
    snapshot::DUMP_FILE, snapshot::GEN_FILE, "dump.vmr.repl", "dump.rdb", PREV_LEN_FILE,
    PREV_FILE,           LOG_FILE,           REWRITE_TMP_FILE, NEW_LOG_TMP_FILE, ENABLING_FILE,
};

bool file_there(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> mark_dataset_replaced() {
  base::MutexLock g(MARK_MU);
  ++MARKED;
  std::optional<std::string> e = write_file_durably(std::string(REPLACED_MARK_FILE), "velmor-replaced 1\n");
  if (e) --MARKED;
  return e;
}

void note_dataset_replaced() noexcept {
  base::MutexLock g(MARK_MU);
  REPLACED.store(MARKED);
}

uint64_t replacements_seen() noexcept { return REPLACED.load(); }

void clear_replaced_mark(uint64_t seen) {
  base::MutexLock g(MARK_MU);
  // A swap marked after the freeze: the installed dump.vmr is not its dataset.
  if (MARKED != seen) return;
  const std::string mark(REPLACED_MARK_FILE);
  if (::unlink(mark.c_str()) != 0) {
    if (errno == ENOENT) return;
    base::loglevel::log_at(base::loglevel::WARN,
                           "AOF: " + mark + " could not be removed: " + base::os_error_text(errno) +
                               " \xE2\x80\x94 a start with the AOF on keeps dump.vmr and the log aside and starts empty");
    return;
  }
  if (std::optional<std::string> e = sync_dir())
    base::loglevel::log_at(base::loglevel::WARN, "AOF: the removal of " + mark + " may not be durable: " + *e);
}

bool set_aside_replaced_dataset() {
  const std::string mark(REPLACED_MARK_FILE);
  if (!file_there(mark)) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string kept;
  uint64_t n = 0;
  for (std::string_view f : DATASET_FILES) {
    const std::string name(f);
    if (!file_there(name)) continue;
    const std::string aside = "superseded." + std::to_string(ms) + "." + std::to_string(n++) + "." + name;
    if (::rename(name.c_str(), aside.c_str()) != 0)
      snapshot::fatal_persistence("the files of a dataset that a full sync replaced cannot be kept aside: " + name +
                                  ": " + base::os_error_text(errno));
    kept += (kept.empty() ? "" : ", ") + aside;
  }
  // The files are aside for good before the mark goes: a crash in between
  // finds the mark again and keeps aside what is left.
  if (std::optional<std::string> e = sync_dir())
    snapshot::fatal_persistence("the files of a dataset that a full sync replaced cannot be kept aside: " + *e);
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT)
    snapshot::fatal_persistence(mark + " cannot be removed: " + base::os_error_text(errno));
  if (std::optional<std::string> e = sync_dir())
    snapshot::fatal_persistence(mark + " cannot be removed: " + *e);
  base::loglevel::log_at(
      base::loglevel::WARN,
      "AOF: the dataset was replaced by a full sync from the master and the process stopped before the AOF was "
      "rebased onto it \xE2\x80\x94 dump.vmr and the log hold neither dataset whole, so they are not loaded. Kept "
      "aside, never removed by the server: " +
          (kept.empty() ? std::string("(no files)") : kept) +
          ". Starting with an empty dataset; a replica syncs again from its master");
  return true;
}

}  // namespace velmor::persistence::aof
