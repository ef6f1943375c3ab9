#include "store/access.h"

#include <algorithm>

#include "keyspace/eviction.h"

namespace velmor::store::access {

constinit thread_local int32_t STAMP = 0;
constinit thread_local CountedKeys COUNTED_KEYS{};
thread_local std::vector<std::pair<types::key_bytes::KeyBytes, uint8_t>> NAMED;

void counted(const entry::Entry* e, int32_t s, uint64_t id) noexcept {
  CountedKeys& memo = COUNTED_KEYS;
  uint8_t n = memo.fill;
  uint8_t i = 0;
  while (i < n && memo.hashes[i] != id) ++i;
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
  uint32_t clock = ((static_cast<uint32_t>(s) >> 8) & 0xFFFF) * 60;
  uint32_t old = e->stamp();
  uint32_t fresh = keyspace::eviction::Access::after_use(old, 3, clock);
  if (fresh != old) e->set_stamp(fresh);
}

bool looks_only(std::string_view n) noexcept {
  static constexpr std::string_view LOOKERS[] = {
      "TTL",         "PTTL",       "TYPE",    "DEBUG",     "OBJECT",      "EXISTS",        "RESTORE",
      "EXPIRETIME",  "PEXPIRETIME", "TS.MGET", "TS.MRANGE", "TS.MREVRANGE", "TS.QUERYINDEX",
  };
  if (n.size() >= 3 && n.substr(0, 3) == "FT.") return true;
  return std::find(std::begin(LOOKERS), std::end(LOOKERS), n) != std::end(LOOKERS);
}

AccessScope::AccessScope(std::string_view upper_name, bool script, std::size_t arg_count,
                         std::span<const std::string_view> keys,
                         std::chrono::steady_clock::time_point now)
    : previous_(STAMP) {
  int32_t s = (script || looks_only(upper_name)) ? 0 : keyspace::eviction::stamp(now);
  STAMP = s;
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
    if (times >= 2) NAMED.emplace_back(types::key_bytes::KeyBytes(keys[i]), static_cast<uint8_t>(std::min<std::size_t>(times, 255)));
  }
}

}  // namespace velmor::store::access
