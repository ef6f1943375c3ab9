/*
 * Saves, identifies and loads the snapshot file in the current directory. For a save it offers the
 * lock, the next generation number and install_dump, which writes the record before it renames the
 * finished dump into place. At start-up recover_from_dump reads the image straight into the store
 * through load_image_into_store, which tries further readings when the first one fails.
 * Fingerprints tie the record to the exact files it describes, and the one of the loaded dump is
 * kept for loaded_dump_fingerprint.
 */
#include "persistence/snapshot/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <array>
#include <filesystem>
#include <thread>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/exit_now.h"
#include "base/os_files.h"
#include "base/loglevel.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/snapshot/bulk_install.h"
#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/temporaries.h"
#include "stats/stats.h"
#include "store/expiry_hooks.h"
#include "sync/write_gate.h"

namespace velmor::persistence::snapshot {

base::Mutex CHECKPOINT_LOCK;
std::atomic<bool> LOADING_OVER_DROPPED{false};

namespace {

// The same 64 KiB as FingerprintReader::PART. The two must stay equal, or a file fingerprinted
// while it is loaded would no longer match the result of file_fingerprint for the same file.
constexpr std::size_t PART = 65536;
constexpr std::string_view AOF_FILE = "appendonly.aof";
constexpr std::string_view AOF_PREV = "appendonly.aof.prev";
constexpr std::string_view DELTA_MAGIC = "VELMDLT1";

base::Mutex SAVED_STORE_MU;
store::Store SAVED_STORE VELMOR_GUARDED_BY(SAVED_STORE_MU);

using base::loglevel::log_at;

// Reads errno, so it has to run before a close or any other call that may change it.
std::string errno_text() { return std::strerror(errno); }

// Returns true even when the file ends early: out is then cut to what was there, so callers check
// its size. False is a read error, with errno left for the caller.
bool read_at(int fd, uint64_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::pread(fd, out.data() + have, n - have, static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return true;
}

// The data directory is the current one; syncing it makes a rename inside it last through a power
// loss.
std::optional<std::string> sync_dir() {
  if (const int e = base::sync_directory(".")) return std::string(std::strerror(e));
  return std::nullopt;
}

// Least significant byte first, whatever the machine's own order: 258 becomes 02 01 followed by
// six zero bytes.
void put_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Needs eight bytes from `at` on and does not check for them, so callers test the size first.
uint64_t get_le(std::string_view b, std::size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A log file's fingerprint (that of an empty file when it is missing) and the
// generation of its delta head (2^64 - 1 when it has none).
std::optional<std::pair<Fingerprint, uint64_t>> log_on_disk(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing log is a normal state, not an error: it gets the same pair as an empty file.
    if (errno == ENOENT) return std::make_pair(fingerprint_of_bytes({}), UINT64_MAX);
    error = errno_text();
    return std::nullopt;
  }
  ::close(fd);
  std::optional<Fingerprint> fp = file_fingerprint(path, error);
  if (!fp) return std::nullopt;
  uint64_t gen = UINT64_MAX;
  const int hf = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (hf >= 0) {
    std::string head;
    // Bytes 0 to 7 must be the magic and bytes 8 to 15 hold the generation; a shorter or different
    // file keeps the maximum.
    if (read_at(hf, 0, 16, head) && head.size() == 16 && std::string_view(head).substr(0, 8) == DELTA_MAGIC)
      gen = get_le(head, 8);
    ::close(hf);
  }
  return std::make_pair(*fp, gen);
}

// Writes the record under a temporary name, syncs it and renames it over the old one, so a reader
// finds either the whole old record or the whole new one. Generation, dump length and dump hash
// take 24 bytes, the flag one, and the logs six more numbers: 24 + 1 + 48 = 73. read_saved depends
// on these offsets. Syncing the directory is left to the caller.
std::optional<std::string> write_saved(uint64_t generation, Fingerprint dump,
                                       const std::optional<std::array<uint64_t, 6>>& logs) {
  const std::string tmp = std::string(GEN_FILE) + ".tmp";
  std::string bytes;
  put_le(bytes, generation);
  put_le(bytes, dump.length);
  put_le(bytes, dump.hash);
  bytes.push_back(logs ? 1 : 0);
  if (logs)
    for (uint64_t v : *logs) put_le(bytes, v);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_text();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = n < 0 ? errno_text() : "failed to write whole buffer";
      ::close(fd);
      return e;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (const int err = base::fsync_retrying(fd)) {
    ::close(fd);
    return std::string(std::strerror(err));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), std::string(GEN_FILE).c_str()) != 0) return errno_text();
  return std::nullopt;
}

}  // namespace

// Head and tail are hashed as one stream, so only their joined bytes count, not where one ends.
// The length stands beside the hash and is not part of it.
Fingerprint fingerprint(uint64_t length, std::string_view head, std::string_view tail) {
  XXH3_state_t* st = XXH3_createState();
  XXH3_64bits_reset(st);
  XXH3_64bits_update(st, head.data(), head.size());
  XXH3_64bits_update(st, tail.data(), tail.size());
  const uint64_t h = XXH3_64bits_digest(st);
  XXH3_freeState(st);
  return Fingerprint{length, h};
}

// Head and tail never overlap: 100000 bytes give a head of 65536 and a tail of the remaining
// 34464, 65536 bytes or fewer give no tail, and 200000 bytes leave the 68928 in the middle
// unhashed.
Fingerprint fingerprint_of_bytes(std::string_view bytes) {
  const std::size_t head = std::min(bytes.size(), PART);
  const std::size_t tail = bytes.size() > PART ? std::min(bytes.size() - PART, PART) : 0;
  return fingerprint(bytes.size(), bytes.substr(0, head), bytes.substr(bytes.size() - tail));
}

// Reads at most 128 KiB however large the file is. The length comes from the opened descriptor, so
// length and bytes belong to one file even if another is renamed over the path meanwhile.
std::optional<Fingerprint> file_fingerprint(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text();
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = errno_text();
    ::close(fd);
    return std::nullopt;
  }
  const uint64_t len = static_cast<uint64_t>(st.st_size);
  std::string head, tail;
  bool ok = read_at(fd, 0, static_cast<std::size_t>(std::min<uint64_t>(len, PART)), head);
  if (ok && len > PART) {
    const uint64_t t = std::min<uint64_t>(len - PART, PART);
    ok = read_at(fd, len - t, static_cast<std::size_t>(t), tail);
  }
  if (!ok) error = errno_text();
  ::close(fd);
  if (!ok) return std::nullopt;
  return fingerprint(len, head, tail);
}

// Takes shorter records too: 24 bytes give generation and dump, 57 add the log fingerprints, 73
// add the generations of the logs' delta heads. Fewer than 24 bytes, or a file that cannot be
// read, count as no record.
std::optional<SavedRecord> read_saved() {
  const int fd = ::open(std::string(GEN_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string b;
  const bool ok = read_at(fd, 0, 4096, b);
  ::close(fd);
  if (!ok || b.size() < 24) return std::nullopt;
  SavedRecord r;
  r.generation = get_le(b, 0);
  r.dump = Fingerprint{get_le(b, 8), get_le(b, 16)};
  if (b.size() >= 25) r.aof_off = b[24] == 1;
  // The log fields are looked at only when byte 24 is 1, which write_saved puts there when it was
  // given logs.
  if (r.aof_off && b.size() >= 57)
    r.logs = std::make_pair(Fingerprint{get_le(b, 25), get_le(b, 33)}, Fingerprint{get_le(b, 41), get_le(b, 49)});
  if (r.aof_off && b.size() >= 73) r.log_heads = std::make_pair(get_le(b, 57), get_le(b, 65));
  return r;
}

// The record is made durable before the rename. A stop between the two leaves a record with the
// new dump's fingerprint beside the old dump.vmr, which a comparison of fingerprints shows.
std::optional<std::string> install_dump(const std::string& tmp, uint64_t generation, bool record_logs) {
  std::string error;
  std::optional<std::array<uint64_t, 6>> logs;
  if (record_logs) {
    // The logs are read first, so one that cannot be read ends the install before the record or
    // the dump has changed.
    auto aof = log_on_disk(std::string(AOF_FILE), error);
    if (!aof) return error;
    auto prev = log_on_disk(std::string(AOF_PREV), error);
    if (!prev) return error;
    logs = std::array<uint64_t, 6>{aof->first.length, aof->first.hash, prev->first.length,
                                   prev->first.hash, aof->second, prev->second};
  }
  // Taken from the temporary; the rename keeps the bytes, so it holds for dump.vmr as well.
  std::optional<Fingerprint> fp = file_fingerprint(tmp, error);
  if (!fp) return error;
  if (std::optional<std::string> e = write_saved(generation, *fp, logs)) return e;
  if (std::optional<std::string> e = sync_dir()) return e;
  failpoints::failpoint("dump-installing");
  if (::rename(tmp.c_str(), std::string(DUMP_FILE).c_str()) != 0) return errno_text();
  // Until this sync a power failure may undo the rename, so its error is passed on although
  // dump.vmr already has its new content.
  return sync_dir();
}

void set_saved_store(store::Store s) {
  base::MutexLock g(SAVED_STORE_MU);
  SAVED_STORE = std::move(s);
}

// Returns a copy of the handle made under the mutex; the caller then uses it without the mutex.
store::Store saved_store() {
  base::MutexLock g(SAVED_STORE_MU);
  return SAVED_STORE;
}

// On true the caller owns CHECKPOINT_LOCK through `lock`; on false `lock` owns nothing. With
// write_gate::DEPTH above zero the lock is only tried, so the call returns at once instead of
// waiting behind a running save.
bool lock_for_save(std::unique_lock<base::Mutex>& lock, std::string& error) {
  lock = std::unique_lock(CHECKPOINT_LOCK, std::defer_lock);
  if (sync::write_gate::DEPTH > 0) {
    if (!lock.try_lock()) {
      error = "another checkpoint is in progress";
      return false;
    }
  } else {
    lock.lock();
  }
  return true;
}

// Two saves that both read the record before either installs would get the same number, so call
// this with CHECKPOINT_LOCK held and keep it until the install is done.
uint64_t next_dump_generation() {
  const std::optional<SavedRecord> r = read_saved();
  return r ? r->generation + 1 : 1;
}

std::string absolute_dump_path() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::string(DUMP_FILE);
  return (cwd / std::string(DUMP_FILE)).string();
}

// Uses the image up: values are moved out, and each database's map is freed once it is installed,
// so image and store are not both held whole. A deadline without a matching key is ignored.
Installed restore_into_store(LoadedSnapshot& snap, const store::Store& s) {
  Installed out;
  const std::size_t have = s->size();
  for (std::size_t d = 0; d < snap.databases.size(); ++d) {
    KeyMap& db = snap.databases[d];
    DeadlineMap* deadlines = d < snap.key_deadlines.size() ? &snap.key_deadlines[d] : nullptr;
    // Databases match by number: with 16 in the image and 4 in the store, numbers 4 to 15 are
    // dropped, and reported only when they hold something.
    if (d >= have) {
      if (!db.empty())
        base::loglevel::write(base::loglevel::ERROR, "snapshot: " + std::to_string(db.size()) + " keys in database " +
                                                         std::to_string(d) + " are dropped: the store has " +
                                                         std::to_string(have) + " databases");
      if (deadlines && !deadlines->empty())
        base::loglevel::write(base::loglevel::ERROR,
                              "snapshot: the times to live of " + std::to_string(deadlines->size()) +
                                  " keys in database " + std::to_string(d) + " are dropped: the store has " +
                                  std::to_string(have) + " databases");
      continue;
    }
    if (deadlines && deadlines->empty()) deadlines = nullptr;
    for (auto& [key, value] : db) {
      std::optional<uint64_t> deadline;
      if (deadlines)
        if (auto it = deadlines->find(key); it != deadlines->end()) deadline = it->second;
      // Declared outside the lock's block: what the insert hands back is destroyed after the shard
      // lock is released, so freeing a large old value does not hold up the shard.
      std::optional<store::entry::Taken> old;
      {
        store::ShardWrite w = store::shard_for(s, d, key.view()).write();
        if (value.is_string())
          old = w.map().insert_str_expiring(key.view(), value.string_view(), deadline);
        else
          old = w.map().insert_expiring(key.view(), std::move(value), deadline);
      }
      ++out.keys;
      if (deadline) ++out.with_deadline;
    }
    KeyMap().swap(db);
  }
  return out;
}

// The first reading feeds the installer, so keys reach the store before the image is known to be
// whole. If it fails, everything in `s` is cleared and search_readings goes on from the first
// error and the places noted; its result is held in memory and installed by restore_into_store.
// When the source cannot be opened, the store is not touched.
ImageResult load_image_into_store(const Opener& open, bool fields_held, const store::Store& s, Installed& n) {
  n = Installed{};
  std::vector<uint64_t> places;
  ImageResult first;
  {
    Error err;
    std::unique_ptr<Source> src = open(err);
    if (!src) return ImageResult{std::nullopt, std::move(err)};
    BulkInstaller install(s);
    const ReadOptions o{true, {}, fields_held, SNAPSHOT_DATABASES.load(std::memory_order_relaxed), &install};
    first = read_image(*src, o, &places);
    n = install.finish();
  }
  if (first.snapshot) return first;
  store::clear_store(s);
  n = Installed{};
  ImageResult r = search_readings(open, fields_held, std::move(*first.error), places);
  if (r.snapshot) n = restore_into_store(*r.snapshot, s);
  return r;
}

namespace {
base::Mutex LOADED_DUMP_MU;
std::optional<Fingerprint> LOADED_DUMP VELMOR_GUARDED_BY(LOADED_DUMP_MU);
}  // namespace

void warn_unchecked(std::string_view file) {
  log_at(base::loglevel::WARN, std::string(file) +
                                   " carries no checksum (written by an earlier release): it is loaded without a check "
                                   "for damage");
}

// Never returns, which lets recover_from_dump use r.snapshot without a second test.
void fatal_persistence(const std::string& message) {
  base::loglevel::write(base::loglevel::FATAL, message);
  base::loglevel::write(base::loglevel::FATAL,
                        "Refusing to start with an empty dataset in place of one that could not be loaded. Fix the "
                        "file (or its permissions), or move it out of the working directory to start empty on "
                        "purpose.");
  base::exit_now(1);
}

bool recover_from_dump(const store::Store& s, store::TsLabelIndex* labels, uint64_t databases) {
  SNAPSHOT_DATABASES.store(databases, std::memory_order_relaxed);
  struct stat st;
  if (::stat(std::string(DUMP_FILE).c_str(), &st) != 0) return false;
  log_at(base::loglevel::INFO, "Found dump.vmr \xE2\x80\x94 loading native snapshot");
  // Paired with the decrement after the load, which runs before any branch on the result.
  ++store::lazy_expiry::HELD;
  const std::string path(DUMP_FILE);
  // The reader of the last opening: the pass that loads the file also
  // fingerprints it.
  std::shared_ptr<const FingerprintReader> reader;
  Installed n;
  ImageResult r = load_image_into_store(
      [&path, &reader](Error& err) -> std::unique_ptr<Source> {
        std::string why;
        std::unique_ptr<FileSource> f = FileSource::open(path, why);
        if (!f) err = Error{ErrorKind::Io, why, ErrorPayload::None};
        else reader = f->fingerprint_reader();
        return f;
      },
      true, s, n);
  --store::lazy_expiry::HELD;
  if (!r.snapshot) fatal_persistence("dump.vmr cannot be loaded: " + refusal_of_file(std::move(*r.error), "dump.vmr").message);
  if (!r.snapshot->checked) warn_unchecked(path);
  if (r.snapshot->functions)
    log_at(base::loglevel::WARN,
           "the snapshot's function libraries are not loaded: this build was made without Lua, and they are not in "
           "its next snapshot");
  install_search(s, r.snapshot->search);
  if (!r.snapshot->databases.empty()) {
    // The counts come from `n`, because a direct load leaves the maps of r.snapshot empty.
    log_at(base::loglevel::INFO, "Loaded " + std::to_string(n.keys) + " keys from snapshot (" +
                                     std::to_string(n.with_deadline) + " with a TTL)");
  }
  // Built from the series in the store, so it has to follow the load; a null `labels` skips it.
  if (labels) store::rebuild_ts_label_index(s, *labels);
  // A pass that stopped short of the end (the image reads its own length)
  // leaves the fingerprint to a read of its own.
  std::optional<Fingerprint> fp;
  // Equal totals mean that the pass read as many bytes as the file had before the load, so its
  // head and ring describe the whole file.
  if (reader && reader->total() == static_cast<uint64_t>(st.st_size)) {
    fp = reader->fingerprint();
  } else {
    std::string why;
    // A failure here leaves `fp` empty: the load still counts, and loaded_dump_fingerprint returns
    // none.
    fp = file_fingerprint(path, why);
  }
  {
    const base::MutexLock g(LOADED_DUMP_MU);
    LOADED_DUMP = fp;
  }
  return true;
}

std::optional<Fingerprint> loaded_dump_fingerprint() {
  const base::MutexLock g(LOADED_DUMP_MU);
  return LOADED_DUMP;
}

}  // namespace velmor::persistence::snapshot
