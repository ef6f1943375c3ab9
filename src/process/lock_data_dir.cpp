/*
 * Takes an exclusive flock on a file in the working directory, so that two processes do not use
 * the same data at once, and fits maxclients to the open-file limit. The lock loop retries until
 * it gets the lock, meets an error other than a busy lock, or is told to stop. The limit check
 * comes in two overloads that share one decision function, which either returns an error text or
 * lowers maxclients and lets the start go on.
 */
#include "process/lock_data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "commands/server/config_backend.h"
#include "base/text.h"
#include "base/loglevel.h"

namespace velmor::process::lock_data_dir {

// Descriptor that carries the lock, or -1 while there is none. It has to stay open: closing it
// would give up the flock.
std::atomic<int> HELD{-1};

namespace {

// Used for the warning text alone, so a failed getcwd falls back to "." and stops nothing.
std::string working_directory() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return ".";
  return base::to_utf8_lossy(buf);
}

}  // namespace

// True means "go on starting", not "the lock is held": a file that can't be opened or locked also
// gives true, after a warning. False comes back only when stop_requested says so. The lock is
// tried before the first stop check, so a free directory gives true even with a stop pending.
bool lock_data_dir(Timings timings) {
  const std::string name(LOCK_FILE);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (base::loglevel::enabled(base::loglevel::WARN)) {
      base::loglevel::write(base::loglevel::WARN, "Can't open " + name + " in the data directory (" + std::strerror(errno) +
                                          "): starting without the lock that keeps a second process out of it");
    }
    return true;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  std::optional<Clock::time_point> last_warning;
  bool was_busy = false;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (was_busy && base::loglevel::enabled(base::loglevel::INFO)) {
        double waited = std::chrono::duration<double>(Clock::now() - t0).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", waited);
        base::loglevel::write(base::loglevel::INFO, std::string("The data directory is free after ") + text + "s: starting");
      }
      int none = -1;
      if (!HELD.compare_exchange_strong(none, fd)) ::close(fd);
      return true;
    }
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      if (base::loglevel::enabled(base::loglevel::WARN)) {
        base::loglevel::write(base::loglevel::WARN, "Can't lock " + name + " (" + std::strerror(err) +
                                            "): starting without the lock that keeps a second process out of "
                                            "the data directory");
      }
      ::close(fd);
      return true;
    }
    was_busy = true;
    Clock::time_point now = Clock::now();
    if (!last_warning || now - *last_warning >= timings.warn_every) {
      if (base::loglevel::enabled(base::loglevel::WARN)) {
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - t0).count();
        base::loglevel::write(base::loglevel::WARN, "The data directory " + working_directory() +
                                            " is in use by another process (it holds " + name +
                                            "): waiting for it to be free (" + std::to_string(waited) +
                                            "s so far)");
      }
      // Noted even with WARN lines off, so that the interval holds all the same.
      last_warning = now;
    }
    if (timings.stop_requested != nullptr && timings.stop_requested()) {
      ::close(fd);
      return false;
    }
    // sleep_for resumes after a signal for the rest of the interval.
    std::this_thread::sleep_for(timings.retry);
    // Asked again after the sleep, so a stop that arrived meanwhile wins over another attempt at
    // the lock.
    if (timings.stop_requested != nullptr && timings.stop_requested()) {
      ::close(fd);
      return false;
    }
  }
}

namespace {

// Returns an error text if the start can't go on, nullopt otherwise, including when maxclients had
// to be lowered.
std::optional<std::string> settle(uint64_t max_clients, const clients::ClientsThatFit& fit) {
  if (fit.error) return "Can't read the open-file limit: " + fit.error.message();
  const uint64_t reserved = clients::RESERVED_FDS;
  if (fit.clients == 0) {
    return "The open-file limit (ulimit -n) is too low: Velmor needs at least " + std::to_string(reserved + 1);
  }
  if (fit.clients < max_clients) {
    if (base::loglevel::enabled(base::loglevel::WARN)) {
      // Saturates instead of wrapping for a huge maxclients. With a reserve of 32, say, 10000
      // clients need 10032 files; if 992 fit, the line reports a limit of 1024.
      uint64_t needed = max_clients > UINT64_MAX - reserved ? UINT64_MAX : max_clients + reserved;
      base::loglevel::write(base::loglevel::WARN, "maxclients " + std::to_string(max_clients) + " needs " +
                                          std::to_string(needed) + " open files, but the limit (ulimit -n) allows " +
                                          std::to_string(fit.clients + reserved) + ": maxclients is " +
                                          std::to_string(fit.clients));
    }
    (void)commands::server::config_set_global("maxclients", std::to_string(fit.clients));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> fit_open_file_limit(clients::OpenFileLimits& limits) {
  const uint64_t max_clients = clients::MAX_CLIENTS.load(std::memory_order_relaxed);
  return settle(max_clients, clients::clients_that_fit(max_clients, limits));
}

std::optional<std::string> fit_open_file_limit() {
  const uint64_t max_clients = clients::MAX_CLIENTS.load(std::memory_order_relaxed);
  return settle(max_clients, clients::clients_that_fit(max_clients));
}

}  // namespace velmor::process::lock_data_dir
