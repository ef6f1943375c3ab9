// stats::slowlog: the slow log. Remembers the most recent commands that took at
// least `log_slower_than_us`, with their arguments cut short and secrets
// hidden, and keeps running totals over every recorded command.
//
// One shared instance serves the server (shared()): the connection task records
// into it after a command it timed as slow, SLOWLOG reads and clears it, INFO
// reads its totals and CONFIG SET changes its four limits. Contexts that do not
// serve clients (replica apply, log replay) get a private log with max_len 0,
// so their commands never show.
//
// Concurrency:
//   - the limits and the three totals are single atomic words, read without a
//     lock (relaxed) and stored by CONFIG SET; a change applies to the next
//     recorded command, stored entries are not cut again;
//   - `next_id`, `total_count` and `total_us` are fetch-and-add, `max_us` a CAS
//     loop; ids are unique and rise in the order record() is entered, but two
//     concurrent recorders may push in the other order;
//   - the entries sit behind `entries_mu_`, the per-command totals behind
//     `per_command_mu_`; the two are never held together and no other lock is
//     taken under either.
//
// Hot path: the caller tests the threshold itself (one relaxed load); record()
// runs only for slow commands and copies the arguments once (twice when a
// secret is replaced).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace velmor::stats::slowlog {

struct SlowLogEntry {
  uint64_t id = 0;
  uint64_t time = 0;         // Unix seconds when recorded (0 before the epoch)
  uint64_t duration_us = 0;
  std::vector<std::string> args;  // redacted, then truncated
  std::string client_addr;
  std::string client_name;
  uint64_t arg_count = 0;    // arguments before truncation
};

struct CommandTotals {
  std::string name;
  uint64_t count = 0;
  uint64_t total_us = 0;
  uint64_t max_us = 0;
};

// The settings' defaults: nothing is slow (all ones), 128 entries, 32
// arguments of at most 128 bytes each.
inline constexpr uint64_t OFF = UINT64_MAX;

class SlowLog {
 public:
  SlowLog(uint64_t max_len = 128, uint64_t log_slower_than_us = OFF, uint64_t max_argc = 32,
          uint64_t max_string_len = 128) noexcept
      : max_len(max_len), log_slower_than_us(log_slower_than_us), max_argc(max_argc), max_string_len(max_string_len) {}
  SlowLog(const SlowLog&) = delete;
  SlowLog& operator=(const SlowLog&) = delete;

  // Whether a command of this duration is slow (duration >= threshold).
  bool is_slow(uint64_t duration_us) const noexcept {
    return duration_us >= log_slower_than_us.load(std::memory_order_relaxed);
  }

  // Adds the command to the totals and pushes its entry (see the .cpp).
  void record(std::span<const std::string_view> args, uint64_t duration_us, std::string_view client_addr,
              std::string client_name);
  // Stores the entry at the front, dropping the oldest beyond max_len (all of
  // it when max_len is 0).
  void push(SlowLogEntry entry);
  // Copies of up to `count` entries, newest first (UINT64_MAX: all).
  std::vector<SlowLogEntry> get(uint64_t count) const;
  uint64_t len() const;
  // Removes every entry; ids and totals go on.
  void reset();
  // Stores the new limit, then drops the oldest entries beyond it.
  void set_max_len(uint64_t n);
  // Per-command totals in ascending byte order of name.
  std::vector<CommandTotals> per_command_totals() const;
  // Zeroes the totals and forgets the per-command counters (CONFIG RESETSTAT).
  void reset_totals();

  // Limits (CONFIG SET stores them; set_max_len for max_len).
  std::atomic<uint64_t> max_len;
  std::atomic<uint64_t> log_slower_than_us;
  std::atomic<uint64_t> max_argc;
  std::atomic<uint64_t> max_string_len;

  // Totals since start or the last reset_totals.
  std::atomic<uint64_t> total_count{0};
  std::atomic<uint64_t> total_us{0};
  std::atomic<uint64_t> max_us{0};
  std::atomic<uint64_t> next_id{0};

 private:
  mutable base::Mutex entries_mu_;
  std::deque<SlowLogEntry> entries_ VELMOR_GUARDED_BY(entries_mu_);
  mutable base::Mutex per_command_mu_;
  std::map<std::string, CommandTotals, std::less<>> per_command_ VELMOR_GUARDED_BY(per_command_mu_);

};

// The server's one slow log, created on first use with the defaults.
const std::shared_ptr<SlowLog>& shared();

// The arguments cut to `max_argc` (0 counts as 1) and each to `max_string_len`
// bytes: a longer argument becomes its first bytes and "... (N more bytes)"; a
// longer list keeps max_argc - 1 arguments and "... (N more arguments)".
std::vector<std::string> truncate_command(std::span<const std::string_view> args, uint64_t max_argc,
                                          uint64_t max_string_len);

// Nothing when no argument is a secret; otherwise a full copy with every secret
// argument replaced by "(redacted)": passwords of AUTH, HELLO ... AUTH, ACL
// SETUSER rules, CONFIG SET of the password settings, MIGRATE AUTH/AUTH2, the
// take-over token of CLUSTER SYNCSLOTS START ... TOKEN and TAKEOVER.
// A command carried inside another one has the same arguments hidden, at any
// depth of nesting; the carriers are ACL DRYRUN <user> <command ...>, COMMAND
// GETKEYS <command ...>, COMMAND GETKEYSANDFLAGS <command ...> and CLUSTER
// SYNCSLOTS APPLY <task> <command ...>. A new command that takes a whole
// command line as its arguments is added to the carriers here.
// Used by the slow log and the MONITOR feed, the only places that keep or
// show a command's arguments (CLIENT LIST shows a command's name and, for a
// command with subcommands, the subcommand; the ACL log keeps the names of
// commands, keys, channels and users).
std::optional<std::vector<std::string>> redact(std::span<const std::string_view> args);

}  // namespace velmor::stats::slowlog
