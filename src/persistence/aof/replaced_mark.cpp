#include "persistence/aof/replaced_mark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "base/thread_annotations.h"
#include "persistence/aof/log_files.h"
#include "persistence/aof/save.h"
#include "persistence/aof/writer.h"
#include "persistence/snapshot/files.h"

namespace velmor::persistence::aof {

namespace {

base::Mutex MARK_MU;
// Drops marked; REPLACED follows it, read by freezes under their cut.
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

// REQUIRES: MARK_MU.
void unlink_mark() {
  const std::string mark(REPLACED_MARK_FILE);
  if (::unlink(mark.c_str()) != 0) {
    if (errno == ENOENT) return;
    base::loglevel::log_at(base::loglevel::WARN,
                           "AOF: " + mark + " could not be removed: " + base::os_error_text(errno) +
                               " \xE2\x80\x94 it is out of date once dump.vmr is saved again, which the next start "
                               "recognises");
    return;
  }
  if (std::optional<std::string> e = sync_dir())
    base::loglevel::log_at(base::loglevel::WARN, "AOF: the removal of " + mark + " may not be durable: " + *e);
}

// Where the files stand: "velmor-replaced 2", then dump.vmr's generation,
// the log's length and its head's generation (2^64-1 without a delta head),
// one a line.
std::string files_position() {
  const std::string log(LOG_FILE);
  return std::to_string(read_generation()) + "\n" + std::to_string(current_size()) + "\n" +
         std::to_string(delta_generation(read_head(log)).value_or(UINT64_MAX)) + "\n";
}

constexpr std::string_view MARK_HEAD = "velmor-replaced 2\n";

std::optional<std::string> read_mark() {
  std::ifstream in{std::string(REPLACED_MARK_FILE), std::ios::binary};
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the mark's text says of the files as they stand now.
MarkFinding judge(const std::string& text) {
  if (!text.starts_with(MARK_HEAD)) return MarkFinding::Mixed;
  const std::string_view at = std::string_view(text).substr(MARK_HEAD.size());
  const std::string now = files_position();
  if (at.substr(0, at.find('\n')) != now.substr(0, now.find('\n'))) return MarkFinding::Stale;
  return at == now ? MarkFinding::AsDropped : MarkFinding::Mixed;
}

}  // namespace

MarkFinding find_replaced_mark() {
  const std::optional<std::string> text = read_mark();
  return text ? judge(*text) : MarkFinding::None;
}

std::optional<std::string> mark_dataset_dropped() {
  // Every record of the dataset about to go is in the log before its length
  // is taken; under the cut no other can come.
  flush_log_for_record();
  base::MutexLock g(MARK_MU);
  // A mark of an earlier drop that still holds says more than a new one: the
  // files have not rebuilt the live dataset since that drop.
  const MarkFinding earlier = find_replaced_mark();
  std::optional<std::string> e;
  if (earlier == MarkFinding::None || earlier == MarkFinding::Stale)
    e = write_file_durably(std::string(REPLACED_MARK_FILE), std::string(MARK_HEAD) + files_position());
  if (!e) REPLACED.store(++MARKED);
  return e;
}

uint64_t replacements_seen() noexcept { return REPLACED.load(); }

void clear_replaced_mark(uint64_t seen) {
  base::MutexLock g(MARK_MU);
  // A drop after the freeze: the installed dump.vmr is not its dataset.
  if (MARKED != seen) return;
  unlink_mark();
}

void remove_replaced_mark() {
  base::MutexLock g(MARK_MU);
  unlink_mark();
}

bool set_aside_replaced_dataset() {
  const std::string mark(REPLACED_MARK_FILE);
  if (!file_there(mark)) return false;
  const MarkFinding found = find_replaced_mark();
  if (found == MarkFinding::Stale || found == MarkFinding::AsDropped) {
    if (::unlink(mark.c_str()) != 0 && errno != ENOENT)
      snapshot::fatal_persistence(mark + " cannot be removed: " + base::os_error_text(errno));
    if (std::optional<std::string> e = sync_dir()) snapshot::fatal_persistence(mark + " cannot be removed: " + *e);
    base::loglevel::log_at(
        base::loglevel::INFO,
        found == MarkFinding::Stale
            ? "AOF: " + mark + " is out of date (dump.vmr was saved since the drop it notes) and is removed"
            : "AOF: a full sync had dropped the dataset in memory to load its master's, and the process stopped "
              "before that was in place; nothing was logged since, so dump.vmr and the log still hold the dataset "
              "from before the sync, which is loaded");
    return false;
  }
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
      "AOF: a full sync replaced the dataset in memory, and writes were logged on the new one before it was "
      "saved \xE2\x80\x94 dump.vmr and the log hold neither dataset whole, so they are not loaded. Kept "
      "aside, never removed by the server: " +
          (kept.empty() ? std::string("(no files)") : kept) +
          ". Starting with an empty dataset; a replica syncs again from its master");
  return true;
}

}  // namespace velmor::persistence::aof
