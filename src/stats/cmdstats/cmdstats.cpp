/*
 * Counts command runs in counters owned by the calling thread and merges them on demand. A run
 * tries the small cache first, then the thread's map; when both miss, a registered name gets new
 * counters, which the thread shares with the registry under its mutex. Readers and reset reach the
 * counters through the registry and touch the same atomics that the owners update without a lock.
 */
#include "stats/cmdstats/cmdstats.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "command_table/registry.h"
#include "command_table/table.h"
#include "base/text.h"

namespace velmor::stats::cmdstats {

constinit thread_local uint64_t LAST_US = 0;
constinit thread_local uint64_t RECORDED = 0;

namespace {

constexpr std::string_view REJECTIONS[] = {
    "-ERR wrong number of arguments", "-ERR unknown command", "-ERR unknown subcommand", "-NOPERM", "-NOAUTH",
    "-OOM", "-MOVED", "-ASK", "-CLUSTERDOWN", "-READONLY", "-BUSY", "-LOADING", "-NOREPLICAS"};

struct Registry {
  base::Mutex mu;
  // One entry per thread and name, so a name can repeat. Entries are only ever added.
  std::vector<std::pair<std::string, std::shared_ptr<Counters>>> all VELMOR_GUARDED_BY(mu);

};
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

struct Recent {
  uint64_t key = 0;
  // Null marks an unused slot. The raw pointer stays valid because the registry shares ownership
  // and never drops an entry.
  Counters* counters = nullptr;
};

// The thread's own map and cache. The registry keeps the counters alive past
// the thread.
thread_local std::unordered_map<std::string, std::shared_ptr<Counters>> MINE;
constinit thread_local std::array<Recent, 16> RECENT{};

void bump(std::atomic<uint64_t>& a, uint64_t n) noexcept {
  // Avoids an atomic read-modify-write, which is enough while one thread adds to a counter; two
  // adding threads could overwrite each other's increments.
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void update(Counters& c, uint64_t d, bool rejected, bool failed) noexcept {
  bump(c.calls, 1);
  bump(c.usec, d);
  bump(c.histogram[bucket_of(d)], 1);
  if (rejected) {
    c.rejected_calls.fetch_add(1, std::memory_order_relaxed);
  } else if (failed) {
    c.failed_calls.fetch_add(1, std::memory_order_relaxed);
  }
}

// Counted per subcommand ("CONFIG|GET"), like the access rules name it.
bool is_container(const command_table::CommandRow* row) noexcept {
  return command_table::marked(row, command_table::mark::BY_SUBCOMMAND);
}

}  // namespace

unsigned bucket_of(uint64_t usec) noexcept {
  // The bit length is 0 for 0 us, 2 for 2 and 3 us, and 10 for 1000 us. The cap keeps the index
  // inside the 32 buckets, so durations from 2^30 us up share the last one.
  const unsigned b = static_cast<unsigned>(std::bit_width(usec));
  return b > 31 ? 31 : b;
}

bool is_rejection(std::string_view reply) noexcept {
  for (std::string_view p : REJECTIONS)
    if (reply.starts_with(p)) return true;
  return false;
}

void record(std::string_view name, std::span<const std::string_view> argv, std::string_view reply,
            std::chrono::nanoseconds elapsed) noexcept {
  // The row only decides whether to split by subcommand, which needs an argument, so a lone name
  // skips the lookup.
  record(name, argv.size() >= 2 ? command_table::find_command(name) : nullptr, argv, reply, elapsed);
}

void record(std::string_view name, const command_table::CommandRow* row, std::span<const std::string_view> argv,
            std::string_view reply, std::chrono::nanoseconds elapsed) noexcept {
  ++RECORDED;
  // A negative duration becomes 0 here; cast to unsigned it would turn into a huge value.
  const int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  const uint64_t d = static_cast<uint64_t>(ns) / 1000;
  const bool is_error = !reply.empty() && reply[0] == '-';
  const bool rejected = is_error && is_rejection(reply);
  const bool failed = is_error && !rejected;

  std::string stat_name;
  bool cached = false;
  uint64_t key = 0;
  std::size_t slot = 0;
  if (argv.size() >= 2 && is_container(row)) {
    stat_name.assign(name);
    stat_name += '|';
    base::utf8::append_lossy(stat_name, argv[1]);
    // Starts just past the '|', as the name is already upper-cased: CONFIG with "get" becomes
    // CONFIG|GET. These names bypass the cache.
    for (std::size_t i = name.size() + 1; i < stat_name.size(); ++i)
      if (stat_name[i] >= 'a' && stat_name[i] <= 'z') stat_name[i] = static_cast<char>(stat_name[i] - 32);
  } else {
    if (!name.empty() && name.size() <= 8) {
      unsigned char bytes[8] = {};
      std::memcpy(bytes, name.data(), name.size());
      // Packs the name with its first byte lowest, so "GET" becomes 0x544547; shorter names are
      // padded with zero bytes.
      for (int i = 7; i >= 0; --i) key = (key << 8) | bytes[i];
      // The multiplication mixes the key into the high bits and the shift keeps the top four,
      // giving a slot from 0 to 15. Different names can share a slot and replace each other, hence
      // the comparison of the full key below.
      slot = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> 60);
      if (RECENT[slot].counters != nullptr && RECENT[slot].key == key) {
        update(*RECENT[slot].counters, d, rejected, failed);
        return;
      }
      cached = true;
    }
    stat_name.assign(name);
  }

  if (auto it = MINE.find(stat_name); it != MINE.end()) {
    update(*it->second, d, rejected, failed);
    if (cached) RECENT[slot] = Recent{key, it->second.get()};
    return;
  }
  // Reached only when this thread has no counters for the name yet, so known names skip the check.
  if (!command_table::registry::is_registered(name)) return;
  auto counters = std::make_shared<Counters>();
  // Counted before the counters are published, so a reader that finds them in the registry can
  // already see this run.
  update(*counters, d, rejected, failed);
  if (cached) RECENT[slot] = Recent{key, counters.get()};
  {
    Registry& r = registry();
    base::MutexLock lock(r.mu);
    r.all.emplace_back(base::ascii_lower(stat_name), counters);
  }
  MINE.emplace(std::move(stat_name), std::move(counters));
}

std::vector<std::pair<std::string, Totals>> totals() {
  // The ordered map joins the entries of different threads under one name and yields them sorted.
  std::map<std::string, Totals> merged;
  {
    Registry& r = registry();
    base::MutexLock lock(r.mu);
    for (const auto& [name, c] : r.all) {
      Totals& t = merged[name];
      for (std::size_t i = 0; i < BUCKETS; ++i) t.histogram[i] += c->histogram[i].load(std::memory_order_relaxed);
      t.calls += c->calls.load(std::memory_order_relaxed);
      t.usec += c->usec.load(std::memory_order_relaxed);
      t.rejected_calls += c->rejected_calls.load(std::memory_order_relaxed);
      t.failed_calls += c->failed_calls.load(std::memory_order_relaxed);
    }
  }
  std::vector<std::pair<std::string, Totals>> out;
  for (auto& [name, t] : merged)
    if (t.calls != 0) out.emplace_back(name, t);
  return out;
}

void reset() {
  Registry& r = registry();
  base::MutexLock lock(r.mu);
  // Zeroes in place because threads still hold these counters in MINE and RECENT; if the entries
  // were removed, later runs would go to counters that totals no longer sees.
  for (const auto& [name, c] : r.all) {
    for (auto& h : c->histogram) h.store(0, std::memory_order_relaxed);
    c->calls.store(0, std::memory_order_relaxed);
    c->usec.store(0, std::memory_order_relaxed);
    c->rejected_calls.store(0, std::memory_order_relaxed);
    c->failed_calls.store(0, std::memory_order_relaxed);
  }
}

}  // namespace velmor::stats::cmdstats
