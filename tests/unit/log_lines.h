// The server's log lines written while a LogLines lives, at INFO and above,
// read back as one text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/loglevel.h"

namespace velmor::testing_support {

// Sends the process's log to a temporary file named after the given name and process id, and puts
// the old level back when destroyed. Lifetimes must not overlap, because the inner destructor
// would detach the log file the outer one still reads.
class LogLines {
 public:
  explicit LogLines(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "_log_" + std::to_string(::getpid()))) {
    std::filesystem::remove(path_);
    EXPECT_FALSE(base::loglevel::open_log_file(path_.string()).has_value());
    level_ = base::loglevel::LOG_LEVEL.exchange(base::loglevel::INFO);
  }
  ~LogLines() {
    base::loglevel::LOG_LEVEL.store(level_);
    base::loglevel::set_log_file(-1);
    std::filesystem::remove(path_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // Reads the whole file afresh on each call; a file that cannot be opened gives an empty string.
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
  uint8_t level_ = 0;
};

}  // namespace velmor::testing_support
