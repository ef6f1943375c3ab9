#include "sync/key_moves.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "base/utf8.h"

namespace velmor::sync::key_moves {

Moving MOVING;
base::CondVar LET_GO;

namespace {

// Batches registered; lets `names_a_moving_key` skip the mutex when there is
// none. A reader that misses a batch being added is harmless: the holder cuts
// the write gate after adding, so a write that started before it saw the batch
// ends before the holder touches the keys.
std::atomic<uint64_t> BATCHES{0};

void set_flag(std::atomic<uint64_t>& word, bool on) {
  uint64_t old = word.load();
  for (;;) {
    const uint64_t flags = on ? (old | MOVING_FLAG) : (old & ~MOVING_FLAG);
    if (word.compare_exchange_weak(old, flags + CHANGE_STEP)) return;
  }
}

bool batch_names(const Batch& b, uint64_t db, std::span<const std::string_view> keys) {
  if (b.db != db) return false;
  for (const std::string& moving : b.keys) {
    for (std::string_view k : keys) {
      if (k == moving) return true;
    }
  }
  return false;
}

bool any_names(uint64_t db, std::span<const std::string_view> keys) VELMOR_REQUIRES(MOVING.mutex) {
  for (const Batch& b : MOVING.batches) {
    if (batch_names(b, db, keys)) return true;
  }
  return false;
}

}  // namespace

uint64_t add_batch(uint64_t db, std::span<const std::string_view> keys,
                   std::atomic<uint64_t>& pause_word) {
  Batch b;
  b.db = db;
  b.keys.assign(keys.begin(), keys.end());
  base::MutexLock lock(MOVING.mutex);
  b.id = MOVING.next_id++;
  const uint64_t id = b.id;
  MOVING.batches.push_back(std::move(b));
  BATCHES.store(MOVING.batches.size());
  set_flag(pause_word, true);
  return id;
}

uint64_t add_batch_when_free(uint64_t db, std::span<const std::string_view> keys,
                             std::atomic<uint64_t>& pause_word) {
  Batch b;
  b.db = db;
  b.keys.assign(keys.begin(), keys.end());
  // One look-up per key of the other batches, not one comparison per pair:
  // writers wait for this mutex while it scans.
  const absl::flat_hash_set<std::string_view> mine(keys.begin(), keys.end());
  auto clashes = [&]() VELMOR_REQUIRES(MOVING.mutex) {
    for (const Batch& other : MOVING.batches) {
      if (other.db != db) continue;
      for (const std::string& k : other.keys)
        if (mine.contains(k)) return true;
    }
    return false;
  };
  base::MutexLock lock(MOVING.mutex);
  while (clashes()) LET_GO.wait_for(MOVING.mutex, WAIT_SLICE);
  b.id = MOVING.next_id++;
  const uint64_t id = b.id;
  MOVING.batches.push_back(std::move(b));
  BATCHES.store(MOVING.batches.size());
  set_flag(pause_word, true);
  return id;
}

void let_go(uint64_t id, std::atomic<uint64_t>& pause_word) {
  {
    base::MutexLock lock(MOVING.mutex);
    auto& v = MOVING.batches;
    v.erase(std::remove_if(v.begin(), v.end(), [id](const Batch& b) { return b.id == id; }),
            v.end());
    BATCHES.store(v.size());
    set_flag(pause_word, !v.empty());
  }
  LET_GO.notify_all();
}

bool names_a_moving_key(uint64_t db, std::span<const std::string_view> keys) {
  if (keys.empty() || BATCHES.load() == 0) return false;
  base::MutexLock lock(MOVING.mutex);
  return any_names(db, keys);
}

void wait_until_moved(uint64_t db, std::span<const std::string_view> keys) {
  if (keys.empty()) return;
  base::MutexLock lock(MOVING.mutex);
  while (any_names(db, keys)) {
    LET_GO.wait_for(MOVING.mutex, WAIT_SLICE);
  }

}

std::string queued_command_name(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const base::utf8::Sequence q = base::utf8::read(in, i);
    if (q.length == 1 && q.valid) {
      const char c = in[i];
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    } else if (q.valid) {
      out.append(in.substr(i, q.length));
    } else {
      // A maximal valid prefix of a broken sequence is replaced once, as one
      // U+FFFD; a byte that cannot start a sequence is replaced on its own.
      out.append("\xEF\xBF\xBD");
    }
    i += q.length;
  }
  return out;
}

}  // namespace velmor::sync::key_moves
