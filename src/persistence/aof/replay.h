// persistence::aof (replay): turning a log file back into the dataset.
//
// The whole file is read and parsed before anything runs, so that a
// transaction whose EXEC never reached the file is found before any of it
// runs. Every other whole record runs, in file order, and the preamble image
// is always installed: a record whose database a later flush empties may
// still have carried its data elsewhere first (MOVE, COPY ... DB, SWAPDB). A torn end (a last record
// cut short by a crash, or an unfinished transaction) is left out and reported
// in `cut`, so the caller can cut the file back to its last whole record;
// anything else that does not parse is damage and refuses the whole file
// before a single command runs.
//
// Execution goes through the caller's private apply context (ReplayEnv): the
// replayed writes reach neither replicas nor the log. Runs on the start-up
// thread before any listener is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/snapshot/image.h"

namespace velmor::persistence::aof {

using Command = std::vector<std::string_view>;

// What replay needs of the layers above it (built by start-up).
struct ReplayEnv {
  // Runs one command in the private apply context; false when it answered
  // with an error.
  std::function<bool(std::span<const std::string_view>)> apply;
  // Installs a preamble image into the store; the keys installed.
  std::function<uint64_t(snapshot::LoadedSnapshot&)> install;
  // Keys of every database (for the replay's report line).
  std::function<uint64_t()> count_keys;
  // Holds (+1) or releases (-1) expiry and search indexing for the replay.
  std::function<void(int)> hold;
  // After a base image was installed (the time-series label index).
  std::function<void()> loaded;
};

struct ReplayReport {
  uint64_t applied = 0;
  uint64_t failed = 0;
  uint64_t good_length = 0;
  uint64_t file_length = 0;
  uint64_t preamble_keys = 0;
  uint64_t dropped = 0;
  bool cut = false;
};

struct ReplayResult {
  std::optional<ReplayReport> report;
  std::string error;  // when no report
};

// Replays the log bytes of a whole file. `read`, when given, is told now and
// then of a stretch [begin, end) that the pass under way will not read again
// (a mapped file gives its pages back).
ReplayResult replay_bytes(std::string_view file, const ReplayEnv& env, bool skip_preamble,
                          const std::function<void(std::size_t, std::size_t)>& read = {});

// One RESP multi-bulk command at the start of `bytes` and the bytes it
// took; none on any shortfall or format error.
std::optional<std::pair<Command, std::size_t>> parse_one_command(std::string_view bytes);
// Bytes parse_one_command refuses: damage (true) or a record cut short.
bool classify_tail(std::string_view bytes);

// The head's form: how many bytes precede the records, and the preamble
// image when the file has one. An error text for a damaged head.
struct LogLayout {
  std::size_t records_at = 0;
  std::string_view preamble;
  bool has_preamble = false;
  bool delta = false;
  bool empty_log = false;  // a delta head cut short: nothing to replay
  std::string error;
};
LogLayout layout_of(std::string_view file);

}  // namespace velmor::persistence::aof
