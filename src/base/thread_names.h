// thread_names: the one table of the names of the server's own threads.
//
// Linux keeps at most 15 bytes of a thread name (16 with the NUL), so several
// of our names would be cut by the kernel, and two cut names could become
// equal (or cut in an unreadable place). The table gives each system name the
// exact short form the kernel shows (top, ps, /proc/<pid>/task/*/comm); every
// short form is at most 15 bytes and no two are equal.
//
// Callers: the code that starts a named background thread calls `set_current`
// as the first thing the thread does. Adding a thread means adding a row here.
//
// Concurrency: the table is immutable; everything here may run on any thread.
#pragma once

#include <span>
#include <string_view>

namespace velmor::base::thread_names {

inline constexpr std::size_t LINUX_MAX = 15;

struct Name {
  std::string_view system;  // the name the server uses in logs and docs
  std::string_view linux_form;  // what the kernel keeps, at most 15 bytes
};

// Every named thread of the server.
std::span<const Name> table();

// The Linux form of a system name: the table's entry, or for a name not in the
// table its first 15 bytes.
std::string_view linux_name(std::string_view system_name);

// Names the calling thread with the Linux form of `system_name`. Failure to set
// the name (which only affects diagnostics) is ignored.
void set_current(std::string_view system_name);

}  // namespace velmor::base::thread_names
