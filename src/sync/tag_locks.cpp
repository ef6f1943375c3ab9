/*
 * Turns hash tags into indices of a fixed mutex array and takes those mutexes for three kinds of
 * holder: a script with one tag, a writer with many keys, and active expiry. A key goes through
 * tag_of and stripe_of_tag; tag_stripes gathers the results into a sorted list without duplicates,
 * which the multi-key takes walk from low to high so that they cannot wait for each other in a
 * circle. Move-only guards remember what was taken, and their reset unlocks it.
 */
#include "sync/tag_locks.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace velmor::sync::tag_locks {

TagStripe STRIPE[STRIPES];
std::atomic<bool> ENABLED{false};

thread_local std::optional<std::string> SCRIPT_TAG;
thread_local constinit bool BESIDE_OTHERS = false;
thread_local constinit bool NEXT_SCRIPT_ALLOWED = false;
thread_local constinit std::array<uint8_t, STRIPES> MISSES{};

namespace {

// After this many failures in a row on a stripe, expiry waits for it a little
// instead of skipping its keys again: a busy tag must not keep expired keys
// alive for ever.
constexpr uint8_t MISSES_BEFORE_WAIT = 2;
constexpr std::chrono::milliseconds EXPIRY_WAIT{5};
constexpr std::chrono::microseconds EXPIRY_POLL{100};

bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Keeps `v` ascending and free of duplicates, which the lock order and the binary search in
// TriedKeys::skips rely on. Adding 7, 3, 7 leaves {3, 7}. Two tags that share a stripe also leave
// one entry, so its mutex is locked and unlocked once.
void insert_sorted_unique(absl::InlinedVector<uint16_t, 4>& v, uint16_t s) {
  auto it = std::lower_bound(v.begin(), v.end(), s);
  if (it == v.end() || *it != s) v.insert(it, s);
}

}  // namespace

std::optional<std::string_view> tag_of(std::string_view key) noexcept {
  const std::size_t open = key.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = key.find('}', open + 1);
  // Later braces are not tried: "a{}b{x}" has no tag because its first pair is empty, while
  // "{{a}}" has the tag "{a".
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  return key.substr(open + 1, close - open - 1);
}

uint16_t stripe_of_tag(std::string_view tag) noexcept {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : tag) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // The mask acts as a modulo because STRIPES is a power of two, giving 0 to 1023. Different tags
  // can land on one stripe and then exclude each other.
  return static_cast<uint16_t>((h ^ (h >> 32)) & (STRIPES - 1));
}

bool sees_the_whole_keyspace(std::string_view name) noexcept {
  return name == "KEYS" || name == "SCAN" || name == "DBSIZE" || name == "SWAPDB" ||
         name == "FLUSHDB" || name == "FLUSHALL" || name == "RANDOMKEY";
}

bool is_switch(std::string_view parameter) noexcept {
  return equals_ascii_ci(parameter, "lua-parallel-scripts");
}

bool config_set_names_switch(std::span<const std::string_view> argv) noexcept {
  // Steps over the values: in CONFIG SET x lua-parallel-scripts the switch's name sits at index 3,
  // as a value, and does not count.
  for (std::size_t i = 2; i < argv.size(); i += 2) {
    if (is_switch(argv[i])) return true;
  }
  return false;
}

TagLock lock_tag(std::string_view tag) {
  return TagLock(STRIPE[stripe_of_tag(tag)].mutex);
}

TagLock try_lock_tag(std::string_view tag) {
  return TagLock(STRIPE[stripe_of_tag(tag)].mutex, std::try_to_lock);
}

// ---- ScriptGuard ------------------------------------------------------------

ScriptGuard::ScriptGuard(ScriptGuard&& o) noexcept
    : gate_(std::move(o.gate_)),
      mutex_(std::move(o.mutex_)),
      recorded_(std::exchange(o.recorded_, false)) {
  // A moved-from std::optional still holds a value, so the source is emptied explicitly.
  o.gate_.reset();
}

ScriptGuard& ScriptGuard::operator=(ScriptGuard&& o) noexcept {
  if (this != &o) {
    reset();
    gate_ = std::move(o.gate_);
    o.gate_.reset();
    mutex_ = std::move(o.mutex_);
    recorded_ = std::exchange(o.recorded_, false);
  }
  return *this;
}

void ScriptGuard::reset() noexcept {
  // Must run on the thread that called `hold`, since the record is thread-local. It is cleared
  // while the tag mutex is still held.
  if (recorded_) {
    SCRIPT_TAG.reset();
    BESIDE_OTHERS = false;
    recorded_ = false;
  }
  if (mutex_.owns_lock()) mutex_.unlock();
  mutex_ = TagLock();
  gate_.reset();
}

ScriptGuard hold(std::string_view tag, std::optional<sync::write_gate::WriteGuard> gate, TagLock mutex) {
  ScriptGuard g;
  // A nested script's guard keeps `recorded_` false, so dropping it leaves the outer script's tag
  // in place.
  if (!SCRIPT_TAG) {
    SCRIPT_TAG.emplace(tag);
    BESIDE_OTHERS = mutex.owns_lock();
    g.recorded_ = true;
  }
  g.gate_ = std::move(gate);
  g.mutex_ = std::move(mutex);
  return g;
}

// ---- KeysGuard --------------------------------------------------------------

struct KeysAccess {
  static void set(KeysGuard& g, absl::InlinedVector<uint16_t, 4> stripes) {
    // One stripe goes into `single_`; none or several go into `list_`. A stripe is never in both,
    // so reset unlocks it once.
    if (stripes.size() == 1)
      g.single_ = stripes[0];
    else
      g.list_ = std::move(stripes);
  }
};

KeysGuard::KeysGuard(KeysGuard&& o) noexcept
    : list_(std::move(o.list_)), single_(std::exchange(o.single_, -1)), gate_(std::move(o.gate_)) {
  // A moved-from vector is not guaranteed to be empty; leftover entries would be unlocked a second
  // time by the source's destructor.
  o.list_.clear();
  o.gate_.reset();
}

KeysGuard& KeysGuard::operator=(KeysGuard&& o) noexcept {
  if (this != &o) {
    reset();
    list_ = std::move(o.list_);
    o.list_.clear();
    single_ = std::exchange(o.single_, -1);
    gate_ = std::move(o.gate_);
    o.gate_.reset();
  }
  return *this;
}

void KeysGuard::reset() noexcept {
  if (single_ >= 0) {
    STRIPE[single_].mutex.unlock();
    single_ = -1;
  }
  for (uint16_t s : list_) STRIPE[s].mutex.unlock();
  list_.clear();
  gate_.reset();
}

absl::InlinedVector<uint16_t, 4> KeysGuard::held() const {
  absl::InlinedVector<uint16_t, 4> out = list_;
  if (single_ >= 0) insert_sorted_unique(out, static_cast<uint16_t>(single_));
  return out;
}

absl::InlinedVector<uint16_t, 4> tag_stripes(std::span<const std::string_view> keys) {
  absl::InlinedVector<uint16_t, 4> stripes;
  for (std::string_view k : keys) {
    if (const std::optional<std::string_view> t = tag_of(k)) insert_sorted_unique(stripes, stripe_of_tag(*t));
  }
  return stripes;
}

KeysGuard lock_tags(std::span<const std::string_view> keys) {
  absl::InlinedVector<uint16_t, 4> stripes = tag_stripes(keys);
  for (uint16_t s : stripes) STRIPE[s].mutex.lock();
  KeysGuard g;
  KeysAccess::set(g, std::move(stripes));
  return g;
}

std::optional<KeysGuard> try_lock_tags(std::span<const std::string_view> keys) {
  absl::InlinedVector<uint16_t, 4> stripes = tag_stripes(keys);
  for (std::size_t i = 0; i < stripes.size(); ++i) {
    if (!STRIPE[stripes[i]].mutex.try_lock()) {
      // With stripes 3, 7, 9 and 7 busy, this unlocks 3, and 9 is never tried.
      for (std::size_t j = 0; j < i; ++j) STRIPE[stripes[j]].mutex.unlock();
      // Differs from an empty guard, which means success for keys without tags.
      return std::nullopt;
    }
  }
  KeysGuard g;
  KeysAccess::set(g, std::move(stripes));
  return g;
}

// ---- active expiry ----------------------------------------------------------

bool take_for_expiry(uint16_t stripe) {
  base::Mutex& m = STRIPE[stripe].mutex;
  bool taken = m.try_lock();
  // Three failures in a row return at once and bring the count to 3; the fourth call is the first
  // that may wait.
  if (!taken && MISSES[stripe] > MISSES_BEFORE_WAIT) {
    // A bounded wait by polling: expiry is a background thread, and a plain
    // mutex keeps the tag locks visible to the race detector (its timed lock
    // is not).
    const auto end = std::chrono::steady_clock::now() + EXPIRY_WAIT;
    // The try comes before the clock check, so one more try follows the last sleep.
    while (!(taken = m.try_lock()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(EXPIRY_POLL);
  }
  // Success ends the run of failures. The count stops at 255 because wrapping to 0 would turn
  // waiting off again.
  if (taken)
    MISSES[stripe] = 0;
  else if (MISSES[stripe] < 255)
    ++MISSES[stripe];
  return taken;
}

TriedKeys::TriedKeys(TriedKeys&& o) noexcept
    : taken_(std::move(o.taken_)), missed_(std::move(o.missed_)) {
  o.taken_.clear();
  o.missed_.clear();
}

TriedKeys& TriedKeys::operator=(TriedKeys&& o) noexcept {
  if (this != &o) {
    reset();
    taken_ = std::move(o.taken_);
    missed_ = std::move(o.missed_);
    o.taken_.clear();
    o.missed_.clear();
  }
  return *this;
}

void TriedKeys::reset() noexcept {
  for (uint16_t s : taken_) STRIPE[s].mutex.unlock();
  taken_.clear();
  missed_.clear();
}

bool TriedKeys::skips(std::string_view key) const noexcept {
  const std::optional<std::string_view> t = tag_of(key);
  if (!t) return false;
  // The answer holds for keys of the batch that was tried: a stripe outside that batch is in
  // neither list and reads as not skipped.
  return std::binary_search(missed_.begin(), missed_.end(), stripe_of_tag(*t));
}

TriedKeys try_keys_for_expiry(std::span<const std::string_view> keys) {
  TriedKeys out;
  // A miss does not end the loop or release earlier stripes, unlike try_lock_tags. The waits add
  // up, one for each stripe that has failed often enough.
  for (uint16_t s : tag_stripes(keys)) {
    if (take_for_expiry(s))
      out.taken_.push_back(s);
    else
      out.missed_.push_back(s);
  }
  return out;
}

}  // namespace velmor::sync::tag_locks
