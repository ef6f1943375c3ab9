#include "persistence/backup/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>

#include "base/os_files.h"
#include "mem/memory_use.h"
#include "persistence/snapshot/freeze.h"
#include "replication/state.h"
#include "sync/write_gate.h"

namespace velmor::persistence::backup {

namespace {

constexpr std::size_t INCR_BUFFER = 8192;

// Whether the record still belongs to this worker's backup in `state`.
bool still_ours(uint64_t seq, BackupState state) VELMOR_REQUIRES(BACKUP_MU) {
  return BACKUP.seq == seq && BACKUP.state == state;
}

// Writes all of `bytes` to `fd`; none or the error's text.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::os_error_text(n < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The incremental file: every chunk the tap delivers, in order, until the tap
// is detached and the channel drained; then flushed and synced.
std::optional<std::string> collect_incremental(const std::string& path, replication::ChunkReceiver& chunks) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::os_error_text(errno);
  std::string buf;
  buf.reserve(INCR_BUFFER);
  std::optional<std::string> error;
  while (true) {
    std::optional<replication::Chunk> c = chunks.recv_for(std::chrono::milliseconds(1000));
    if (!c) {
      if (chunks.senders_gone() && chunks.size() == 0) break;
      continue;
    }
    if (error || *c == nullptr) continue;  // keep draining so the channel empties
    const std::string& bytes = **c;
    if (buf.size() + bytes.size() > INCR_BUFFER) {
      error = write_all(fd, buf);
      buf.clear();
      if (!error && bytes.size() >= INCR_BUFFER) error = write_all(fd, bytes);
      else buf += bytes;
    } else {
      buf += bytes;
    }
  }
  if (!error) error = write_all(fd, buf);
  if (!error) {
    if (const int e = base::fsync_retrying(fd)) error = base::os_error_text(e);
  }
  if (::close(fd) != 0 && !error) error = base::os_error_text(errno);
  return error;
}

}  // namespace

void close_tap(replication::ReplState& repl, uint64_t tap) {
  sync::write_gate::CutGuard cut = sync::write_gate::cut();
  repl.detach_tap(tap);
}

void run_worker(const std::string& dir, uint64_t seq, uint64_t tap, Handles h) {
  std::promise<Completion> report;
  auto [sender, chunks] = replication::channel::make<replication::Chunk>();

  // One cut covers the tap and the freeze: every write before it is in the
  // base image, every write after it reaches the tap.
  snapshot::Error freeze_error;
  std::optional<snapshot::FrozenDataset> frozen;
  {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    h.repl->attach_tap(tap, std::move(sender));
    // The incremental file begins with the SELECT of its first write.
    h.repl->stream_db.store(-1);
    frozen = snapshot::freeze(h.store, freeze_error, false);
  }

  bool ours = false;
  {
    base::MutexLock g(BACKUP_MU);
    ours = still_ours(seq, BackupState::snapshotting);
    if (ours) {
      BACKUP.tap = tap;
      BACKUP.done = report.get_future();
    }
  }
  if (!ours) {
    close_tap(*h.repl, tap);
    return;
  }

  const std::string base_path = join(dir, base_name(seq));
  std::optional<std::string> error;
  if (!frozen) {
    error = freeze_error.message;
  } else {
    snapshot::Error image_error;
    std::optional<std::pair<std::string, int64_t>> image = std::move(*frozen).into_image(image_error);
    frozen.reset();
    if (!image) {
      error = image_error.message;
    } else {
      error = write_durably(base_path, image->first);
      const int64_t uncounted = image->second;
      image.reset();
      mem::memory_use::NOT_COUNTED.bytes.fetch_sub(uncounted, std::memory_order_relaxed);
    }
  }
  if (error) {
    close_tap(*h.repl, tap);
    fail(seq, "could not write the base snapshot: " + *error);
    return;
  }

  {
    base::MutexLock g(BACKUP_MU);
    ours = still_ours(seq, BackupState::snapshotting);
    if (ours) {
      BACKUP.files.push_back(absolute(base_path));
      BACKUP.state = BackupState::incrementing;
    }
  }
  if (!ours) {
    ::unlink(base_path.c_str());
    close_tap(*h.repl, tap);
    return;
  }

  error = collect_incremental(incr_partial(dir, seq), chunks);
  if (error) {
    close_tap(*h.repl, tap);
    fail(seq, "could not write the incremental file: " + *error);
  }
  // A report nobody waits for any more (ABORT, a SEAL that gave up) is dropped
  // with the promise's shared state.
  report.set_value(error);
}

}  // namespace velmor::persistence::backup
