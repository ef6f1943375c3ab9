// A store with services and clients that run hash commands through the whole
// pipeline (so the records handed to the append-only log can be read back),
// in either protocol.
#pragma once

#include <gtest/gtest.h>

#include "replication/state.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "keyspace/expiry.h"
#include "keyspace/field_expiry.h"
#include "persistence/aof/sink.h"
#include "pipeline/handler.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/value.h"
#include "process/services.h"

using namespace velmor;

namespace hash_test {

// Keeps every record the pipeline logs, as the words of each command.
class RecordingSink final : public persistence::aof::AofSender {
 public:
  bool send_aof(std::string record) override {
    std::lock_guard g(mu_);
    records_.push_back(std::move(record));
    return true;
  }
  // Each record as its words joined by blanks; the list is emptied.
  std::vector<std::string> take();

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

class HashTest : public ::testing::Test {
 protected:
  HashTest() : services(process::new_services(store::new_store(4, 8))) {
    // A settled stream in database 0: each write is logged without a SELECT.
    services->repl->stream_db = 0;
  }
  void TearDown() override { keyspace::field_expiry::clear_watch_for_tests(); }

  // The reply of one command (the first word is the name).
  std::string run(const std::vector<std::string>& words, uint64_t client_id = 7);
  // A hash with field deadlines put in place directly (no command).
  void put_expiring(std::string_view key, std::vector<std::pair<std::string, std::optional<uint64_t>>> fields);

  std::shared_ptr<command_context::Services> services;
  uint64_t db = 0;
  uint8_t protocol = 2;
  bool replicated = false;
  RecordingSink log;
};

inline std::string bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
inline std::string integer(long long v) { return ":" + std::to_string(v) + "\r\n"; }
inline std::string err(std::string_view s) { return "-" + std::string(s) + "\r\n"; }
inline std::string ints(std::vector<long long> v) {
  std::string out = "*" + std::to_string(v.size()) + "\r\n";
  for (long long x : v) out += integer(x);
  return out;
}

}  // namespace hash_test
