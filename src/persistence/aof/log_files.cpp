/*
 * Ties each delta log to the dump.vmr it continues, through a generation number held both in the
 * log's head and in dump.vmr.gen, and replaces logs in an order meant to survive a stop between
 * steps. New contents go to a temporary file that is synced and then renamed. start_new_log keeps
 * the old logs aside, calls write_new_log and only then removes them; clear_old_logs and
 * put_log_in_place build on the same two helpers. LAST_GENERATION is the one piece of state shared
 * between calls, and the rest is read from disk each time.
 */
#include "persistence/aof/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/os_files.h"
#include "base/loglevel.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/aof/kept_aside.h"
#include "persistence/aof/writer.h"

namespace velmor::persistence::aof {

namespace {

// The last number next_generation gave out. It covers numbers that have not reached a file yet,
// which a scan of the disk alone would hand out twice.
uint64_t LAST_GENERATION = 0;

// Writes the lowest byte first whatever the machine's byte order: 258 becomes 02 01 and six zero
// bytes.
void put_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t get_le(std::string_view b, std::size_t at) {
  uint64_t v = 0;
  // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended over the
  // higher bits. The caller must ensure that at + 8 bytes exist.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::optional<std::string> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::os_error_text(errno);
    // A write that accepts nothing sets no errno and would repeat forever, so it is reported as a
    // full disk.
    if (n == 0) return base::os_error_text(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> fsync_fd(int fd) {
  if (const int e = base::fsync_retrying(fd)) return base::os_error_text(e);
  return std::nullopt;
}

// A missing file is a valid state, recorded as the fingerprint of zero bytes with UINT64_MAX as
// its generation. Other stat failures fall through to file_fingerprint, which supplies the error.
std::optional<std::pair<snapshot::Fingerprint, uint64_t>> one_log(const std::string& path, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return std::make_pair(snapshot::fingerprint_of_bytes({}), UINT64_MAX);
  std::optional<snapshot::Fingerprint> fp = snapshot::file_fingerprint(path, error);
  if (!fp) return std::nullopt;
  return std::make_pair(*fp, delta_generation(read_head(path)).value_or(UINT64_MAX));
}

}  // namespace

// Open and read failures are not reported; they show only as a short head, which delta_generation
// rejects.
std::string read_head(const std::string& path) {
  std::string head;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return head;
  char buf[HEAD_BYTES];
  std::size_t have = 0;
  while (have < HEAD_BYTES) {
    const ssize_t n = ::read(fd, buf + have, HEAD_BYTES - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.assign(buf, have);
  return head;
}

std::optional<uint64_t> delta_generation(std::string_view head) noexcept {
  // The length test must come first: get_le reads bytes 8 to 15 without checking bounds.
  if (head.size() < HEAD_BYTES || head.substr(0, 8) != DELTA_MAGIC) return std::nullopt;
  return get_le(head, 8);
}

std::string delta_head(uint64_t g) {
  std::string h(DELTA_MAGIC);
  put_le(h, g);
  return h;
}

// Needs only the first 8 bytes, so it works for both lengths of dump.vmr.gen. A file cut shorter
// counts as generation 0.
uint64_t read_generation() {
  const int fd = ::open(std::string(snapshot::GEN_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[8];
  std::size_t have = 0;
  while (have < 8) {
    const ssize_t n = ::read(fd, buf + have, 8 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return have < 8 ? 0 : get_le(std::string_view(buf, 8), 0);
}

// Looks at the three log files as well as dump.vmr.gen, since a log may carry a higher number.
// With heads 4 and 6, a recorded 5 and nothing handed out yet, the result is 7.
uint64_t next_generation() {
  uint64_t h = 0;
  for (std::string_view f : {LOG_FILE, PREV_FILE, REWRITE_TMP_FILE})
    if (std::optional<uint64_t> g = delta_generation(read_head(std::string(f)))) h = std::max(h, *g);
  const uint64_t top = std::max({LAST_GENERATION, read_generation(), h});
  // Stays at the maximum instead of wrapping to 0, the number that stands for no save.
  LAST_GENERATION = top == UINT64_MAX ? UINT64_MAX : top + 1;
  return LAST_GENERATION;
}

uint64_t current_size() {
  struct stat st;
  if (::stat(std::string(LOG_FILE).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Either both logs are described or none is returned, so a half-filled record never reaches
// write_saved.
std::optional<LogsOnDisk> logs_on_disk(std::string& error) {
  auto log = one_log(std::string(LOG_FILE), error);
  if (!log) return std::nullopt;
  auto prev = one_log(std::string(PREV_FILE), error);
  if (!prev) return std::nullopt;
  return LogsOnDisk{log->first, prev->first, log->second, prev->second};
}

// The rename switches from the old record to the new one in a single step, but the directory is
// not synced here: that is left to the caller, as write_new_log does.
std::optional<std::string> write_saved(uint64_t generation, snapshot::Fingerprint dump,
                                       const std::optional<LogsOnDisk>& logs) {
  std::string bytes;
  put_le(bytes, generation);
  put_le(bytes, dump.length);
  put_le(bytes, dump.hash);
  // Tells a reader whether the log values follow: three numbers and this byte make 25 bytes, and
  // six more numbers make 73.
  bytes.push_back(logs ? 1 : 0);
  if (logs)
    for (uint64_t v : {logs->log.length, logs->log.hash, logs->prev.length, logs->prev.hash, logs->log_head,
                       logs->prev_head})
      put_le(bytes, v);
  const std::string tmp = std::string(snapshot::GEN_FILE) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::os_error_text(errno);
  std::optional<std::string> e = write_all_fd(fd, bytes);
  if (!e) e = fsync_fd(fd);
  ::close(fd);
  if (e) return e;
  if (::rename(tmp.c_str(), std::string(snapshot::GEN_FILE).c_str()) != 0) return base::os_error_text(errno);
  return std::nullopt;
}

// The generation is compared first because the fingerprint has to be taken from dump.vmr itself. A
// failure to take it counts as not completed, and its error text is dropped.
bool checkpoint_completed(std::string_view head) {
  const std::optional<snapshot::SavedRecord> r = snapshot::read_saved();
  if (!r) return false;
  const std::optional<uint64_t> g = delta_generation(head);
  if (!g || *g != r->generation) return false;
  std::string error;
  const std::optional<snapshot::Fingerprint> fp = snapshot::file_fingerprint(std::string(snapshot::DUMP_FILE), error);
  return fp && *fp == r->dump;
}

std::optional<std::string> write_file_durably(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::os_error_text(errno);
  std::optional<std::string> e = write_all_fd(fd, bytes);
  // The sync precedes the rename; otherwise a crash could leave the final name pointing at data
  // that never reached the disk.
  if (!e) e = fsync_fd(fd);
  ::close(fd);
  if (e) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::os_error_text(errno);
  return sync_dir();
}

// On success the caller owns the descriptor, which is open for appending right after `body`. An
// error after the rename leaves the new log in place, although no descriptor is returned.
NewLog write_new_log(std::string_view body) {
  NewLog out;
  // Without dump.vmr the log goes on from no save at all (generation 0):
  // naming the save dump.vmr.gen recalls would claim a base that is gone,
  // and recovery refuses a log whose base is missing.
  uint64_t g = 0;
  struct stat st;
  if (::stat(std::string(snapshot::DUMP_FILE).c_str(), &st) == 0) {
    std::string error;
    const std::optional<snapshot::Fingerprint> f =
        snapshot::file_fingerprint(std::string(snapshot::DUMP_FILE), error);
    if (!f) return NewLog{-1, error};
    const std::optional<snapshot::SavedRecord> r = snapshot::read_saved();
    // The record is trusted only if its fingerprint equals that of the dump.vmr now on disk; the
    // mere presence of dump.vmr.gen proves nothing.
    if (r && r->dump == *f) {
      g = r->generation;
    } else {
      // The record does not describe this snapshot: it gets a save number of
      // its own, and the log files are recorded as they stand.
      g = next_generation();
      std::optional<LogsOnDisk> logs = logs_on_disk(error);
      if (!logs) return NewLog{-1, error};
      // Written and synced before the log exists, so that no log on disk names a generation
      // dump.vmr.gen does not yet hold.
      if (std::optional<std::string> e = write_saved(g, *f, logs)) return NewLog{-1, *e};
      if (std::optional<std::string> e = sync_dir()) return NewLog{-1, *e};
      if (base::loglevel::enabled(base::loglevel::WARN))
        base::loglevel::write(base::loglevel::WARN,
                              "AOF: " + std::string(snapshot::GEN_FILE) +
                                  " did not describe dump.vmr (saved with the AOF off by an earlier release, or "
                                  "replaced) \xE2\x80\x94 dump.vmr is now save number " +
                                  std::to_string(g));
    }
  }
  const std::string tmp(NEW_LOG_TMP_FILE);
  // A leftover from an interrupted attempt has to go, because O_EXCL below refuses an existing
  // file.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return NewLog{-1, base::os_error_text(errno)};
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return NewLog{-1, base::os_error_text(errno)};
  std::string bytes = delta_head(g);
  bytes.append(body);
  std::optional<std::string> e = write_all_fd(fd, bytes);
  if (!e) e = fsync_fd(fd);
  // The descriptor refers to the file, not its name, so it stays valid across the rename and goes
  // on to append to appendonly.aof.
  if (!e && ::rename(tmp.c_str(), std::string(LOG_FILE).c_str()) != 0) e = base::os_error_text(errno);
  if (e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return NewLog{-1, *e};
  }
  if (std::optional<std::string> d = sync_dir()) {
    ::close(fd);
    return NewLog{-1, *d};
  }
  out.fd = fd;
  return out;
}

namespace {

// Keeps `files` aside in this order (each only when it holds records), then
// syncs the directory and warns for each copy. None or the error text.
std::optional<std::string> keep_logs_aside(std::initializer_list<std::string_view> files, KeptReason reason,
                                           bool from_prev, bool all_after_save) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (std::string_view f : files) {
    const KeptResult k = keep_aside(std::string(f));
    // Stops at the first failure. The callers then return before replacing or removing anything,
    // and copies already made stay behind for reuse.
    if (!k.ok()) return k.error;
    if (k.kept) kept.emplace_back(std::string(f), *k.kept);
  }
  if (kept.empty()) return std::nullopt;
  // The new names must be durable before a caller removes the originals, or a crash could lose
  // both.
  if (std::optional<std::string> e = sync_dir()) return e;
  for (const auto& [name, copy] : kept) {
    // The rewrite file gets its own reason whatever the caller passed, so one call can log
    // different warnings.
    const KeptReason r = name == REWRITE_TMP_FILE ? KeptReason::OlderThanDump : reason;
    if (base::loglevel::enabled(base::loglevel::WARN))
      base::loglevel::write(base::loglevel::WARN, kept_warning(r, from_prev, all_after_save, name, copy));
  }
  return std::nullopt;
}

// The old files beside a new appendonly.aof go, each after the pause point
// "new-log-removing"; then the directory is synced.
std::optional<std::string> remove_old_logs() {
  for (std::string_view f : {REWRITE_TMP_FILE, PREV_LEN_FILE, PREV_FILE}) {
    failpoints::failpoint("new-log-removing");
    if (::unlink(std::string(f).c_str()) != 0 && errno != ENOENT) return base::os_error_text(errno);
  }
  return sync_dir();
}

}  // namespace

// Records exist under at least one name throughout: copies are made first, the new log is synced
// in place, and only then do the old files go. If that last step fails, the new log stays but its
// descriptor is closed.
NewLog start_new_log(KeptReason reason, bool from_prev, bool all_after_save, std::string_view body) {
  if (std::optional<std::string> e = keep_logs_aside({PREV_FILE, LOG_FILE, REWRITE_TMP_FILE}, reason, from_prev,
                                                     all_after_save))
    return NewLog{-1, *e};
  NewLog n = write_new_log(body);
  if (n.fd < 0) return n;
  if (std::optional<std::string> e = remove_old_logs()) {
    ::close(n.fd);
    return NewLog{-1, *e};
  }
  return n;
}

std::optional<std::string> clear_old_logs(std::optional<KeptReason> reason) {
  // Despite its name, `kept` holds the error text, so a value here means failure. Without a
  // reason, appendonly.aof and appendonly.aof.prev are removed with no copy.
  const std::optional<std::string> kept =
      reason ? keep_logs_aside({PREV_FILE, LOG_FILE, REWRITE_TMP_FILE}, *reason, false, false)
             : keep_logs_aside({REWRITE_TMP_FILE}, KeptReason::OlderThanDump, false, false);
  if (kept) return kept;
  // appendonly.aof last: an appendonly.aof.prev left alone would be taken
  // for a turn-over stopped half-way, and replayed.
  if (std::optional<std::string> e = remove_old_logs()) return e;
  // remove_old_logs has already synced the directory, so the removal of appendonly.aof.prev is
  // durable before this one starts.
  if (::unlink(std::string(LOG_FILE).c_str()) != 0 && errno != ENOENT) return base::os_error_text(errno);
  return sync_dir();
}

std::optional<std::string> put_log_in_place(const std::string& pending) {
  if (std::optional<std::string> e = keep_logs_aside({REWRITE_TMP_FILE}, KeptReason::OlderThanDump, false, false))
    return e;
  // Replaces the current appendonly.aof without keeping it aside. The sync that follows makes the
  // new log durable under its name before appendonly.aof.prev goes.
  if (::rename(pending.c_str(), std::string(LOG_FILE).c_str()) != 0) return base::os_error_text(errno);
  if (std::optional<std::string> e = sync_dir()) return e;
  return remove_old_logs();
}

}  // namespace velmor::persistence::aof
