/*
 * Keeps the access stamps that tell how recently or how often a key was used. An AccessScope sets
 * the thread's STAMP for one command and, for frequency stamps, clears the memo of counted keys
 * and notes keys named more than once. counted() then uses that memo to limit how often one
 * command raises a key's counter, and after_use() computes the new stamp. idle_seconds() and
 * frequency() read stamps back.
 */
#include "store/access.h"

#include "command_table/table.h"

#include <algorithm>
#include <random>

namespace velmor::store::access {

// Selects what stamp() builds: 1 a clock in seconds, 3 a clock in minutes with room for a counter,
// anything else 0.
std::atomic<uint8_t> TRACK{0};
std::atomic<uint32_t> LFU_LOG_FACTOR{10};
std::atomic<uint32_t> LFU_DECAY_MINUTES{1};

namespace {

constexpr auto R = std::memory_order_relaxed;

double draw() noexcept {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The top 53 bits scaled by 2^-53 give a value from 0 up to but excluding 1, so a probability of
  // 1 always wins.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

uint32_t decayed(uint32_t stamp, uint32_t minutes) noexcept {
  uint32_t c = stamp & 0xFF;
  uint32_t last = (stamp >> 8) & 0xFFFF;
  uint32_t elapsed = minutes >= last ? minutes - last : 65535 - last + minutes;
  uint32_t per = LFU_DECAY_MINUTES.load(R);
  // Zero turns decay off, and returning here also avoids dividing by it.
  if (per == 0) return c;
  // A counter of 10 stamped at minute 100 and read at minute 103, with one minute per period,
  // gives 7. The cap of 255 is enough to empty the 8-bit counter.
  uint32_t periods = std::min<uint32_t>(elapsed / per, 255);
  return periods > c ? 0 : c - periods;
}

std::chrono::steady_clock::time_point start() {
  static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  return origin;
}

uint32_t access_clock(std::chrono::steady_clock::time_point now) noexcept {
  auto origin = start();
  if (now < origin) return CLOCK_BASE;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - origin).count();
  return static_cast<uint32_t>(secs) + CLOCK_BASE;
}

int32_t stamp(std::chrono::steady_clock::time_point now) noexcept {
  // A time taken before the first call of start() lies before the origin, so fixed stamps are used
  // for it.
  bool early = now < start();
  uint32_t clock = access_clock(now);
  switch (TRACK.load(R)) {
    case 1:
      return static_cast<int32_t>(early ? 0x41000000u : LRU_MARK | (clock & 0x3FFFFFFF));
    case 3:
      return static_cast<int32_t>(early ? 0x80444400u : LFU_MARK | (((clock / 60) & 0xFFFF) << 8));
    default:
      return 0;
  }
}

uint32_t Access::after_use(uint32_t old, uint8_t kind, uint32_t clock) noexcept {
  if (kind == 1 || kind == 2) return LRU_MARK | (clock & 0x3FFFFFFF);
  if (kind != 3) return old;
  uint32_t minutes = (clock / 60) & 0xFFFF;
  if (old == 0) return LFU_MARK | (minutes << 8) | LFU_INIT;
  uint32_t c = is_lfu(old) ? decayed(old, minutes) : LFU_INIT;
  if (c < 255) {
    uint32_t base = c > LFU_INIT ? c - LFU_INIT : 0;
    // With the factor at 10, a counter 10 above LFU_INIT rises with probability 1/101; at or below
    // LFU_INIT the probability is 1.
    double p = 1.0 / (static_cast<double>(base) * LFU_LOG_FACTOR.load(R) + 1.0);
    if (p > draw()) ++c;
  }
  return LFU_MARK | (minutes << 8) | c;
}

uint64_t idle_seconds(uint32_t s) noexcept {
  if (!is_lru(s)) return 0;
  uint32_t clock = access_clock(std::chrono::steady_clock::now());
  uint32_t at = s & 0x3FFFFFFF;
  return clock > at ? clock - at : 0;
}

uint32_t frequency(uint32_t s) noexcept {
  if (!is_lfu(s)) return LFU_INIT;
  auto now = std::chrono::steady_clock::now();
  uint32_t minutes = now < start() ? 0x4444 : (access_clock(now) / 60) & 0xFFFF;
  return decayed(s, minutes);
}


constinit thread_local int32_t STAMP = 0;
constinit thread_local CountedKeys COUNTED_KEYS{};
thread_local std::vector<std::pair<types::key_bytes::KeyBytes, uint8_t>> NAMED;

void counted(const entry::Entry* e, int32_t s, uint64_t id) noexcept {
  CountedKeys& memo = COUNTED_KEYS;
  uint8_t n = memo.fill;
  uint8_t i = 0;
  while (i < n && memo.hashes[i] != id) ++i;
  // A key already in the memo may count once per command, or as often as NAMED says. Once six keys
  // are held, further ones are not remembered and each of their uses counts.
  if (i < n) {
    uint8_t limit = 1;
    if (!NAMED.empty()) {
      std::string_view key = e->key();
      for (const auto& [k, times] : NAMED) {
        if (k.view() == key) {
          limit = times;
          break;
        }
      }
    }
    if (memo.counts[i] >= limit) return;
    ++memo.counts[i];
  } else if (n < 6) {
    memo.hashes[n] = id;
    memo.counts[n] = 1;
    memo.fill = n + 1;
  }
  // Turns the stamp's minutes back into seconds, since after_use() divides by 60 again.
  uint32_t clock = ((static_cast<uint32_t>(s) >> 8) & 0xFFFF) * 60;
  uint32_t old = e->stamp();
  uint32_t fresh = Access::after_use(old, 3, clock);
  if (fresh != old) e->set_stamp(fresh);
}

bool looks_only(std::string_view n) noexcept {
  if (const command_table::CommandRow* row = command_table::find_command(n))
    return row->marked(command_table::mark::ASKS_ONLY);
  // Names the table does not know are judged by this prefix, which must be in upper case to match.
  return n.size() >= 3 && n.substr(0, 3) == "FT.";
}

AccessScope::AccessScope(std::string_view upper_name, bool script, std::size_t arg_count,
                         std::span<const std::string_view> keys,
                         std::chrono::steady_clock::time_point now)
    : AccessScope(arg_count, keys, now, !(script || looks_only(upper_name))) {}

AccessScope::AccessScope(std::size_t arg_count, std::span<const std::string_view> keys,
                         std::chrono::steady_clock::time_point now, bool stamps)
    : previous_(STAMP) {
  int32_t s = stamps ? stamp(now) : 0;
  STAMP = s;
  // Frequency stamps have the top bit set and are negative as int32_t; the others need no memo.
  if (s >= 0) return;
  COUNTED_KEYS.fill = 0;
  NAMED.clear();
  if (arg_count < 3) return;
  // Few keys per command: a quadratic count beats building a map.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bool seen_before = false;
    for (std::size_t j = 0; j < i && !seen_before; ++j) seen_before = keys[j] == keys[i];
    if (seen_before) continue;
    std::size_t times = 1;
    for (std::size_t j = i + 1; j < keys.size(); ++j) times += keys[j] == keys[i];
    // Keys a, b, a store (a, 2) and nothing for b; the second a is skipped above as already seen.
    // The cap keeps the count within uint8_t.
    if (times >= 2) NAMED.emplace_back(types::key_bytes::KeyBytes(keys[i]), static_cast<uint8_t>(std::min<std::size_t>(times, 255)));
  }
}

}  // namespace velmor::store::access
