// The backup's files: names, the manifest, durable writes, removal (now or
// after the keep time) and the look at the backup directory at start-up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "base/text.h"
#include "base/thread_names.h"
#include "config/config.h"
#include "persistence/aof/preload.h"
#include "persistence/backup/backup.h"

namespace velmor::persistence::backup {

namespace {

namespace fs = std::filesystem;

// These helpers name, write, recognise and remove a backup's files, and rebuild the backup record
// from what is on disk at start-up. Names are built from a sequence number and parsed back by
// seq_between, so any change to a name form must be made on both sides or removal stops seeing the
// file. Removal and the start-up look both list the directory, pick out numbers with file_seq and
// consult the manifest for the rest. They share the BACKUP record, which is touched under
// BACKUP_MU, while the plain file helpers take no lock.
constexpr std::string_view PREFIX = "appendonly.aof.";
constexpr std::string_view HIDDEN_PREFIX = ".appendonly.aof.";

// The sequence number of a name "<prefix><n><suffix>", n decimal ("+" allowed).
std::optional<uint64_t> seq_between(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The size test demands at least one character between the two parts and also rejects names
  // where they overlap: "appendonly.aof.base.vmr" has 23 characters, starts with the 15-character
  // prefix and ends with the 9-character suffix, yet carries no number. Without it the length
  // passed to substr would wrap around. For "appendonly.aof.7.base.vmr", 25 characters, the middle
  // is the single character "7".
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
    return std::nullopt;
  return base::read_unsigned(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), UINT64_MAX);
}

// `listed` separates a directory that could not be opened from one that is empty, since both
// return no names. Names are raw bytes in the order readdir gives them.
std::vector<std::string> dir_names(const std::string& dir, bool& listed) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  listed = d != nullptr;
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// An empty file gives an empty string; none means the file could not be opened or reading it
// failed.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return s;
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives 0 when the file cannot be examined or its time lies before 1970, so the cast to unsigned
// never wraps.
uint64_t mtime_secs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
  return static_cast<uint64_t>(st.st_mtime);
}

// Whether the manifest (or its temporary file) at `path` belongs to one of
// `seqs`: it names a base file of one of them.
bool manifest_of(const std::string& path, const std::set<uint64_t>& seqs) {
  // An unreadable or unparsable manifest counts as belonging to nobody, so it is left on disk
  // rather than removed on a guess.
  const std::optional<std::string> text = read_text(path);
  if (!text) return false;
  std::string error;
  const std::optional<aof::Manifest> names = aof::parse_manifest(*text, error);
  if (!names) return false;
  const std::optional<uint64_t> n = base_seq(names->base);
  return n && seqs.contains(*n);
}

using base::loglevel::log_at;

}  // namespace

// The sequence number of any file a backup writes under its number.
std::optional<uint64_t> file_seq(std::string_view name) {
  // The four forms a numbered file can take, temporary and partial ones included, so that an
  // unfinished backup is recognised too. The manifest shares the prefix but has no number and
  // gives none here.
  for (auto [pre, post] : {std::pair{PREFIX, std::string_view(".base.vmr")}, std::pair{PREFIX, std::string_view(".base.tmp")},
                           std::pair{PREFIX, std::string_view(".incr.aof")},
                           std::pair{HIDDEN_PREFIX, std::string_view(".incr.aof.partial")}})
    if (auto n = seq_between(name, pre, post)) return n;
  return std::nullopt;
}

std::string base_name(uint64_t seq) { return "appendonly.aof." + std::to_string(seq) + ".base.vmr"; }
std::string incr_name(uint64_t seq) { return "appendonly.aof." + std::to_string(seq) + ".incr.aof"; }
std::string partial_name(uint64_t seq) { return ".appendonly.aof." + std::to_string(seq) + ".incr.aof.partial"; }

std::string join(const std::string& dir, std::string_view name) { return (fs::path(dir) / fs::path(name)).string(); }

std::string incr_partial(const std::string& dir, uint64_t seq) { return join(dir, partial_name(seq)); }

// For 3 the first line is "file appendonly.aof.3.base.vmr seq 3 type b". The names are relative to
// the manifest's directory, and remove_files and the start-up look read them back through
// aof::parse_manifest.
std::string manifest_text(uint64_t seq) {
  const std::string n = std::to_string(seq);
  return "file " + base_name(seq) + " seq " + n + " type b\n" + "file " + incr_name(seq) + " seq " + n + " type i\n";
}

std::optional<uint64_t> base_seq(std::string_view name) { return seq_between(name, PREFIX, ".base.vmr"); }

std::optional<std::string> write_durably(const std::string& path, std::string_view bytes) {
  const fs::path p(path);
  // stem() drops only the last extension: "appendonly.aof.3.base.vmr" becomes
  // "appendonly.aof.3.base.tmp", a form file_seq knows, and "appendonly.aof.manifest" becomes
  // "appendonly.aof.tmp", which remove_files looks for by name.
  const std::string tmp = (p.parent_path() / (p.stem().string() + ".tmp")).string();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::os_error_text(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which may overwrite it. A write that accepts nothing sets no
      // errno, so it is reported as a full disk instead of looping for ever.
      const int e = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return base::os_error_text(e);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is synced before the rename; in the other order a crash could leave the final name on
  // a file whose contents never reached the disk.
  if (const int e = base::fsync_retrying(fd)) {
    ::close(fd);
    return base::os_error_text(e);
  }
  if (::close(fd) != 0) return base::os_error_text(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> sync_directory(const std::string& dir) {
  if (const int e = base::sync_directory(dir)) return base::os_error_text(e);
  return std::nullopt;
}

// Both sides are resolved through links, so a link to the working directory matches. A path that
// does not exist cannot be resolved and gives false, which lets START go on to create it.
bool is_data_dir(const std::string& path) {
  std::error_code e1, e2;
  const fs::path a = fs::canonical(path, e1);
  const fs::path b = fs::canonical(".", e2);
  return !e1 && !e2 && a == b;
}

std::string absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const fs::path a = fs::absolute(path, ec);
  return ec ? path : a.string();
}

uint64_t unix_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// The files are chosen first and the record is reset last, whether or not anything was unlinked.
// Only names seen in the directory listing are unlinked, so a manifest entry with no matching file
// there has no effect. When the directory resolves to the data directory, nothing on disk is
// touched but the record still becomes idle. `dir` and `seq` keep their old values until the next
// START overwrites them.
void remove_files() {
  Backup& b = BACKUP;
  bool listed = false;
  if (!b.dir.empty() && !is_data_dir(b.dir)) {
    const std::vector<std::string> names = dir_names(b.dir, listed);
    // The backup's own numbers: its seq, or the numbers found on disk for a
    // backup a restart interrupted.
    std::set<uint64_t> seqs(b.leftover_seqs.begin(), b.leftover_seqs.end());
    if (b.seq != 0) seqs.insert(b.seq);
    // Names its manifest lists belong to it too.
    std::set<std::string> listed_names;
    // The manifest must be read before the unlink loop, which may remove it. Its temporary file is
    // checked as well, for a backup stopped before the rename.
    for (std::string_view m : {MANIFEST, std::string_view("appendonly.aof.tmp")}) {
      const std::string path = join(b.dir, m);
      if (!manifest_of(path, seqs)) continue;
      listed_names.insert(std::string(m));
      std::string error;
      if (auto text = read_text(path))
        if (auto n = aof::parse_manifest(*text, error)) {
          listed_names.insert(n->base);
          if (n->incremental) listed_names.insert(*n->incremental);
        }
    }
    for (const std::string& name : names) {
      const std::optional<uint64_t> n = file_seq(name);
      const bool ours = (n && seqs.contains(*n)) || listed_names.contains(name);
      if (ours) ::unlink(join(b.dir, name).c_str());
    }
  }
  b.files.clear();
  b.state = BackupState::idle;
  b.error.clear();
  b.start_time = 0;
  b.end_time = 0;
  b.leftover_seqs.clear();
}

void remove_after(uint64_t seq, uint64_t seconds) {
  try {
    std::thread([seq, seconds] {
      base::thread_names::set_current("velmor-backup-ttl");
      // A sleep on the steady clock; a keep time beyond what it holds waits for ever in practice.
      const auto limit = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::duration::max()).count() / 2);
      // sleep_for adds the time to the clock's current value, so the cap at half the clock's range
      // keeps that sum from overflowing.
      std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, limit)));
      base::MutexLock g(BACKUP_MU);
      // The record may have changed during the sleep: after a CLEANUP the state is no longer
      // sealed, and after a newer START the number differs. In both cases the timer does nothing.
      if (BACKUP.seq == seq && BACKUP.state == BackupState::sealed) remove_files();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the backup stays until BACKUP CLEANUP.
  }
}

void report_backup_leftovers(const config::Config& options) {
  const std::string dir = options.backupdirname;
  if (is_data_dir(dir)) return;
  bool listed = false;
  const std::vector<std::string> names = dir_names(dir, listed);
  if (!listed) return;
  bool any = false;
  std::set<uint64_t> seqs;
  for (const std::string& raw : names) {
    const std::string name = base::to_utf8_lossy(raw);
    // The prefix alone is enough to report something found, even a name without a usable number.
    // Removal later goes by the numbers and the manifest, not by this looser test.
    if (name.starts_with(PREFIX) || name.starts_with(HIDDEN_PREFIX)) any = true;
    if (auto n = file_seq(raw)) seqs.insert(*n);
  }
  if (!any) return;

  std::optional<aof::Manifest> m;
  if (std::optional<std::string> text = read_text(join(dir, MANIFEST)); text && base::is_valid_utf8(*text)) {
    std::string error;
    m = aof::parse_manifest(*text, error);
  }
  std::optional<uint64_t> seq;
  // Only a manifest that lists an incremental file can stand for a sealed backup, and `seq` stays
  // empty otherwise. That is what makes the dereferences of `m` and `m->incremental` below valid.
  if (m && m->incremental) seq = base_seq(m->base);
  // A manifest whose files are gone still belongs to the interrupted backup.
  if (m)
    if (auto n = base_seq(m->base)) seqs.insert(*n);
  const bool sealed = seq && is_regular(join(dir, m->base)) && is_regular(join(dir, *m->incremental));

  base::MutexLock g(BACKUP_MU);
  Backup& b = BACKUP;
  if (sealed) {
    uint64_t next = NEXT_SEQ.load();
    // Raises NEXT_SEQ above the number found, so the next START does not reuse it: with 1 in the
    // counter and backup 4 on disk it becomes 5. A failed exchange reloads `next` and the test
    // runs again. The UINT64_MAX check keeps the addition from wrapping to 0.
    while (next <= *seq && *seq != UINT64_MAX && !NEXT_SEQ.compare_exchange_weak(next, *seq + 1)) {
    }
    b.state = BackupState::sealed;
    b.files = {absolute(join(dir, m->base)), absolute(join(dir, *m->incremental)), absolute(join(dir, MANIFEST))};
    b.seq = *seq;
    b.dir = dir;
    b.error.clear();
    // The times are not stored anywhere else, so they are taken from the files: when the base
    // image was last written, and when the manifest was.
    b.start_time = mtime_secs(join(dir, m->base));
    b.end_time = mtime_secs(join(dir, MANIFEST));
    const uint64_t keep = sealed_ttl(options);
    if (keep != 0) {
      const uint64_t now = unix_secs();
      // The time the server was down counts towards the keep time. With a keep of 3600 seconds, a
      // backup sealed 1000 seconds ago gets 2600 more, and one sealed 5000 seconds ago is removed
      // at once. A clock set back behind end_time counts as nothing elapsed.
      const uint64_t elapsed = now > b.end_time ? now - b.end_time : 0;
      // Calling this with BACKUP_MU held works even for a wait of 0, because the removal runs on
      // its own thread and blocks there until this function releases the mutex.
      remove_after(b.seq, elapsed >= keep ? 0 : keep - elapsed);
    }
    log_at(base::loglevel::INFO, "Backup: a sealed backup is in '" + dir + "' (BACKUP LIST, BACKUP CLEANUP)");
    return;
  }
  b.state = BackupState::failed;
  b.error = "interrupted by a restart";
  b.dir = dir;
  // `seq` is left at 0 here, so these numbers are what tells remove_files which files to take.
  b.leftover_seqs.assign(seqs.begin(), seqs.end());
  log_at(base::loglevel::WARN, "Backup: '" + dir +
                                   "' holds a backup that a restart interrupted; BACKUP CLEANUP or the next BACKUP "
                                   "START removes it");
}

}  // namespace velmor::persistence::backup
