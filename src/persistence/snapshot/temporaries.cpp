#include "persistence/snapshot/temporaries.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "base/text.h"

namespace velmor::persistence::snapshot {

namespace {

constexpr std::string_view PREFIX = "dump.vmr.";
constexpr std::string_view SUFFIX = ".tmp";

// A run of decimal digits (no sign, at most 19 of them, so it fits).
std::optional<uint64_t> digits(std::string_view s) noexcept {
  if (s.size() > 19) return std::nullopt;
  return base::read_digits(s);
}

// Whether `pid` names a process that is running now (one of another user's
// included: the system refuses to signal it, but it is there).
bool running(uint64_t pid) noexcept {
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string temporary_dump_name(uint64_t seq) {
  return std::string(PREFIX) + std::to_string(::getpid()) + "." + std::to_string(seq) + std::string(SUFFIX);
}

std::optional<uint64_t> temporary_dump_pid(std::string_view name) noexcept {
  if (name.size() <= PREFIX.size() + SUFFIX.size() || name.substr(0, PREFIX.size()) != PREFIX ||
      name.substr(name.size() - SUFFIX.size()) != SUFFIX)
    return std::nullopt;
  const std::string_view middle = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  const std::size_t dot = middle.find('.');
  if (dot == std::string_view::npos || !digits(middle.substr(dot + 1))) return std::nullopt;
  return digits(middle.substr(0, dot));
}

void remove_stale_temporaries(bool dir_locked) {
  std::vector<std::pair<std::string, uint64_t>> found;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("."), &::closedir);
    if (!dir) return;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name(e->d_name);
      if (const std::optional<uint64_t> pid = temporary_dump_pid(name)) found.emplace_back(std::string(name), *pid);
    }
  }
  const uint64_t self = static_cast<uint64_t>(::getpid());
  for (const auto& [name, pid] : found) {
    // This process has not saved yet, so a file under its own id is an
    // earlier process's that happened to run under the same id.
    if (!dir_locked && pid != self && running(pid)) continue;
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(name.c_str()) != 0) {
      if (errno != ENOENT)
        base::loglevel::log_at(base::loglevel::WARN, name + ", the unfinished snapshot of an earlier process, could "
                                                            "not be removed: " +
                                                         base::os_error_text(errno));
      continue;
    }
    base::loglevel::log_at(base::loglevel::WARN,
                           "Removed " + name + " (" + std::to_string(st.st_size) +
                               " bytes): the unfinished snapshot of an earlier process (pid " + std::to_string(pid) +
                               ") that stopped while it saved");
  }
}

}  // namespace velmor::persistence::snapshot
