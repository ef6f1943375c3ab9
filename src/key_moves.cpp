#include "key_moves.h"

#include <algorithm>

namespace key_moves {

Moving MOVING;
std::condition_variable LET_GO;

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

bool any_names(uint64_t db, std::span<const std::string_view> keys) {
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
  std::lock_guard<std::mutex> lock(MOVING.mutex);
  b.id = MOVING.next_id++;
  const uint64_t id = b.id;
  MOVING.batches.push_back(std::move(b));
  BATCHES.store(MOVING.batches.size());
  set_flag(pause_word, true);
  return id;
}

void let_go(uint64_t id, std::atomic<uint64_t>& pause_word) {
  {
    std::lock_guard<std::mutex> lock(MOVING.mutex);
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
  std::lock_guard<std::mutex> lock(MOVING.mutex);
  return any_names(db, keys);
}

void wait_until_moved(uint64_t db, std::span<const std::string_view> keys) {
  if (keys.empty()) return;
  std::unique_lock<std::mutex> lock(MOVING.mutex);
  while (any_names(db, keys)) {
    LET_GO.wait_for(lock, WAIT_SLICE);
  }
}

std::string queued_command_name(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto upper = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(upper(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (excludes overlong
    // forms, surrogates and code points above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A maximal valid prefix of a broken sequence is replaced once, as one
    // U+FFFD; a byte that cannot start a sequence is replaced on its own.
    std::size_t good = 1;
    if (len != 0) {
      while (good < len && i + good < n) {
        const unsigned char d = p[i + good];
        const unsigned char l = good == 1 ? lo : 0x80;
        const unsigned char h = good == 1 ? hi : 0xBF;
        if (d < l || d > h) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(in.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += good;
  }
  return out;
}

}  // namespace key_moves
