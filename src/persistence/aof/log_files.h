// persistence::aof (log files): the heads of the log files, generations (save
// numbers), the start of a new delta log and the small durable file helpers.
//
// Every name is relative to the data directory (the process's working
// directory). A log file takes one of three forms: a delta log (16-byte head
// "VELMDLT1" + u64 generation, then records), which continues the dump.vmr of
// that generation; a preamble log (read, never written); a bare log (records
// from offset 0, never written). This server writes only delta logs.
//
// Concurrency: the readers touch no shared state. next_generation and the new
// log's start run under the checkpoint lock or during start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/snapshot/files.h"

namespace velmor::persistence::aof {

inline constexpr std::string_view DELTA_MAGIC = "VELMDLT1";
inline constexpr std::size_t HEAD_BYTES = 16;

// The first 16 bytes of the file (fewer when shorter; empty when unreadable).
std::string read_head(const std::string& path);
// The generation of a delta head, or none for any other head.
std::optional<uint64_t> delta_generation(std::string_view head) noexcept;
// The 16-byte delta head of generation `g`.
std::string delta_head(uint64_t g);
// The generation recorded at the start of dump.vmr.gen, or 0.
uint64_t read_generation();
// A generation above every one on disk or handed out before (REQUIRES: the
// checkpoint lock, or start-up).
uint64_t next_generation();
// Size of appendonly.aof, 0 when it cannot be read.
uint64_t current_size();

// The record of the log files for dump.vmr.gen (six values: the two
// fingerprints and two head generations, 2^64-1 without a delta head).
struct LogsOnDisk {
  snapshot::Fingerprint log;
  snapshot::Fingerprint prev;
  uint64_t log_head = UINT64_MAX;
  uint64_t prev_head = UINT64_MAX;
};
std::optional<LogsOnDisk> logs_on_disk(std::string& error);
// Writes dump.vmr.gen (25 bytes, or 73 with the logs) via a synced rename.
std::optional<std::string> write_saved(uint64_t generation, snapshot::Fingerprint dump,
                                       const std::optional<LogsOnDisk>& logs);
// The head names the generation of dump.vmr.gen and dump.vmr still matches it.
bool checkpoint_completed(std::string_view head);
// path.tmp, fsync, rename, directory fsync. None or the error text.
std::optional<std::string> write_file_durably(const std::string& path, std::string_view bytes);

// A new delta log naming the generation of the dump.vmr on disk (0 without
// one; rewriting a dump.vmr.gen that does not describe it), beginning with
// `body`. The open descriptor or the error text.
struct NewLog {
  int fd = -1;
  std::string error;
};
NewLog write_new_log(std::string_view body);

}  // namespace velmor::persistence::aof

namespace velmor::persistence::aof {

enum class KeptReason : uint8_t;
// Keeps appendonly.aof.prev, appendonly.aof and appendonly.aof.rewrite.tmp
// aside (warning for each), writes the new log with `body`, then removes the
// old files. The open descriptor or the error text.
NewLog start_new_log(KeptReason reason, bool from_prev, bool all_after_save, std::string_view body);
// Removes the log files (appendonly.aof last), keeping appendonly.aof.prev
// and appendonly.aof aside first with `reason` when given
// (appendonly.aof.rewrite.tmp always, as older than dump.vmr). None or the
// error text.
std::optional<std::string> clear_old_logs(std::optional<KeptReason> reason);
// Puts the new log `pending` (headed by the installed dump.vmr's generation)
// in place as appendonly.aof and removes the old log files beside it, whose
// records that dump.vmr holds. None or the error text; after an error the
// new log may be in place.
std::optional<std::string> put_log_in_place(const std::string& pending);

}  // namespace velmor::persistence::aof
