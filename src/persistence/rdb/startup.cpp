/*
 * Loads an RDB file into the store at start-up, by one of two roads that treat failure
 * differently. The dump road installs keys as part of the load and ends the process on an error,
 * while the preload road reads the whole file into a snapshot first and hands errors back. That
 * gap between reading and installing lets the preload refuse a keyless Dragonfly file before the
 * store is changed.
 */
#include "persistence/rdb/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/loglevel.h"
#include "persistence/rdb/loader.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/image.h"
#include "store/expiry_hooks.h"

namespace velmor::persistence::rdb {

namespace {

using base::loglevel::log_at;

// Key expiry held on this thread while a file is read and installed.
struct ExpiryHeld {
  // A counter and not a flag, so nested holds work: expiry resumes on this thread when the last
  // one is gone.
  ExpiryHeld() { ++store::lazy_expiry::HELD; }
  ~ExpiryHeld() {
    if (store::lazy_expiry::HELD > 0) --store::lazy_expiry::HELD;
  }
};

void warn_functions(const snapshot::LoadedSnapshot& snap) {
  if (snap.functions)
    log_at(base::loglevel::WARN,
           "the snapshot's function libraries are not loaded: this build was made without Lua, and they are not in "
           "its next snapshot");
}

bool any_key(const snapshot::LoadedSnapshot& snap) {
  for (const snapshot::KeyMap& db : snap.databases)
    if (!db.empty()) return true;
  return false;
}

// Whether an RDB file's leading auxiliary fields show that Dragonfly wrote
// it; none with the error of a failed read.
std::optional<bool> written_by_dragonfly(const std::string& path, std::string& error) {
  std::unique_ptr<snapshot::FileSource> f = snapshot::FileSource::open(path, error);
  if (!f) return std::nullopt;
  Reader r(*f);
  char head[9];
  if (!r.fill(head, 9)) {
    error = r.error().message;
    return std::nullopt;
  }
  // Another magic is an answer, not an error; the four version digits after it are not looked at.
  if (std::string_view(head, 5) != "REDIS") return false;
  for (;;) {
    uint8_t op;
    if (!r.u8(op)) break;
    // The auxiliary fields being examined come first, so any other opcode ends the search with
    // "no".
    if (op != 0xFA) return false;
    std::string key, value;
    if (!read_string(r, key) || !read_string(r, value)) break;
    if ((key == "redis-ver" && value == "999.999.999") || key == "df-ver") return true;
  }
  // Reached only through a break, that is after a failed read, so the reader holds an error to
  // report.
  error = r.error().message;
  return std::nullopt;
}

}  // namespace

bool recover_from_rdb_dump(const store::Store& s, store::TsLabelIndex* labels) {
  const std::string path(RDB_DUMP_FILE);
  struct stat st;
  // Any failure of stat counts as "no dump", and the caller gets false without an error.
  if (::stat(path.c_str(), &st) != 0) return false;
  log_at(base::loglevel::INFO, "Found dump.rdb \xE2\x80\x94 loading Redis RDB snapshot");
  ExpiryHeld held;
  Error err;
  snapshot::Installed n;
  std::optional<snapshot::LoadedSnapshot> snap = load_rdb_file_into(path, err, s, n);
  // Does not come back, which is why `snap` is used below without another test.
  if (!snap) snapshot::fatal_persistence("dump.rdb cannot be loaded: " + err.message);
  if (!snap->databases.empty()) {
    warn_functions(*snap);
    log_at(base::loglevel::INFO, "Loaded " + std::to_string(n.keys) + " keys from snapshot (" +
                                     std::to_string(n.with_deadline) + " with a TTL)");
  }
  if (labels) store::rebuild_ts_label_index(s, *labels);
  return true;
}

std::optional<uint64_t> preload_rdb_file(const std::string& path, std::string& error) {
  const store::Store s = snapshot::saved_store();
  // Set before the load, from the store that will receive the keys.
  snapshot::SNAPSHOT_DATABASES.store(s->size(), std::memory_order_relaxed);
  Error err;
  std::optional<snapshot::LoadedSnapshot> snap;
  {
    // The hold ends with this block; installing takes its own below.
    ExpiryHeld held;
    snap = load_rdb_file(path, err);
  }
  if (!snap) {
    error = err.message;
    return std::nullopt;
  }
  if (!any_key(*snap)) {
    std::optional<bool> dragonfly = written_by_dragonfly(path, error);
    // The file is opened a second time here, and a failed read has already filled `error`.
    if (!dragonfly) return std::nullopt;
    if (*dragonfly) {
      error = path +
              " was written by Dragonfly and holds no keys: it is the summary file of a snapshot in Dragonfly's own "
              "format (.dfs), or a snapshot of an empty Dragonfly. Save the data in RDB format (Dragonfly's SAVE RDB) "
              "and load that";
      return std::nullopt;
    }
  }
  warn_functions(*snap);
  ExpiryHeld held;
  return snapshot::restore_into_store(*snap, s).keys;
}

}  // namespace velmor::persistence::rdb
