/*
 * Finds the keys that cost the most time and network bytes during a tracking session. start
 * installs a session and publishes its generation; charge then adds each command's cost to a shard
 * owned by the calling thread, and get merges the shards and ranks the keys. SESSION_MU guards the
 * session, and where it is held together with a shard's lock it is taken first. RUNNING_GEN tells
 * charges which session is live. No timer ends a session: the next charge, GET, RESET, STOP or
 * START after its end notices it.
 */
#include "commands/hotkeys/hotkeys.h"

#include <sys/resource.h>

#include <algorithm>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

#include "base/clock.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "command_table/keyspec.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "stats/hotkeys.h"

namespace velmor::commands::hotkeys {

namespace {

namespace w = resp::write;

constexpr std::string_view HELP[] = {
    "HOTKEYS <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "START METRICS <count> [CPU] [NET] [COUNT <k>] [DURATION <seconds>]",
    "      [SAMPLE <ratio>] [SLOTS <count> <slot> [<slot> ...]]",
    "    Start tracking the keys that use the most CPU time and/or network bytes.",
    "STOP",
    "    Stop tracking, keeping the results.",
    "GET",
    "    Return the results of the current or most recent session.",
    "RESET",
    "    Discard the results of a stopped session.",
    "HELP",
    "    Print this help.",
};

constexpr uint64_t MAX_COUNT = 1000;
// Counters are unsigned and may saturate above what a signed RESP integer can hold; capped() cuts
// them to this.
constexpr uint64_t CAP = static_cast<uint64_t>(INT64_MAX);

struct Cost {
  uint64_t cpu_us = 0;
  uint64_t net_bytes = 0;
};

// User and system CPU time of the process in ms; (0, 0) when unreadable.
std::pair<uint64_t, uint64_t> cpu_ms() noexcept {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return {0, 0};
  auto ms = [](const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
  };
  return {ms(ru.ru_utime), ms(ru.ru_stime)};
}

// Compares before adding, so a full counter stays at UINT64_MAX and does not wrap to a small
// number.
uint64_t sat_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// One worker thread's share of a session's charges. Its owner takes `mu` once
// per command; readers (GET, STOP) take it to merge or to fence, so it is
// almost never contended.
struct Shard {
  base::Mutex mu;
  // Three nested totals per command: all commands charged, those with a key in a selected slot,
  // and those of the latter with at least one sampled key. The last two move only when the session
  // has a slot list.
  uint64_t all_us VELMOR_GUARDED_BY(mu) = 0, all_bytes VELMOR_GUARDED_BY(mu) = 0;
  uint64_t selected_us VELMOR_GUARDED_BY(mu) = 0, selected_bytes VELMOR_GUARDED_BY(mu) = 0;
  uint64_t sampled_us VELMOR_GUARDED_BY(mu) = 0, sampled_bytes VELMOR_GUARDED_BY(mu) = 0;
  absl::flat_hash_map<std::string, Cost> costs VELMOR_GUARDED_BY(mu);
  uint64_t key_limit = 1024;  // set before the shard joins its session

  // Keeps the key-limit costliest keys (by the larger of their two figures)
  // once the map holds twice as many; among equal costs any may go. Selects
  // the cut-off cost in linear time and erases in place, so that no key is
  // copied: with many distinct keys this runs once per key-limit commands.
  void prune() VELMOR_REQUIRES(mu) {
    // Below here the map holds more than key_limit keys, so index keep - 1 is valid. key_limit
    // must be at least 1; start sets it to 1024 or more.
    if (costs.size() <= key_limit) return;
    auto weight = [](const Cost& c) { return std::max(c.cpu_us, c.net_bytes); };
    std::vector<uint64_t> weights;
    weights.reserve(costs.size());
    for (const auto& [k, c] : costs) weights.push_back(weight(c));
    const std::size_t keep = static_cast<std::size_t>(key_limit);
    std::nth_element(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(keep - 1), weights.end(),
                     std::greater<>());
    // The keep-th largest weight. With a limit of 3 and weights 9,5,5,5,2 the cut is 5, one key
    // lies above it and two of the three fives stay.
    const uint64_t cut = weights[keep - 1];
    // Keys above the cut-off stay; of those at it, as many as still fit.
    std::size_t above = 0;
    for (uint64_t w : weights)
      if (w > cut) ++above;
    // Cannot wrap: at most keep - 1 weights are larger than the keep-th largest.
    std::size_t at_cut_left = keep - above;
    absl::erase_if(costs, [&](const auto& kv) {
      const uint64_t w = weight(kv.second);
      if (w > cut) return false;
      if (w == cut && at_cut_left > 0) {
        --at_cut_left;
        return false;
      }
      return true;
    });
  }
};

struct Session {
  uint64_t generation = 0;
  uint64_t count = 10;
  uint64_t sample_ratio = 1;
  std::optional<std::vector<uint16_t>> slots;
  bool track_cpu = false;
  bool track_net = false;
  int64_t start_us = 0;
  // Empty when the session has no time limit. While start parses, it holds the DURATION in
  // seconds; after that, a time on the monotonic clock.
  std::optional<int64_t> end_us;
  uint64_t start_time_ms = 0;
  std::pair<uint64_t, uint64_t> start_cpu{0, 0};
  // Also the state flag: empty while the session runs and set once by stop_session.
  std::optional<int64_t> duration_us;
  std::pair<uint64_t, uint64_t> stop_cpu{0, 0};
  uint64_t key_limit = 1024;
  // Shared with the threads' MINE, so a shard stays valid for a thread that still holds it after
  // RESET or a new START has dropped the session.
  std::vector<std::shared_ptr<Shard>> shards;

  bool running() const noexcept { return !duration_us.has_value(); }
  bool end_reached(int64_t now) const noexcept { return end_us && now >= *end_us; }
};

// The session lock: START, STOP, GET, RESET and a thread's first charge of a
// session (never once per command).
base::Mutex SESSION_MU;
std::optional<Session> SESSION VELMOR_GUARDED_BY(SESSION_MU);
// The generation of the running session, 0 while none runs. Charges compare
// their shard's generation with it under the shard's lock, so that nothing is
// charged once a stop has fenced every shard.
std::atomic<uint64_t> RUNNING_GEN{0};
// Starts at 1 because 0 means "none running" in RUNNING_GEN and "no session yet" in a thread's
// MINE.
std::atomic<uint64_t> NEXT_GEN{1};

// Ends a running session: no shard takes a charge after this returns.
// REQUIRES: SESSION_MU held; s is running.
void stop_session(Session& s, int64_t now) VELMOR_REQUIRES(SESSION_MU) {
  // The end may be noticed late: a session with DURATION 10 that is stopped after 15 seconds
  // reports 10 seconds.
  const int64_t until = s.end_us ? std::min(now, *s.end_us) : now;
  s.duration_us = std::max<int64_t>(until - s.start_us, 0);
  s.stop_cpu = cpu_ms();
  // Must come before the fence. A charge that passed its check holds the shard's lock and finishes
  // before the loop gets it; one that locks later reads 0 and leaves. In the other order a charge
  // could slip in after its shard was fenced.
  RUNNING_GEN.store(0, std::memory_order_release);
  for (const std::shared_ptr<Shard>& sh : s.shards) base::MutexLock fence(sh->mu);
  stats::hotkeys::ACTIVE.store(false, std::memory_order_relaxed);
}

// Stops a running session whose end has passed.
// REQUIRES: SESSION_MU held.
void stop_if_ended(Session& s, int64_t now) VELMOR_REQUIRES(SESSION_MU) {
  if (s.running() && s.end_reached(now)) stop_session(s, now);
}

// What a thread caches of the session it charges: the shard and the rules.
struct Mine {
  // The rules are copies, so that charging a command needs no SESSION_MU. A generation with a null
  // shard means this thread found the session already over and does not try to join it again.
  uint64_t generation = 0;
  std::shared_ptr<Shard> shard;
  uint64_t sample_ratio = 1;
  std::optional<std::vector<uint16_t>> slots;
  int64_t end_us = INT64_MAX;
};
thread_local Mine MINE;

thread_local uint64_t RANDOM_STATE = 0;

uint64_t next_random() noexcept {
  // An xorshift generator: zero would map to itself for ever, so it marks the unseeded state and a
  // seed of zero is replaced. The address of the thread's own variable gives threads that start in
  // the same millisecond different sequences.
  uint64_t x = RANDOM_STATE;
  if (x == 0) {
    x = base::clock::real_ms() ^ 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&RANDOM_STATE);
    if (x == 0) x = 0x9E3779B97F4A7C15ull;
  }
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  RANDOM_STATE = x;
  return x;
}

std::optional<uint64_t> number(std::string_view word) {
  if (!base::is_valid_utf8(word)) return std::nullopt;
  return base::read_unsigned(word, UINT64_MAX);
}

std::string err(std::string_view text) { return w::resp_error(text); }

std::string upper(std::string_view bytes) {
  // Invalid UTF-8 is replaced first, because handle puts the word into an error reply. Letters
  // outside a-z stay as they are.
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Parses everything into a local Session without the lock and installs it at the end, so a bad
// argument leaves the current session and its results untouched.
std::string start(const CommandContext& ctx) {
  const Argv argv = ctx.argv;
  Session s;
  bool metrics = false;
  std::size_t i = 2;
  while (i < argv.size()) {
    const std::string_view word = argv[i];
    // The option words are 5 (COUNT, SLOTS) to 8 (DURATION) characters long, so other lengths
    // cannot match.
    if (word.size() < 5 || word.size() > 8) return err(resp::errors::SYNTAX);
    if (base::ascii_iequal(word, "METRICS")) {
      const std::optional<uint64_t> n = i + 1 < argv.size() ? number(argv[i + 1]) : std::nullopt;
      if (!n || (*n != 1 && *n != 2)) return err("ERR METRICS count must be 1 or 2");
      // argv[i + 1] exists here, so the subtraction cannot wrap. Testing what is left, and not i +
      // 2 + n, keeps a huge count from overflowing; SLOTS does the same.
      if (argv.size() - (i + 2) < *n) return err(resp::errors::SYNTAX);
      for (uint64_t k = 0; k < *n; ++k) {
        const std::string_view m = argv[i + 2 + k];
        bool* flag = base::ascii_iequal(m, "CPU") ? &s.track_cpu : base::ascii_iequal(m, "NET") ? &s.track_net : nullptr;
        // The flags outlive one METRICS clause, so naming CPU again in a second clause is refused
        // too.
        if (flag == nullptr || *flag) return err("ERR METRICS must be CPU and/or NET, each at most once");
        *flag = true;
      }
      metrics = true;
      i += 2 + *n;
    } else if (base::ascii_iequal(word, "COUNT")) {
      const std::optional<uint64_t> k = i + 1 < argv.size() ? number(argv[i + 1]) : std::nullopt;
      if (!k || *k < 1 || *k > MAX_COUNT) return err("ERR COUNT must be between 1 and " + std::to_string(MAX_COUNT));
      s.count = *k;
      i += 2;
    } else if (base::ascii_iequal(word, "DURATION")) {
      const std::optional<uint64_t> d = i + 1 < argv.size() ? number(argv[i + 1]) : std::nullopt;
      if (!d || *d == 0) return err("ERR DURATION must be a positive number of seconds");
      s.end_us = static_cast<int64_t>(*d);  // seconds until the session starts below
      i += 2;
    } else if (base::ascii_iequal(word, "SAMPLE")) {
      const std::optional<uint64_t> r = i + 1 < argv.size() ? number(argv[i + 1]) : std::nullopt;
      if (!r || *r == 0) return err("ERR SAMPLE ratio must be a positive integer");
      s.sample_ratio = *r;
      i += 2;
    } else if (base::ascii_iequal(word, "SLOTS")) {
      if (!ctx.services.cluster->enabled.load(std::memory_order_relaxed))
        return err("ERR SLOTS can only be used in cluster mode");
      const std::optional<uint64_t> n = i + 1 < argv.size() ? number(argv[i + 1]) : std::nullopt;
      if (!n || *n == 0) return err("ERR SLOTS count must be a positive integer");
      if (argv.size() - (i + 2) < *n) return err(resp::errors::SYNTAX);
      std::vector<uint16_t> slots;
      for (uint64_t k = 0; k < *n; ++k) {
        const std::optional<uint64_t> slot = number(argv[i + 2 + k]);
        if (!slot || *slot >= cluster::SLOTS) return err("ERR Invalid or out of range slot");
        slots.push_back(static_cast<uint16_t>(*slot));
      }
      // charge looks slots up with binary_search, which needs them sorted.
      std::sort(slots.begin(), slots.end());
      slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
      s.slots = std::move(slots);
      i += 2 + *n;
    } else {
      return err(resp::errors::SYNTAX);
    }
  }
  if (!metrics) return err("ERR METRICS is required");

  base::MutexLock lock(SESSION_MU);
  const int64_t now = base::clock::mono_us();
  // A session past its end but not yet stopped does not block a new one; it is replaced and its
  // results are lost.
  if (SESSION && SESSION->running() && !SESSION->end_reached(now))
    return err("ERR hotkeys tracking is already in progress");
  s.start_us = now;
  // Casting back restores a DURATION above INT64_MAX that went negative in the signed field;
  // end_of then caps it.
  if (s.end_us) s.end_us = end_of(now, static_cast<uint64_t>(*s.end_us));
  s.start_time_ms = base::clock::real_ms();
  s.start_cpu = cpu_ms();
  // Tracks far more keys than are listed, so that a key that grows costly later is less likely to
  // be pruned early: COUNT 10 keeps 1024, COUNT 100 keeps 3200.
  s.key_limit = std::max<uint64_t>(32 * s.count, 1024);
  s.generation = NEXT_GEN.fetch_add(1, std::memory_order_relaxed);
  const uint64_t generation = s.generation;
  SESSION = std::move(s);
  // A thread that sees the new generation at once waits for SESSION_MU in charge, and finds the
  // session complete when start returns.
  RUNNING_GEN.store(generation, std::memory_order_release);
  stats::hotkeys::CHARGE.store(&charge, std::memory_order_release);
  stats::hotkeys::ACTIVE.store(true, std::memory_order_relaxed);
  return w::resp_simple("OK");
}

std::string stop() {
  base::MutexLock lock(SESSION_MU);
  if (!SESSION || !SESSION->running()) return w::resp_null_bulk();
  const int64_t now = base::clock::mono_us();
  // Read before stopping. When the time had already run out, the session is still closed, but the
  // caller gets the same null as when nothing was running.
  const bool expired = SESSION->end_reached(now);
  stop_session(*SESSION, now);
  return expired ? w::resp_null_bulk() : w::resp_simple("OK");
}

std::string reset() {
  base::MutexLock lock(SESSION_MU);
  if (SESSION) {
    const int64_t now = base::clock::mono_us();
    // Lets a session whose time has run out be reset without a STOP.
    stop_if_ended(*SESSION, now);
    if (SESSION->running()) return err("ERR hotkeys tracking is active; stop it with HOTKEYS STOP before resetting");
  }
  SESSION.reset();
  stats::hotkeys::ACTIVE.store(false, std::memory_order_relaxed);
  return w::resp_simple("OK");
}

std::string capped(uint64_t v) { return w::resp_integer(static_cast<int64_t>(std::min(v, CAP))); }

// The merged charges of every shard.
struct Merged {
  uint64_t all_us = 0, all_bytes = 0, selected_us = 0, selected_bytes = 0, sampled_us = 0, sampled_bytes = 0;
  absl::flat_hash_map<std::string, Cost> costs;
};

Merged merge(const Session& s) {
  Merged m;
  // Locks one shard at a time, so the figures of a running session are not a snapshot of a single
  // moment. Costs of a key charged by several threads are added up; what a shard pruned is missing
  // from the sum.
  for (const std::shared_ptr<Shard>& sh : s.shards) {
    base::MutexLock lock(sh->mu);
    m.all_us = sat_add(m.all_us, sh->all_us);
    m.all_bytes = sat_add(m.all_bytes, sh->all_bytes);
    m.selected_us = sat_add(m.selected_us, sh->selected_us);
    m.selected_bytes = sat_add(m.selected_bytes, sh->selected_bytes);
    m.sampled_us = sat_add(m.sampled_us, sh->sampled_us);
    m.sampled_bytes = sat_add(m.sampled_bytes, sh->sampled_bytes);
    for (const auto& [k, c] : sh->costs) {
      Cost& total = m.costs[k];
      total.cpu_us = sat_add(total.cpu_us, c.cpu_us);
      total.net_bytes = sat_add(total.net_bytes, c.net_bytes);
    }
  }
  return m;
}

std::string top_list(const Merged& m, uint64_t count, bool cpu) {
  std::vector<std::pair<std::string, uint64_t>> costs;
  costs.reserve(m.costs.size());
  // Keys with a zero figure for the chosen metric are dropped by top, so the list may be shorter
  // than count.
  for (const auto& [k, c] : m.costs) costs.emplace_back(k, cpu ? c.cpu_us : c.net_bytes);
  std::vector<std::string> out;
  for (auto& [k, v] : top(std::move(costs), count)) {
    out.push_back(w::resp_bulk(k));
    out.push_back(capped(v));
  }
  return w::resp_array(std::move(out));
}

std::string get(uint8_t protocol) {
  base::MutexLock lock(SESSION_MU);
  if (!SESSION) return w::resp_null_for(protocol);
  const int64_t now = base::clock::mono_us();
  // Ends an overdue session first, so that the reply shows it as inactive with its planned
  // duration.
  stop_if_ended(*SESSION, now);
  const Session& s = *SESSION;
  const Merged m = merge(s);
  std::vector<std::string> f;
  auto add = [&](std::string_view name, std::string value) {
    f.push_back(w::resp_bulk(name));
    f.push_back(std::move(value));
  };
  add("tracking-active", w::resp_integer(s.running() ? 1 : 0));
  add("sample-ratio", capped(s.sample_ratio));
  std::vector<std::string> ranges;
  if (s.slots) {
    for (const auto& [a, b] : slot_ranges(*s.slots)) ranges.push_back(w::resp_array({w::resp_integer(a), w::resp_integer(b)}));
  } else {
    ranges.push_back(w::resp_array({w::resp_integer(0), w::resp_integer(cluster::SLOTS - 1)}));
  }
  add("selected-slots", w::resp_array(std::move(ranges)));
  // Without a slot list charge leaves the sampled totals at 0, so they are left out of the reply.
  const bool sampled = s.slots && s.sample_ratio > 1;
  if (sampled) add("sampled-commands-selected-slots-us", capped(m.sampled_us));
  if (s.slots) add("all-commands-selected-slots-us", capped(m.selected_us));
  add("all-commands-all-slots-us", capped(m.all_us));
  if (sampled) add("net-bytes-sampled-commands-selected-slots", capped(m.sampled_bytes));
  if (s.slots) add("net-bytes-all-commands-selected-slots", capped(m.selected_bytes));
  add("net-bytes-all-commands-all-slots", capped(m.all_bytes));
  add("collection-start-time-unix-ms", capped(s.start_time_ms));
  const int64_t dur = s.duration_us ? *s.duration_us : std::max<int64_t>(now - s.start_us, 0);
  add("collection-duration-ms", capped(static_cast<uint64_t>(dur) / 1000));
  if (s.track_cpu) {
    // A stopped session uses the reading taken at the stop, so later GETs do not count CPU time
    // spent since.
    const std::pair<uint64_t, uint64_t> at = s.running() ? cpu_ms() : s.stop_cpu;
    // cpu_ms gives (0, 0) on failure, so the later reading can be the smaller one; the difference
    // then shows as 0 and does not wrap.
    add("total-cpu-time-user-ms", capped(at.first > s.start_cpu.first ? at.first - s.start_cpu.first : 0));
    add("total-cpu-time-sys-ms", capped(at.second > s.start_cpu.second ? at.second - s.start_cpu.second : 0));
  }
  if (s.track_net) add("total-net-bytes", capped(m.all_bytes));
  if (s.track_cpu) add("by-cpu-time-us", top_list(m, s.count, true));
  if (s.track_net) add("by-net-bytes", top_list(m, s.count, false));
  return w::resp_array({w::resp_map_for(protocol, std::move(f))});
}

}  // namespace

int64_t end_of(int64_t start_us, uint64_t seconds) noexcept {
  // The microseconds left up to INT64_MAX; start_us must not be negative, or the subtraction would
  // overflow. Dividing room by a million tests the product without computing it. A start of
  // 5,000,000 and 10 seconds give 15,000,000.
  const uint64_t room = start_us >= INT64_MAX ? 0 : static_cast<uint64_t>(INT64_MAX - start_us);
  if (seconds > room / 1'000'000) return INT64_MAX;
  return start_us + static_cast<int64_t>(seconds * 1'000'000);
}

std::vector<std::pair<uint16_t, uint16_t>> slot_ranges(std::span<const uint16_t> slots) {
  return ::velmor::cluster::slot_ranges(slots);
}

std::vector<std::pair<std::string, uint64_t>> top(std::vector<std::pair<std::string, uint64_t>> costs,
                                                  uint64_t count) {
  std::erase_if(costs, [](const auto& c) { return c.second == 0; });
  // Equal costs are ordered by key, so the result does not depend on the order of the hash map it
  // came from.
  std::sort(costs.begin(), costs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (costs.size() > count) costs.resize(static_cast<std::size_t>(count));
  return costs;
}

// Adds one finished command to the calling thread's shard. The usual path takes that shard's lock
// alone; SESSION_MU is needed only to join a session or to end an overdue one, and is released
// before the shard is locked.
void charge(const CommandContext& ctx, std::string_view name, std::string_view reply,
            std::chrono::steady_clock::time_point started) noexcept {
  if (name == "HOTKEYS") return;
  // Without a running session a command costs no more than this load.
  const uint64_t generation = RUNNING_GEN.load(std::memory_order_acquire);
  if (generation == 0) return;
  const int64_t now = base::clock::mono_us();
  Mine& mine = MINE;
  if (mine.generation != generation) {
    // This thread's first charge of the session: its shard joins the session.
    base::MutexLock lock(SESSION_MU);
    // Drops the previous session's shard and rules first. The generation is recorded even if the
    // session is already gone, so this branch runs once per session and thread.
    mine = Mine{};
    mine.generation = generation;
    if (SESSION && SESSION->generation == generation && SESSION->running()) {
      mine.shard = std::make_shared<Shard>();
      mine.shard->key_limit = SESSION->key_limit;
      mine.sample_ratio = SESSION->sample_ratio;
      mine.slots = SESSION->slots;
      mine.end_us = SESSION->end_us.value_or(INT64_MAX);
      SESSION->shards.push_back(mine.shard);
    }
  }
  if (mine.shard == nullptr) return;
  // The first command past the end closes the session and is not charged itself. The generation is
  // compared again under the lock because a new session may have started meanwhile.
  if (now >= mine.end_us) {
    base::MutexLock lock(SESSION_MU);
    if (SESSION && SESSION->generation == generation) stop_if_ended(*SESSION, now);
    return;
  }
  // Charges the time elapsed since `started`, which must be on the same clock as mono_us; a start
  // that is not before now counts as 0.
  const int64_t t0 = std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count();
  const uint64_t u = now > t0 ? static_cast<uint64_t>(now - t0) : 0;
  uint64_t b = reply.size();
  // Each argument counts its bytes plus 16. GET foo with a 9-byte reply comes to 9 + 19 + 19 = 47.
  for (std::string_view a : ctx.argv) b = sat_add(b, a.size() + 16);

  Shard& sh = *mine.shard;
  base::MutexLock lock(sh.mu);
  // The counterpart of the fence in stop_session: the session may have ended since the first load,
  // and this check under the shard's lock keeps its results final.
  if (RUNNING_GEN.load(std::memory_order_acquire) != generation) return;
  sh.all_us = sat_add(sh.all_us, u);
  sh.all_bytes = sat_add(sh.all_bytes, b);
  bool in_slots = false;
  bool sampled = false;
  // Each key takes the command's whole cost, not a share of it, so the per-key figures can add up
  // to more than the totals.
  for (std::size_t p : command_table::keyspec::key_positions(name, ctx.argv)) {
    const std::string_view key = ctx.argv[p];
    if (mine.slots) {
      if (!std::binary_search(mine.slots->begin(), mine.slots->end(), cluster::key_hash_slot(key))) continue;
      in_slots = true;
    }
    // Drawn per key and not per command. With a ratio of 10 about one key in ten is charged, and
    // the reported costs are not scaled back up.
    if (mine.sample_ratio > 1 && next_random() % mine.sample_ratio != 0) continue;
    sampled = true;
    // Looks up through a view, so a std::string is built only for a key that is new to the shard.
    auto it = sh.costs.find(absl::string_view(key.data(), key.size()));
    const bool fresh = it == sh.costs.end();
    if (fresh) it = sh.costs.emplace(std::string(key), Cost{}).first;
    it->second.cpu_us = sat_add(it->second.cpu_us, u);
    it->second.net_bytes = sat_add(it->second.net_bytes, b);
    // Must stay the last use of the entry, as prune may erase the one `it` points to. With a limit
    // of 1024 the 2049th key triggers it, and half the map is free again.
    if (fresh && sh.costs.size() > 2 * sh.key_limit) sh.prune();
  }
  // Counted once per command, however many of its keys fell in the selected slots.
  if (mine.slots && in_slots) {
    sh.selected_us = sat_add(sh.selected_us, u);
    sh.selected_bytes = sat_add(sh.selected_bytes, b);
    if (sampled) {
      sh.sampled_us = sat_add(sh.sampled_us, u);
      sh.sampled_bytes = sat_add(sh.sampled_bytes, b);
    }
  }
}

void reset_for_tests() {
  base::MutexLock lock(SESSION_MU);
  // Threads that still hold a shard of the dropped session stop charging it when they read this 0.
  RUNNING_GEN.store(0, std::memory_order_release);
  SESSION.reset();
  stats::hotkeys::ACTIVE.store(false, std::memory_order_relaxed);
}

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  // An empty result means the command is not handled here; the match is exact, so the name must
  // arrive in upper case.
  if (name != "HOTKEYS") return std::nullopt;
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return err(resp::errors::wrong_arity("hotkeys"));
  const std::string sub = upper(argv[1]);
  if (sub == "GET" || sub == "STOP" || sub == "RESET") {
    if (argv.size() != 2)
      return err(resp::errors::wrong_arity("hotkeys|" + base::ascii_lower(sub)));
    if (sub == "GET") return get(ctx.protocol);
    return sub == "STOP" ? stop() : reset();
  }
  // start checks its own argument count, since a bare START fails there for want of METRICS.
  if (sub == "START") return start(ctx);
  if (sub == "HELP") {
    std::vector<std::string> lines;
    for (std::string_view l : HELP) lines.push_back(w::resp_simple(l));
    return w::resp_array(std::move(lines));
  }
  return err("ERR unknown subcommand '" + sub + "'. Try HOTKEYS HELP.");
}

}  // namespace velmor::commands::hotkeys
