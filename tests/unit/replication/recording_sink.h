// A log sink that keeps every record it is handed, for tests of the write
// road, the log switched on for a test, and the encoding of one command to
// compare records with.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/aof/sink.h"
#include "persistence/aof/writer.h"
#include "resp/write.h"

namespace velmor::replication_test {

class RecordingSink final : public persistence::aof::AofSender {
 public:
  bool send_aof(std::string record) override {
    std::lock_guard g(mu);
    records.push_back(std::move(record));
    return true;
  }
  std::mutex mu;
  std::vector<std::string> records;
};

// The log on while it lives: a context that logs writes to its sink only
// while the log is on (replication::logs_now).
class LogSwitchedOn {
 public:
  LogSwitchedOn() : was_(persistence::aof::AOF_ENABLED.exchange(true)) {}
  ~LogSwitchedOn() { persistence::aof::AOF_ENABLED.store(was_); }
  LogSwitchedOn(const LogSwitchedOn&) = delete;
  LogSwitchedOn& operator=(const LogSwitchedOn&) = delete;

 private:
  bool was_;
};

inline std::string cmd(std::initializer_list<std::string_view> a) { return resp::write::encode_resp_command(a); }

}  // namespace velmor::replication_test
