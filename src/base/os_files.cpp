/*
 * Wraps fsync so that callers get an errno value as the result, and formats such values as text;
 * sync_directory opens the directory just for the sync.
 */
#include "base/os_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmor::base {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

int fsync_retrying(int fd) noexcept {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int sync_directory(const std::string& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Kept so that close cannot change the reported error.
  const int e = fsync_retrying(fd);
  ::close(fd);
  return e;
}

}  // namespace velmor::base
