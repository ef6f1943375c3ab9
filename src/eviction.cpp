/*
 * Builds and advances the 32-bit access stamps of keys and answers simple questions about the
 * memory policy and limit. The stamp function makes a template from the clock and the TRACK
 * setting, and Access::after_use derives the next stamp from the old one; both rest on the same
 * access clock and bit layout. The settings are relaxed atomics shared by all threads, so a change
 * may reach different threads at different moments.
 */
#include "eviction.h"

#include <algorithm>
#include <array>
#include <random>

#include "memory_use.h"

namespace eviction {

std::atomic<uint8_t> POLICY{0};
std::atomic<uint8_t> TRACK{0};
std::atomic<uint32_t> LFU_LOG_FACTOR{10};
std::atomic<uint32_t> LFU_DECAY_MINUTES{1};
std::atomic<bool> RECORDING{false};

namespace {

constexpr std::array<std::string_view, 10> POLICY_NAMES = {
    "noeviction",  "allkeys-lru",  "allkeys-lfu",  "allkeys-lrm",     "allkeys-random",
    "volatile-lru", "volatile-lfu", "volatile-lrm", "volatile-random", "volatile-ttl",
};

// Sorted, for binary search.
constexpr std::array<std::string_view, 62> ALLOWED_WHEN_OUT = {
    "BLMPOP", "BLPOP", "BRPOP", "BZMPOP", "BZPOPMAX", "BZPOPMIN", "DEL", "DELEX", "DISCARD", "EXEC", "EXPIRE",
    "EXPIREAT", "FLUSHALL", "FLUSHDB", "FT.DROPINDEX", "FUNCTION", "GETDEL", "HDEL", "HEXPIRE", "HEXPIREAT",
    "HGETDEL", "HPERSIST", "HPEXPIRE", "HPEXPIREAT", "JSON.CLEAR", "JSON.DEL", "JSON.FORGET", "LMPOP", "LPOP",
    "LREM", "LTRIM", "MIGRATE", "MOVE", "MULTI", "PERSIST", "PEXPIRE", "PEXPIREAT", "RENAME", "RENAMENX",
    "RESTORE-ASKING", "RPOP", "SCRIPT", "SELECT", "SPOP", "SREM", "SWAPDB", "TS.DEL", "UNLINK", "VREM", "XACK",
    "XACKDEL", "XDEL", "XDELEX", "XGROUP", "XTRIM", "ZMPOP", "ZPOPMAX", "ZPOPMIN", "ZREM", "ZREMRANGEBYLEX",
    "ZREMRANGEBYRANK", "ZREMRANGEBYSCORE",
};

}  // namespace

std::string_view policy_name(uint8_t policy) noexcept {
  // A number past the table yields "noeviction" instead of reading out of bounds.
  return policy < POLICY_NAMES.size() ? POLICY_NAMES[policy] : "noeviction";
}

bool allowed_when_out_of_memory(std::string_view name) noexcept {
  // The search compares bytes, so a lower-case name is not found, and a new entry must go in at
  // its sorted place.
  return std::binary_search(ALLOWED_WHEN_OUT.begin(), ALLOWED_WHEN_OUT.end(), name);
}

bool make_room(commands::CommandContext&, uint64_t maxmemory, bool) { return memory_use::counted() <= maxmemory; }

void stamp_after_command(const commands::CommandContext&, std::string_view, bool) {}

namespace {

constexpr uint32_t CLOCK_BASE = 1u << 24;
constexpr uint32_t LRU_MARK = 0x40000000u;
constexpr uint32_t LFU_MARK = 0x80000000u;
constexpr uint32_t KIND_BITS = 0xC0000000u;
constexpr uint32_t LFU_INIT = 5;

uint32_t decayed(uint32_t stamp, uint32_t minutes) noexcept {
  uint32_t c = stamp & 0xFF;
  uint32_t last = (stamp >> 8) & 0xFFFF;
  uint32_t elapsed = minutes >= last ? minutes - last : 65535 - last + minutes;
  uint32_t per = LFU_DECAY_MINUTES.load(std::memory_order_relaxed);
  // Must come before the division below; zero turns decay off.
  if (per == 0) return c;
  uint32_t periods = std::min<uint32_t>(elapsed / per, 255);
  // Stops at 0 instead of wrapping. Counter 10 stamped at minute 100 and read at minute 103, one
  // minute per period, gives 7.
  return periods > c ? 0 : c - periods;
}

double draw() noexcept {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1). As 1 is
  // never drawn, a probability of 1 always wins.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

std::chrono::steady_clock::time_point start() {
  static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  return origin;
}

uint32_t access_clock(std::chrono::steady_clock::time_point now) noexcept {
  auto origin = start();
  // A time taken before the first call of start can precede the origin; it is clamped so that the
  // subtraction cannot go negative.
  if (now < origin) return CLOCK_BASE;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - origin).count();
  return static_cast<uint32_t>(secs) + CLOCK_BASE;
}

int32_t stamp(std::chrono::steady_clock::time_point now) noexcept {
  bool early = now < start();
  uint32_t clock = access_clock(now);
  switch (TRACK.load(std::memory_order_relaxed)) {
    case 1:
      return static_cast<int32_t>(early ? 0x41000000u : LRU_MARK | (clock & 0x3FFFFFFF));
    case 3:
      // The early constant equals the stamp of the clock's base: 16777216 / 60 is 279620, whose
      // low 16 bits are 0x4444.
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
  // A stamp of another kind restarts at the initial counter after a switch to LFU.
  uint32_t c = (old & KIND_BITS) == LFU_MARK ? decayed(old, minutes) : LFU_INIT;
  // The counter stops at 255, as one more would spill into the minutes above it.
  if (c < 255) {
    uint32_t base = c > LFU_INIT ? c - LFU_INIT : 0;
    // Higher counters grow more rarely: with factor 10, counter 15 rises with probability 1/101,
    // while 5 or less always rises.
    double p = 1.0 / (static_cast<double>(base) * LFU_LOG_FACTOR.load(std::memory_order_relaxed) + 1.0);
    if (p > draw()) ++c;
  }
  return LFU_MARK | (minutes << 8) | c;
}

}  // namespace eviction
