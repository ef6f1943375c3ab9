// The log turn-over: the writer splits the log exactly where a checkpoint's
// marker stands in the record queue (see writer.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/cond_var.h"
#include "base/loglevel.h"
#include "base/os_files.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/aof/kept_aside.h"
#include "persistence/aof/log_files.h"
#include "persistence/aof/writer.h"

namespace velmor::persistence::aof {

// The meeting point of one checkpoint and the writer, shared by pointer so that it outlives
// whichever side lets go first. The generation is set before the entry is published and not
// changed here afterwards, so it is matched without taking mu.
struct TurnOverWait {
  uint64_t generation = 0;
  base::Mutex mu;
  base::CondVar cv;
  std::optional<TurnOverReply> reply VELMOR_GUARDED_BY(mu);
  bool abandoned VELMOR_GUARDED_BY(mu) = false;
};

namespace {

constexpr auto R = std::memory_order_relaxed;

// After LOG: the turn-over step hands its reply over under it.
base::Mutex TURN_OVER_WAITERS_MU VELMOR_ACQUIRED_AFTER(LOG);
std::vector<std::shared_ptr<TurnOverWait>> TURN_OVER_WAITERS VELMOR_GUARDED_BY(TURN_OVER_WAITERS_MU);

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file that does not exist reads as empty and is no error; after a read error, out may hold part
// of the file.
std::optional<std::string> read_whole(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::os_error_text(errno);
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return base::os_error_text(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// A file already gone counts as removed, so a step cut short by a crash can be repeated.
std::optional<std::string> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::os_error_text(errno);
  return std::nullopt;
}

}  // namespace

// Has to run before the marker of this generation reaches the writer: turn_over looks the entry up
// once, and without a match finishes the turn-over itself, leaving a later waiter without a reply.
std::shared_ptr<TurnOverWait> expect_turn_over(uint64_t generation) {
  auto w = std::make_shared<TurnOverWait>();
  w->generation = generation;
  base::MutexLock g(TURN_OVER_WAITERS_MU);
  TURN_OVER_WAITERS.push_back(w);
  return w;
}

// Waits without a time limit and moves the reply out, so it is good for one call per entry.
TurnOverReply wait_turn_over(const std::shared_ptr<TurnOverWait>& w) {
  base::MutexLock g(w->mu);
  while (!w->reply.has_value()) w->cv.wait(w->mu);
  return std::move(*w->reply);
}

// Puts the prepared new log in the log's place while keeping the old records reachable. Without an
// older appendonly.aof.prev, two renames do it; with one that is still needed, the log's records
// are appended to it and out.appended tells turn_over that they are synced already.
std::optional<std::string> move_log_aside(MovedAside& out) {
  const std::string log(LOG_FILE), prev(PREV_FILE), tmp(REWRITE_TMP_FILE);
  out.appended = false;
  if (exists(prev)) {
    std::string bytes;
    if (std::optional<std::string> e = read_whole(log, bytes)) return e;
    if (checkpoint_completed(std::string_view(bytes).substr(0, std::min<std::size_t>(bytes.size(), HEAD_BYTES)))) {
      // appendonly.aof.prev is a leftover of a finished checkpoint.
      const bool kept = FINISHED_OLD_LOG_KEPT.exchange(false);
      const std::optional<snapshot::SavedRecord> r = snapshot::read_saved();
      if (!kept && r && r->aof_off)
        return prev + ", left by a checkpoint that finished, was not kept aside";
      if (std::optional<std::string> e = remove_file(prev)) return e;
    } else {
      // appendonly.aof.prev still holds records no snapshot covers: the log's
      // records are appended to it, recording its size first so that a crash
      // in the middle can be cut back.
      std::string_view records = bytes;
      // The log's own head must not land in the middle of the older file; a log without a head is
      // appended whole.
      if (delta_generation(records)) records.remove_prefix(HEAD_BYTES);
      const int fd = ::open(prev.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return base::os_error_text(errno);
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return base::os_error_text(e);
      }
      std::string len;
      // Lowest byte first: a size of 300 is written as 44, 1 and six zeros, and settle_turn_over
      // reads it back from the top byte down as 1 * 256 + 44.
      for (int i = 0; i < 8; ++i) len.push_back(static_cast<char>(static_cast<uint64_t>(st.st_size) >> (8 * i)));
      std::optional<std::string> e = write_file_durably(std::string(PREV_LEN_FILE), len);
      while (!e && !records.empty()) {
        const ssize_t n = ::write(fd, records.data(), records.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) e = base::os_error_text(n < 0 ? errno : ENOSPC);
        else records.remove_prefix(static_cast<std::size_t>(n));
      }
      // After the rename below, these records exist only in appendonly.aof.prev, so they must be
      // on disk first.
      if (!e && ::fdatasync(fd) != 0) e = base::os_error_text(errno);
      if (e) {
        ::close(fd);
        return e;
      }
      failpoints::failpoint("turn-over-appended");
      // This rename decides what a crash means: while the temporary file still exists,
      // settle_turn_over cuts the append back; once it is gone, the append stands.
      if (::rename(tmp.c_str(), log.c_str()) != 0) e = base::os_error_text(errno);
      // The rename must be durable before the recorded size goes. Otherwise a crash could bring
      // the old log back beside an appendonly.aof.prev that holds the same records, with nothing
      // left to cut it back.
      if (!e) e = sync_dir();
      if (!e) e = remove_file(std::string(PREV_LEN_FILE));
      ::close(fd);
      if (e) return e;
      out.appended = true;
      return std::nullopt;
    }
  }
  if (exists(log)) {
    // An open descriptor follows the file, not the name, so the writer's old one now refers to
    // appendonly.aof.prev and can still sync it.
    if (::rename(log.c_str(), prev.c_str()) != 0) return base::os_error_text(errno);
    failpoints::failpoint("turn-over-moved-aside");
  }
  if (::rename(tmp.c_str(), log.c_str()) != 0) return base::os_error_text(errno);
  return std::nullopt;
}

void turn_over(OpenLog& log, uint64_t generation) {
  MovedAside moved;
  std::optional<std::string> aside = move_log_aside(moved);
  TurnOverReply reply;
  // Opened even when the move failed, so that later records go to the file that now bears the
  // log's name.
  const int fd = ::open(std::string(LOG_FILE).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    reply.error = base::os_error_text(errno);
  } else {
    const int old = log.fd;
    log.fd = fd;
    struct stat st;
    log.size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (aside) {
      ::close(old);
      reply.error = aside;
    } else if (moved.appended) {
      ::close(old);
    } else {
      // The number identifies this turn-over to finish_turn_over, which clears the unsynced mark
      // only if it still holds the same number.
      const uint64_t n = TURN_OVERS.fetch_add(1, R) + 1;
      OLD_LOG_UNSYNCED.store(n, R);
      reply.old_fd = old;
      reply.number = n;
    }
  }
  std::shared_ptr<TurnOverWait> w;
  {
    base::MutexLock g(TURN_OVER_WAITERS_MU);
    auto it = std::find_if(TURN_OVER_WAITERS.begin(), TURN_OVER_WAITERS.end(),
                           [&](const auto& e) { return e->generation == generation; });
    if (it != TURN_OVER_WAITERS.end()) {
      // Taken out before the last entry fills the gap; if the match is itself the last, only an
      // empty pointer is moved onto itself. The order of entries does not matter, as they are
      // found by generation.
      w = std::move(*it);
      *it = std::move(TURN_OVER_WAITERS.back());
      TURN_OVER_WAITERS.pop_back();
    }
  }
  if (w) {
    base::MutexLock g(w->mu);
    // Checked under the same lock that hands the reply over, so the old descriptor gets exactly
    // one owner: the waiter, or the writer below.
    if (!w->abandoned) {
      w->reply = std::move(reply);
      w->cv.notify_all();
      return;
    }
  }
  // Nobody takes the reply: the writer finishes the turn-over itself.
  if (reply.old_fd >= 0) (void)finish_turn_over(reply.old_fd, reply.number);
}

void refuse_turn_over(uint64_t generation, std::string why) {
  std::shared_ptr<TurnOverWait> w;
  {
    base::MutexLock g(TURN_OVER_WAITERS_MU);
    auto it = std::find_if(TURN_OVER_WAITERS.begin(), TURN_OVER_WAITERS.end(),
                           [&](const auto& e) { return e->generation == generation; });
    if (it == TURN_OVER_WAITERS.end()) return;
    w = std::move(*it);
    *it = std::move(TURN_OVER_WAITERS.back());
    TURN_OVER_WAITERS.pop_back();
  }
  base::MutexLock g(w->mu);
  TurnOverReply reply;
  reply.error = std::move(why);
  w->reply = std::move(reply);
  w->cv.notify_all();
}

// Takes over old_fd and closes it on success and failure alike. After a failure OLD_LOG_UNSYNCED
// keeps its number, so the old log still counts as unsynced.
std::optional<std::string> finish_turn_over(int old_fd, uint64_t number) {
  if (old_fd < 0) return std::nullopt;
  failpoints::failpoint("turn-over-syncing");
  std::optional<std::string> e;
  if (failpoints::failpoint_named("turn-over-sync-fails")) {
    e = std::string(failpoints::INJECTED_FAILURE);
  } else {
    int rc;
    do {
      rc = ::fdatasync(old_fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) e = base::os_error_text(errno);
    // Makes the two renames of move_log_aside durable, which that path leaves unsynced.
    if (!e) e = sync_dir();
  }
  if (e) {
    if (FSYNC_ALWAYS.load(R)) sync_failed_under_always("the sync of " + std::string(PREV_FILE), *e);
    ::close(old_fd);
    return e;
  }
  uint64_t seen = number;
  // If turn-over 6 has stored its number while 5 was syncing, the exchange for 5 fails and the
  // mark stays at 6.
  OLD_LOG_UNSYNCED.compare_exchange_strong(seen, 0);
  ::close(old_fd);
  return std::nullopt;
}

// Undoes an append to appendonly.aof.prev that a crash or an error cut short. The length file is
// the sign of one: without it there is nothing to do, and it is removed last so that the repair
// can be repeated.
std::optional<std::string> settle_turn_over() {
  std::string len;
  const int lf = ::open(std::string(PREV_LEN_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (lf < 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::os_error_text(errno);
  }
  ::close(lf);
  std::string bytes;
  {
    const int fd = ::open(std::string(PREV_LEN_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  // The temporary file has already become the log, so the append was complete and must not be cut.
  if (!exists(std::string(REWRITE_TMP_FILE))) return remove_file(std::string(PREV_LEN_FILE));
  if (bytes.size() < 8) return std::string(PREV_LEN_FILE) + " is damaged";
  uint64_t l = 0;
  for (int i = 7; i >= 0; --i) l = l << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  const int fd = ::open(std::string(PREV_FILE).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::os_error_text(errno);
  struct stat st;
  std::optional<std::string> e;
  if (::fstat(fd, &st) != 0) e = base::os_error_text(errno);
  else if (static_cast<uint64_t>(st.st_size) > l) {
    // With a recorded size of 300 and 120 bytes appended, the file is cut from 420 back to 300;
    // the log still holds those records. The sync comes before the length file is removed, or a
    // crash could bring the tail back with no record of where to cut.
    if (::ftruncate(fd, static_cast<off_t>(l)) != 0 || ::fsync(fd) != 0) e = base::os_error_text(errno);
  }
  ::close(fd);
  if (e) return e;
  return remove_file(std::string(PREV_LEN_FILE));
}

// Acts only when the saved record says the dump was made with the log off. Finding nothing to keep
// is a success without a warning.
std::optional<std::string> keep_finished_old_log() {
  const std::optional<snapshot::SavedRecord> r = snapshot::read_saved();
  if (!r || !r->aof_off) return std::nullopt;
  const KeptResult kept = keep_aside(std::string(PREV_FILE));
  if (!kept.ok()) return kept.error;
  if (!kept.kept) return std::nullopt;
  // The new name is made durable before the warning tells anyone where the file went.
  if (std::optional<std::string> e = sync_dir()) return e;
  if (base::loglevel::enabled(base::loglevel::WARN))
    base::loglevel::write(base::loglevel::WARN,
                          kept_warning(KeptReason::LeftByCheckpoint, false, false, PREV_FILE, *kept.kept));
  return std::nullopt;
}

}  // namespace velmor::persistence::aof
