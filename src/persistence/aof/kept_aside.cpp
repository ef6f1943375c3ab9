/*
 * Sets aside a log under a new "superseded." name, so that its records outlive the removal of the
 * log itself. keep_aside first looks through kept_logs for a copy with the same bytes; failing
 * that, it makes a hard link, and failing that, a synced copy. The directory listing is the sole
 * record of what has been kept, so the name format ties keep_aside and kept_logs together.
 * kept_warning touches no file: it turns the reason and the replay flags into the operator's text.
 */
#include "persistence/aof/kept_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/os_files.h"
#include "base/text.h"

namespace velmor::persistence::aof {

namespace {

// Must stay equal to DELTA_MAGIC in log_files.h: delta_head writes that constant, while the test
// here reads this one.
constexpr std::string_view DELTA_MAGIC = "VELMDLT1";
constexpr std::size_t BLOCK = 65536;

// Tells apart copies named within the same millisecond by this process; it starts at 0 again in
// the next one.
std::atomic<uint64_t> SEQ{0};

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice. A negative value is allowed, so the result of open can be
// wrapped first and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills `buf` as far as the file allows; the count read, or -1.
ssize_t read_full(int fd, char* buf, std::size_t n) {
  // A short count from here means end of file, not a partial read. same_content relies on this to
  // compare two files block by block.
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::read(fd, buf + have, n - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(have);
}

// A file shorter than 16 bytes is not a delta log even if it starts with the magic, so keep_aside
// then treats its bytes as content.
bool is_delta_head(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char head[16];
  return read_full(fd.get(), head, sizeof head) == 16 && std::string_view(head, 8) == DELTA_MAGIC;
}

// Any failure to open, stat or read counts as "different", so that keep_aside makes a fresh copy
// instead of relying on one it could not check.
bool same_content(const std::string& a, const std::string& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.get() < 0 || fb.get() < 0) return false;
  struct stat sa, sb;
  if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::string ba(BLOCK, '\0'), bb(BLOCK, '\0');
  while (true) {
    const ssize_t na = read_full(fa.get(), ba.data(), BLOCK);
    const ssize_t nb = read_full(fb.get(), bb.data(), BLOCK);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
    // Reached only after the earlier blocks matched: two files of 70000 bytes compare 65536, then
    // 4464, then 0 bytes.
    if (na == 0) return true;
  }
}

// A read-only descriptor is enough here, because fsync flushes the file's data whichever
// descriptor wrote it.
std::string fsync_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::os_error_text(errno);
  const int e = base::fsync_retrying(fd.get());
  return e == 0 ? std::string() : base::os_error_text(e);
}

// A standard file copy: a regular source, the destination created or
// truncated with the source's permission bits, the whole content.
std::string copy_file(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return base::os_error_text(errno);
  // Tested before the open, since opening a FIFO for reading would block until a writer appears.
  if (!S_ISREG(st.st_mode)) return "the source path is neither a regular file nor a symlink to a regular file";
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::os_error_text(errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return base::os_error_text(errno);
  // The mode given to open is cut by the umask and ignored for an existing file. With umask 022, a
  // 0664 source would yield 0644 without this call.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return base::os_error_text(errno);
  std::string buf(BLOCK, '\0');
  while (true) {
    const ssize_t n = read_full(in.get(), buf.data(), BLOCK);
    if (n < 0) return base::os_error_text(errno);
    if (n == 0) return {};
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n) - done);
      // An interrupted write is repeated from the same offset; a short one advances `done`, and
      // the loop sends the rest.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? base::os_error_text(errno) : std::string("failed to write whole buffer");
      done += static_cast<std::size_t>(w);
    }
  }
}

// Wall-clock time, as it goes into file names; a clock set before 1970 gives 0 instead of wrapping
// to a huge number.
uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// How to send the writes of a kept copy that dump.vmr lacks: the file's RESP
// records (after the 16-byte head of a delta log) over a plain connection.
// nc -N closes its sending side at the end of the file, so that the server
// answers the last request and closes, and nc ends.
std::string apply_sentence(std::string_view kept) {
  // tail counts bytes from 1, so +17 skips exactly the 16-byte head.
  std::string out = "Writes in it that are not in dump.vmr are not in the dataset. To apply those, send them to the server (`tail -c +17 ";
  out += kept;
  out += " | nc -N HOST PORT` for a file that starts with VELMDLT1, `nc -N HOST PORT < ";
  out += kept;
  out += "` for a file that starts with *), leaving out what dump.vmr holds, which would be applied twice; remove the file once it is not needed";
  return out;
}

}  // namespace

// A missing log is neither a copy nor an error: the result is ok() with no name. Callers must test
// ok() first and then whether `kept` is set.
KeptResult keep_aside(const std::string& name) {
  KeptResult r;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) r.error = base::os_error_text(errno);
    return r;
  }
  // The size at or below which there are no records: a delta log of 16 bytes is skipped and one of
  // 17 is kept, while another log is kept from its first byte.
  const uint64_t head = is_delta_head(name) ? 16 : 0;
  if (static_cast<uint64_t>(st.st_size) <= head) return r;

  // An identical copy kept before serves again.
  const std::string tail = "." + name;
  for (const auto& [kept, size] : kept_logs()) {
    // The listed size and the name are cheap filters, so that whole files are read only for likely
    // matches.
    if (size != static_cast<uint64_t>(st.st_size) || !ends_with(kept, tail)) continue;
    if (!same_content(kept, name)) continue;
    // The matching copy may come from an attempt that ended before its sync, so it is synced again
    // before being reported as kept.
    if (std::string e = fsync_file(kept); !e.empty()) {
      r.error = e;
      return r;
    }
    r.kept = kept;
    return r;
  }

  const std::string kept =
      std::string(KEPT_PREFIX) + std::to_string(now_ms()) + "." + std::to_string(SEQ.fetch_add(1)) + "." + name;
  // A link shares the log's data, so a new log must replace the old name rather than write into
  // the file. write_new_log does so by renaming a separate file over it.
  if (::link(name.c_str(), kept.c_str()) != 0) {
    std::string e = copy_file(name, kept);
    if (e.empty()) e = fsync_file(kept);
    // A partial copy is removed, because kept_logs goes by name and would count it as a kept log.
    if (!e.empty()) {
      ::unlink(kept.c_str());
      r.error = e;
      return r;
    }
  }
  r.kept = kept;
  return r;
}

// An unreadable directory gives an empty list, not an error, so keep_aside then simply makes a new
// copy.
std::vector<std::pair<std::string, uint64_t>> kept_logs() {
  std::vector<std::pair<std::string, uint64_t>> out;
  DIR* d = ::opendir(".");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = base::to_utf8_lossy(e->d_name);
    if (!name.starts_with(KEPT_PREFIX) || name.find("appendonly.aof") == std::string::npos) continue;
    struct stat st;
    // Uses the raw directory name, since the lossy UTF-8 form may no longer name the file. An
    // entry that cannot be examined is still listed, with size 0.
    const uint64_t size = ::lstat(e->d_name, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.emplace_back(name, size);
  }
  ::closedir(d);
  // readdir promises no order. Names compare as text, so within one millisecond sequence 10 sorts
  // before 9.
  std::sort(out.begin(), out.end());
  return out;
}

// Hard links count with their full size, even while they share their data with a log still in
// place.
std::pair<uint64_t, uint64_t> kept_logs_size() {
  uint64_t count = 0, bytes = 0;
  for (const auto& [name, size] : kept_logs()) {
    ++count;
    bytes += size;
  }
  return {count, bytes};
}

std::string kept_warning(KeptReason reason, bool from_prev, bool all_after_save, std::string_view name,
                         std::string_view kept) {
  const std::string n(name);
  const std::string k = "It is kept as " + std::string(kept) + ", which the server never removes.";
  // Shared by OlderThanDump and by the Replayed case in which appendonly.aof.prev took no part in
  // the replay.
  const auto older = [&] {
    return "AOF: " + n + " is older than dump.vmr and is not replayed. " + k + " " + apply_sentence(kept);
  };
  switch (reason) {
    case KeptReason::NoLongerGoesOn:
      return "AOF: " + n +
             " no longer goes on from dump.vmr (a save with the AOF off, or a full sync, came since), and the AOF "
             "turned on starts a new log. " +
             k +
             " Its writes are already in the dataset: this server made them or replayed them (or a full sync "
             "replaced them with its master's dataset). Do not send them to the server, which would apply them "
             "twice; remove the file once it is not needed";
    case KeptReason::LeftByEarlierRun:
      return "AOF: " + n +
             " was left by an earlier run and is not part of this dataset, and the AOF turned on starts a new log. " +
             k + " " + apply_sentence(kept);
    case KeptReason::OlderThanDump:
      return older();
    case KeptReason::LeftByCheckpoint:
      return "AOF: " + n +
             " was left by a checkpoint, beside a log that goes on from dump.vmr, and dump.vmr.gen is that of a save "
             "with the AOF off. " +
             k +
             " Its records may be in dump.vmr or in the log already, or in neither: do not send the whole file to the "
             "server, which could apply writes twice. If writes from it are missing, read it (RESP, after a 16-byte "
             "header if it starts with VELMDLT1) and send only those; remove the file once it is not needed";
    case KeptReason::Replayed:
      // Replayed alone goes on below, where the file's name and the two flags choose among three
      // texts.
      break;
  }
  if (name == "appendonly.aof" && all_after_save)
    return "AOF: " + n +
           " was written to after dump.vmr was saved with the AOF off, and the log starts again on dump.vmr with its "
           "records. " +
           k +
           " All of its records have been replayed, and are in the dataset: do not send the file to the server, "
           "which would apply them twice. Remove the file once it is not needed";
  // With from_prev false, a kept appendonly.aof.prev gets the "older" text even when
  // all_after_save is true, because the test above matches appendonly.aof only.
  if (name == "appendonly.aof.prev" && !from_prev) return older();
  return "AOF: " + n +
         " was added to after dump.vmr was saved with the AOF off, and the log starts again on dump.vmr with what was "
         "added. " +
         k +
         " What was added to it since that save has been replayed, and is in the dataset: do not send the file to "
         "the server, which would apply those writes twice. What it held before that save is older than dump.vmr "
         "and was not replayed: if writes from then are missing, read the file (RESP, after a 16-byte header if it "
         "starts with VELMDLT1) and send only those. Remove the file once it is not needed";
}

}  // namespace velmor::persistence::aof
