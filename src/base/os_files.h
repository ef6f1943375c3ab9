#pragma once
// base::os_files: the system-call steps every durable write shares.

#include <string>

namespace velmor::base {

// "<strerror text> (os error <n>)", the form operating-system failures take
// in replies and log lines.
std::string os_error_text(int err);

// fsync(fd), retried while a signal interrupts it: 0, or the errno of the
// failure.
int fsync_retrying(int fd) noexcept;

// Syncs the directory `dir`, so that files created or renamed in it stay
// after a crash: 0, or the errno of the failure.
int sync_directory(const std::string& dir) noexcept;

}  // namespace velmor::base
