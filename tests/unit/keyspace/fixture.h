// Shared by the expiry tests: a small store, string writes with deadlines
// relative to the real clock, and hooks that record every announcement.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keyspace/expiry.h"
#include "replication/state.h"
#include "types/shared_bytes.h"
#include "store/store.h"

using namespace velmor;

namespace expiry_test {

// The hooks here turn each announcement into one text line and append it to REC under its mutex,
// so several threads may announce at once. StoreTest empties REC and installs the hooks before
// each test, then unregisters the store's target and clears the hooks afterwards. Tests read the
// vectors without the lock, so threads that announce must be joined first.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> events;      // "<db>:<event>:<key>"
  std::vector<std::string> removed;     // "<db>:<key>"
  std::vector<std::string> propagated;  // "<db>:WORD key ..."
  void clear() {
    std::lock_guard g(mu);
    events.clear();
    removed.clear();
    propagated.clear();
  }
};
inline Recorded REC;

inline void record_event(uintptr_t, uint32_t db, uint32_t, std::string_view event, std::string_view key) {
  std::lock_guard g(REC.mu);
  REC.events.push_back(std::to_string(db) + ":" + std::string(event) + ":" + std::string(key));
}
inline void record_removed(uintptr_t, uint32_t db, std::string_view key) {
  std::lock_guard g(REC.mu);
  REC.removed.push_back(std::to_string(db) + ":" + std::string(key));
}
// Words are joined by single spaces after the database prefix: database 0 with HDEL, h, a gives
// "0:HDEL h a".
inline void record_propagated(const keyspace::expiry::Target&, uint32_t db, std::span<const std::string_view> words) {
  std::string line = std::to_string(db) + ":";
  for (std::size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + std::string(words[i]);
  std::lock_guard g(REC.mu);
  REC.propagated.push_back(line);
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // REC outlives each test, so lines from the previous one would otherwise show up here.
    REC.clear();
    // The fourth hook is left unset; a test that needs it calls set_hooks again with all four.
    keyspace::expiry::set_hooks({record_event, record_removed, record_propagated});
  }
  void TearDown() override {
    keyspace::expiry::unregister_target(store::identity_of(s));
    keyspace::expiry::set_hooks({});
  }
  // A master with one replica attached: deletions are propagated.
  std::shared_ptr<replication::ReplState> listen() {
    auto st = std::make_shared<replication::ReplState>();
    st->replicas.store(1);
    keyspace::expiry::register_target(store::identity_of(s), {st, nullptr});
    return st;
  }
  void put(std::string_view key, std::optional<uint64_t> deadline, uint64_t db = 0) {
    store::ShardWrite w = store::shard_for(s, db, key).write();
    w.map().insert_str_expiring(key, "v", deadline);
  }
  bool present_raw(std::string_view key, uint64_t db = 0) {
    store::ShardRead r = store::shard_for(s, db, key).read();
    return r.map().entry_of(key) != nullptr;
  }
  // An empty result means either no such key or a key without a deadline; present_raw tells them
  // apart.
  std::optional<uint64_t> deadline_of(std::string_view key, uint64_t db = 0) {
    store::ShardRead r = store::shard_for(s, db, key).read();
    const auto* e = r.map().entry_of(key);
    return e ? e->deadline_opt() : std::nullopt;
  }
  // Each call reads the clock again, so keep the result in a variable when comparing against it
  // later.
  static uint64_t past() { return keyspace::expiry::now_ms() - 10'000; }
  static uint64_t future() { return keyspace::expiry::now_ms() + 600'000; }

  store::Store s = store::new_store(4, 8);
};

}  // namespace expiry_test
