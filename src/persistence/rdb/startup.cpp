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

void log_at(uint8_t level, const std::string& line) {
  if (base::loglevel::enabled(level)) base::loglevel::write(level, line);
}

// Key expiry held on this thread while a file is read and installed.
struct ExpiryHeld {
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

// The first six bytes (fewer when the file is shorter or unreadable).
std::string first_bytes(const std::string& path) {
  std::string out;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return out;
  char buf[6];
  std::size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t got = ::read(fd, buf + have, sizeof buf - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out.assign(buf, have);
  return out;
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
  if (std::string_view(head, 5) != "REDIS") return false;
  for (;;) {
    uint8_t op;
    if (!r.u8(op)) break;
    if (op != 0xFA) return false;
    std::string key, value;
    if (!read_string(r, key) || !read_string(r, value)) break;
    if ((key == "redis-ver" && value == "999.999.999") || key == "df-ver") return true;
  }
  error = r.error().message;
  return std::nullopt;
}

std::optional<std::string> preload_rdb(const std::string& path, const store::Store& s, uint64_t& keys) {
  Error err;
  std::optional<snapshot::LoadedSnapshot> snap;
  {
    ExpiryHeld held;
    snap = load_rdb_file(path, err);
  }
  if (!snap) return err.message;
  if (!any_key(*snap)) {
    std::string error;
    std::optional<bool> dragonfly = written_by_dragonfly(path, error);
    if (!dragonfly) return error;
    if (*dragonfly)
      return path +
             " was written by Dragonfly and holds no keys: it is the summary file of a snapshot in Dragonfly's own "
             "format (.dfs), or a snapshot of an empty Dragonfly. Save the data in RDB format (Dragonfly's SAVE RDB) "
             "and load that";
  }
  warn_functions(*snap);
  ExpiryHeld held;
  keys = snapshot::restore_into_store(*snap, s).keys;
  return std::nullopt;
}

std::optional<std::string> preload_native(const std::string& path, const store::Store& s, uint64_t& keys) {
  ExpiryHeld held;
  snapshot::ImageResult r = snapshot::load_image(
      [&path](Error& err) -> std::unique_ptr<Source> {
        std::string why;
        std::unique_ptr<snapshot::FileSource> f = snapshot::FileSource::open(path, why);
        if (!f) err = Error{snapshot::ErrorKind::Io, why, snapshot::ErrorPayload::None};
        return f;
      },
      true);
  if (!r.snapshot) return snapshot::refusal_of_file(std::move(*r.error), path).message;
  warn_functions(*r.snapshot);
  keys = snapshot::restore_into_store(*r.snapshot, s).keys;
  return std::nullopt;
}

}  // namespace

bool has_dfs_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && (ext[0] | 0x20) == 'd' && (ext[1] | 0x20) == 'f' && (ext[2] | 0x20) == 's';
}

bool recover_from_rdb_dump(const store::Store& s) {
  const std::string path(RDB_DUMP_FILE);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  log_at(base::loglevel::INFO, "Found dump.rdb \xE2\x80\x94 loading Redis RDB snapshot");
  ExpiryHeld held;
  Error err;
  std::optional<snapshot::LoadedSnapshot> snap = load_rdb_file(path, err);
  if (!snap) snapshot::fatal_persistence("dump.rdb cannot be loaded: " + err.message);
  if (!snap->databases.empty()) {
    warn_functions(*snap);
    const snapshot::Installed n = snapshot::restore_into_store(*snap, s);
    log_at(base::loglevel::INFO, "Loaded " + std::to_string(n.keys) + " keys from snapshot (" +
                                     std::to_string(n.with_deadline) + " with a TTL)");
  }
  return true;
}

std::optional<std::string> run_preload(const std::string& value, const store::Store& s, store::TsLabelIndex* labels) {
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos) return std::string("expected aof:<manifest> or rdb:<file>");
  std::string prefix = value.substr(0, colon);
  for (char& c : prefix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  const std::string path = value.substr(colon + 1);
  if (prefix == "aof") return std::string("preloading a backup (aof:<manifest>) is not served by this build");
  if (prefix != "rdb") return "unknown preload type '" + prefix + "'";
  if (has_dfs_extension(path))
    return path +
           " is a file of a Dragonfly snapshot in Dragonfly's own format (.dfs), which keeps each shard's keys in a "
           "file of its own; save one in RDB format (Dragonfly's SAVE RDB) and load that";
  log_at(base::loglevel::INFO, "preload-file: loading " + path);
  const std::string head = first_bytes(path);
  const bool rdb = head.rfind("REDIS", 0) == 0 || head == "VALKEY";
  uint64_t keys = 0;
  std::optional<std::string> e = rdb ? preload_rdb(path, s, keys) : preload_native(path, s, keys);
  if (e) return e;
  if (labels) store::rebuild_ts_label_index(s, *labels);
  log_at(base::loglevel::INFO, "preload-file: " + std::to_string(keys) + " keys from the base snapshot");
  return std::nullopt;
}

bool preload(const std::string& value, const store::Store& s, store::TsLabelIndex* labels, uint64_t databases) {
  snapshot::SNAPSHOT_DATABASES.store(databases, std::memory_order_relaxed);
  if (std::optional<std::string> e = run_preload(value, s, labels)) {
    base::loglevel::write(base::loglevel::FATAL, "preload-file '" + value + "' could not be loaded: " + *e);
    std::fflush(nullptr);
    _exit(1);
  }
  return true;
}

}  // namespace velmor::persistence::rdb
