#include "stats/slowlog.h"

#include <algorithm>

#include "base/clock.h"
#include "base/secrets.h"
#include "base/text.h"

namespace velmor::stats::slowlog {

namespace {

void raise_max(std::atomic<uint64_t>& max, uint64_t v) noexcept {
  uint64_t cur = max.load(std::memory_order_relaxed);
  while (cur < v && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// ASCII case-insensitive, exact length.
bool word_is(std::string_view arg, std::string_view lower) noexcept { return base::ascii_iequal(arg, lower); }

constexpr std::string_view REDACTED = "(redacted)";

// Where the command carried by `cmd` starts (0: `cmd` carries none). The
// carried command is a full command line of its own, so it may be a carrier
// too.
std::size_t carried_at(std::span<const std::string_view> cmd) noexcept {
  const std::size_t n = cmd.size();
  if (n < 3) return 0;
  if (word_is(cmd[0], "acl")) return n >= 4 && word_is(cmd[1], "dryrun") ? 3 : 0;
  if (word_is(cmd[0], "command"))
    return word_is(cmd[1], "getkeys") || word_is(cmd[1], "getkeysandflags") ? 2 : 0;
  if (word_is(cmd[0], "cluster"))
    return n >= 5 && word_is(cmd[1], "syncslots") && word_is(cmd[2], "apply") ? 4 : 0;
  return 0;
}

// Marks the secret positions of `args`; false when there is none. A carrier
// keeps no secret of its own, so only the innermost carried command is
// marked, by the same rules as if it had been sent alone. A chain of carriers
// is walked in a loop: a client may send one as long as a request can be.
bool mark_secrets(std::span<const std::string_view> args, std::vector<bool>& marked) {
  const std::size_t total = args.size();
  if (total == 0) return false;
  std::size_t at = 0;
  for (std::size_t step; (step = carried_at(args.subspan(at))) != 0;) at += step;
  const std::span<const std::string_view> cmd = args.subspan(at);
  const std::size_t n = cmd.size();
  marked.assign(total, false);
  bool any = false;
  auto mark = [&](std::size_t i) {
    if (i < n) {
      marked[at + i] = true;
      any = true;
    }
  };
  const std::string_view name = cmd[0];
  if (word_is(name, "auth")) {
    if (n >= 2)
      for (std::size_t i = 1; i < n; ++i) mark(i);
  } else if (word_is(name, "acl")) {
    if (n >= 4 && word_is(cmd[1], "setuser"))
      for (std::size_t i = 3; i < n; ++i) mark(i);
  } else if (word_is(name, "hello")) {
    // From argument 1 on, not 2: the version may be missing or bad, and HELLO
    // refuses the line then, but the client has sent its password all the
    // same; where it stands is read from the words there.
    if (n >= 3)
      for (std::size_t i = 1; i < n; ++i)
        if (word_is(cmd[i], "auth")) {
          mark(i + 1);
          mark(i + 2);
        }
  } else if (word_is(name, "config")) {
    if (n >= 4 && word_is(cmd[1], "set"))
      for (std::size_t i = 2; i + 1 < n; i += 2)
        if (base::is_secret_setting(cmd[i])) mark(i + 1);
  } else if (word_is(name, "cluster")) {
    // The token with which a migration's source takes its slots over.
    if (n >= 4 && word_is(cmd[1], "syncslots")) {
      if (word_is(cmd[2], "start") && n >= 9 && word_is(cmd[n - 2], "token")) mark(n - 1);
      if (word_is(cmd[2], "takeover"))
        for (std::size_t i = 4; i < n; ++i) mark(i);
    }
  } else if (word_is(name, "migrate")) {
    if (n >= 7)
      for (std::size_t i = 6; i < n; ++i) {
        if (word_is(cmd[i], "keys")) break;
        if (word_is(cmd[i], "auth")) {
          mark(i + 1);
        } else if (word_is(cmd[i], "auth2")) {
          mark(i + 1);
          mark(i + 2);
        }
      }
  }
  return any;
}

}  // namespace

const std::shared_ptr<SlowLog>& shared() {
  static const std::shared_ptr<SlowLog> log = std::make_shared<SlowLog>();
  return log;
}

std::vector<std::string> truncate_command(std::span<const std::string_view> args, uint64_t max_argc,
                                          uint64_t max_string_len) {
  const uint64_t m = max_argc == 0 ? 1 : max_argc;
  const uint64_t n = args.size();
  const uint64_t kept = n <= m ? n : m - 1;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(std::min(n, m)));
  for (uint64_t i = 0; i < kept; ++i) {
    const std::string_view a = args[i];
    if (a.size() <= max_string_len) {
      out.emplace_back(a);
    } else {
      std::string cut(a.substr(0, static_cast<std::size_t>(max_string_len)));
      cut += "... (" + std::to_string(a.size() - max_string_len) + " more bytes)";
      out.push_back(std::move(cut));
    }
  }
  if (n > m) out.push_back("... (" + std::to_string(n - (m - 1)) + " more arguments)");
  return out;
}

std::optional<std::vector<std::string>> redact(std::span<const std::string_view> args) {
  std::vector<bool> marked;
  if (!mark_secrets(args, marked)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) out.emplace_back(marked[i] ? REDACTED : args[i]);
  return out;
}

void SlowLog::record(std::span<const std::string_view> args, uint64_t duration_us, std::string_view client_addr,
                     std::string client_name) {
  total_count.fetch_add(1, std::memory_order_relaxed);
  total_us.fetch_add(duration_us, std::memory_order_relaxed);
  raise_max(max_us, duration_us);

  if (!args.empty()) {
    std::string name = base::ascii_lower(base::to_utf8_lossy(args[0]));
    base::MutexLock lock(per_command_mu_);
    auto it = per_command_.find(name);
    if (it == per_command_.end()) it = per_command_.emplace(name, CommandTotals{name, 0, 0, 0}).first;
    CommandTotals& t = it->second;
    ++t.count;
    t.total_us += duration_us;
    t.max_us = std::max(t.max_us, duration_us);
  }

  SlowLogEntry e;
  e.id = next_id.fetch_add(1, std::memory_order_relaxed);
  e.time = base::clock::real_ms() / 1000;
  const uint64_t argc = max_argc.load(std::memory_order_relaxed);
  const uint64_t len = max_string_len.load(std::memory_order_relaxed);
  if (std::optional<std::vector<std::string>> hidden = redact(args)) {
    std::vector<std::string_view> views(hidden->begin(), hidden->end());
    e.args = truncate_command(views, argc, len);
  } else {
    e.args = truncate_command(args, argc, len);
  }
  e.duration_us = duration_us;
  e.client_addr = std::string(client_addr);
  e.client_name = std::move(client_name);
  e.arg_count = args.size();
  push(std::move(e));
}

void SlowLog::push(SlowLogEntry entry) {
  const uint64_t limit = max_len.load(std::memory_order_relaxed);
  if (limit == 0) return;
  base::MutexLock lock(entries_mu_);
  while (!entries_.empty() && entries_.size() >= limit) entries_.pop_back();
  entries_.push_front(std::move(entry));
}

std::vector<SlowLogEntry> SlowLog::get(uint64_t count) const {
  base::MutexLock lock(entries_mu_);
  const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(count, entries_.size()));
  return std::vector<SlowLogEntry>(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
}

uint64_t SlowLog::len() const {
  base::MutexLock lock(entries_mu_);
  return entries_.size();
}

void SlowLog::reset() {
  std::deque<SlowLogEntry> gone;
  base::MutexLock lock(entries_mu_);
  gone.swap(entries_);
}

void SlowLog::set_max_len(uint64_t n) {
  max_len.store(n, std::memory_order_relaxed);
  base::MutexLock lock(entries_mu_);
  while (entries_.size() > n) entries_.pop_back();
}

std::vector<CommandTotals> SlowLog::per_command_totals() const {
  base::MutexLock lock(per_command_mu_);
  std::vector<CommandTotals> out;
  out.reserve(per_command_.size());
  for (const auto& [name, t] : per_command_) out.push_back(t);
  return out;
}

void SlowLog::reset_totals() {
  total_count.store(0, std::memory_order_relaxed);
  total_us.store(0, std::memory_order_relaxed);
  max_us.store(0, std::memory_order_relaxed);
  base::MutexLock lock(per_command_mu_);
  per_command_.clear();
}

}  // namespace velmor::stats::slowlog
