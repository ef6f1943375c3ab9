// loglevel: the logger, the one place where the server writes diagnostic lines.
//
// A line has a level, a UTC time stamp with milliseconds, the process id and a
// message, and goes to the log file when one is set, else to standard error,
// either as text ("{ts} {pid} [{LEVEL}] {message}\n") or as one JSON object
// per line ({"ts":…,"pid":…,"level":…,"msg":…}). Until start-up configures it,
// lines are text on standard error and the level is INFO.
//
// Calling convention, followed everywhere: test the level before building the
// message, so a disabled line costs one byte load and no formatting:
//     if (base::loglevel::enabled(base::loglevel::WARN)) base::loglevel::write(base::loglevel::WARN, "…" + x);
// ERROR lines are always written (every level is at least 0) and FATAL lines
// are written without a test; a FATAL caller then ends the process with
// status 1. `write` itself does not look at LOG_LEVEL.
//
// Callers: every subsystem. Start-up sets JSON and the log file once
// (`set_log_file`); LOG_LEVEL changes at start-up and by CONFIG SET loglevel.
//
// Concurrency: any thread may log at any time, also while holding its own
// locks: the only lock inside is the log-file mutex, held for the write of one
// already formatted line (so lines never interleave, on standard error too)
// and never while formatting. LOG_LEVEL and JSON are relaxed atomics. The
// throttle is lock-free. Write errors (full disk, closed descriptor) are
// swallowed: the line is lost and the caller never learns of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::base::loglevel {

// Levels are bytes; a lower value is more important, except FATAL, which is
// written whatever the level in force.
inline constexpr uint8_t FATAL = 255;
inline constexpr uint8_t ERROR = 0;
inline constexpr uint8_t WARN = 1;
inline constexpr uint8_t INFO = 2;
inline constexpr uint8_t VERBOSE = 3;
inline constexpr uint8_t DEBUG = 4;

// The most verbose level that is written. Initially INFO.
extern std::atomic<uint8_t> LOG_LEVEL;
// JSON lines instead of text lines. Initially off.
extern std::atomic<bool> JSON;

// Whether a line of `level` is to be written now (the caller's test).
inline bool enabled(uint8_t level) {
  return level == FATAL || LOG_LEVEL.load(std::memory_order_relaxed) >= level;
}

// Formats and writes one line; never fails towards the caller.
void write(uint8_t level, std::string_view message);

// Writes `message` when a line of `level` is to be written now.
inline void log_at(uint8_t level, std::string_view message) {
  if (enabled(level)) write(level, message);
}

// Opens `path` for appending (created with mode 0666 before the umask) and
// makes it the destination of every later line, closing the file held before.
// On failure nothing changes and the system's error text is returned.
std::optional<std::string> open_log_file(const std::string& path);
// Makes `fd` (or, for -1, standard error) the destination, closing the file
// held before. The logger owns `fd` from now on.
void set_log_file(int fd);

// True at most once per 60 seconds across the process: the caller logs its
// warning only then. The first call answers true; of several threads calling
// at the same moment after the window, exactly one gets true.
bool throttle() noexcept;
// The throttle over a given stamp and clock (whole Unix seconds). `now` 0 is
// taken as 1, so that a stamp of 0 keeps meaning "never".
bool throttle_at(std::atomic<uint64_t>& stamp, uint64_t now, uint64_t window_seconds = 60) noexcept;

// --- the formats, exposed for their tests ---

// "TEXT" level name (FATAL, ERROR, WARN, INFO, VERBOSE, DEBUG).
std::string_view level_name(uint8_t level);
// "2025-03-07T09:04:05.007Z"; a time before the epoch gives the epoch.
std::string timestamp(int64_t unix_seconds, uint32_t nanos);
// The JSON string escape of a message (no surrounding quotes).
std::string json_escape(std::string_view message);
// The whole line, line feed included, for a wall-clock time and process id.
std::string format_line(uint8_t level, std::string_view message, int64_t unix_seconds, uint32_t nanos,
                        long pid, bool json);

namespace log {
// The level of a configuration name, in any ASCII case: debug 4, verbose 3,
// notice and info 2, warning and warn 1, nothing and error 0; none otherwise.
std::optional<uint8_t> parse_level(std::string_view name);
}  // namespace log

}  // namespace velmor::base::loglevel
