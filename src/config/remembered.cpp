/*
 * Keeps setting values as text in one map that starts as a copy of the constant SEEDS table. The
 * functions reach the map through remembered() and hold its mutex until they return. seeded_value
 * reads SEEDS alone, so it needs no lock and still gives the starting value after an entry was
 * replaced or removed.
 */
#include "config/remembered.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/thread_annotations.h"

namespace velmor::config {

namespace {

// In the order the values were first declared; the map orders them by name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> SEEDS = {{
    {"hash-max-listpack-entries", "512"},
    {"hash-max-listpack-value", "64"},
    {"hash-max-ziplist-entries", "512"},
    {"hash-max-ziplist-value", "64"},
    {"list-max-listpack-size", "-2"},
    {"list-max-ziplist-size", "-2"},
    {"list-compress-depth", "0"},
    {"set-max-intset-entries", "512"},
    {"set-max-listpack-entries", "128"},
    {"set-max-listpack-value", "64"},
    {"zset-max-listpack-entries", "128"},
    {"zset-max-listpack-value", "64"},
    {"zset-max-ziplist-entries", "128"},
    {"zset-max-ziplist-value", "64"},
    {"hll-sparse-max-bytes", "3000"},
    {"proto-max-bulk-len", "536870912"},
    {"client-query-buffer-limit", "1073741824"},
    {"latency-tracking", "yes"},
    {"latency-tracking-info-percentiles", "50 99 99.9"},
    {"maxclients", "10000"},
    {"maxmemory-clients", "0"},
    {"save", ""},
    {"appendfsync", "everysec"},
    {"lazyfree-lazy-user-del", "no"},
    {"lazyfree-lazy-user-flush", "no"},
    {"lazyfree-lazy-expire", "yes"},
    {"lazyfree-lazy-server-del", "yes"},
    {"close-on-replica-write", "yes"},
    {"hz", "10"},
    {"activerehashing", "yes"},
    {"lazyfree-lazy-eviction", "no"},
    {"timeout", "0"},
    {"tcp-keepalive", "300"},
    {"latency-monitor-threshold", "0"},
    {"ts-duplicate-policy", "last"},
    {"aof-ack-after-write", "yes"},
}};

struct Remembered {
  base::Mutex mu;
  // std::less<> lets find take a string_view without building a std::string for each look-up.
  std::map<std::string, std::string, std::less<>> map VELMOR_GUARDED_BY(mu);

  // The clear drops names added since and lets changed seeds return: emplace keeps an existing
  // entry, so an hz set to "50" would otherwise stay "50" instead of going back to "10".
  void seed() VELMOR_REQUIRES(mu) {
    map.clear();
    for (const auto& [name, value] : SEEDS) map.emplace(name, value);
  }
};

Remembered& remembered() {
  static Remembered* r = [] {
    auto* made = new Remembered();  // lives until the process ends
    // No other thread can reach the object yet; the lock meets seed()'s VELMOR_REQUIRES(mu).
    base::MutexLock lock(made->mu);
    made->seed();
    return made;
  }();
  return *r;
}

}  // namespace

void remember_config(std::string_view name, std::string_view value) {
  Remembered& r = remembered();
  base::MutexLock lock(r.mu);
  r.map.insert_or_assign(std::string(name), std::string(value));
}

std::optional<std::string> remembered_config(std::string_view name) {
  Remembered& r = remembered();
  base::MutexLock lock(r.mu);
  auto it = r.map.find(name);
  if (it == r.map.end()) return std::nullopt;
  // The string is copied before the lock is released, so a later replacement or removal cannot
  // touch the caller's result.
  return it->second;
}

bool is_remembered(std::string_view name) {
  Remembered& r = remembered();
  base::MutexLock lock(r.mu);
  return r.map.find(name) != r.map.end();
}

// Removing a seeded name does not bring its seed back: after forget_config("hz"),
// remembered_config("hz") gives nothing. An absent name is left alone.
void forget_config(std::string_view name) {
  Remembered& r = remembered();
  base::MutexLock lock(r.mu);
  auto it = r.map.find(name);
  if (it != r.map.end()) r.map.erase(it);
}

// The view points into a string literal, so it stays valid for the life of the process.
std::optional<std::string_view> seeded_value(std::string_view name) {
  for (const auto& [seeded, value] : SEEDS) {
    if (seeded == name) return value;
  }
  return std::nullopt;
}

std::vector<config::Row> remembered_rows() {
  Remembered& r = remembered();
  base::MutexLock lock(r.mu);
  std::vector<config::Row> rows;
  rows.reserve(r.map.size());
  for (const auto& [name, value] : r.map) rows.push_back({name, value});
  return rows;
}

void reset_remembered_for_tests() {
  Remembered& r = remembered();
  base::MutexLock lock(r.mu);
  r.seed();
}

}  // namespace velmor::config
