// persistence::snapshot (files): `dump.vmr` in the data directory (the
// process's current directory) and its record `dump.vmr.gen`: saving a frozen
// dataset durably (temporary name, fsync, record, directory fsync, rename,
// directory fsync), loading it at start-up, and installing a loaded image
// into the store.
//
// The whole save (freeze and install, or a checkpoint with the log on) is the
// log's (aof/save.h, aof/checkpoint.h), which sits above this image: here are
// the steps both use, and `dump.vmr.gen` records the log files as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/thread_annotations.h"
#include "persistence/snapshot/checkpoint_lock.h"
#include "persistence/snapshot/fingerprint_reader.h"
#include "persistence/snapshot/image.h"
#include "store/store.h"

namespace velmor::persistence::snapshot {

inline constexpr std::string_view DUMP_FILE = "dump.vmr";
inline constexpr std::string_view GEN_FILE = "dump.vmr.gen";

// Fingerprint (fingerprint_reader.h): a file's length and XXH3-64 of its first
// 64 KiB and, beyond, its last 64 KiB.
Fingerprint fingerprint(uint64_t length, std::string_view head, std::string_view tail);
Fingerprint fingerprint_of_bytes(std::string_view bytes);
// none with the error text.
std::optional<Fingerprint> file_fingerprint(const std::string& path, std::string& error);

struct SavedRecord {
  uint64_t generation = 0;
  Fingerprint dump;
  bool aof_off = false;
  std::optional<std::pair<Fingerprint, Fingerprint>> logs;
  std::optional<std::pair<uint64_t, uint64_t>> log_heads;
};
std::optional<SavedRecord> read_saved();

// Puts a written and synced snapshot at `tmp` in place as dump.vmr, with its
// record. None on success, else the error text; `tmp` is never removed here.
// With `record_logs` (saved with the log off) the record names the log files
// as they are on disk. REQUIRES: with `record_logs`, the log's queued records
// are written and synced first (aof::flush_log_for_record).
std::optional<std::string> install_dump(const std::string& tmp, uint64_t generation, bool record_logs);

// CHECKPOINT_LOCK: persistence/snapshot/checkpoint_lock.h.

// The store saved by the final save at shutdown (set at start-up).
void set_saved_store(store::Store s);
store::Store saved_store();

// Takes the checkpoint lock as aof::save_dataset does: false (with the error text)
// when only a try was allowed and it failed.
bool lock_for_save(std::unique_lock<base::Mutex>& lock, std::string& error);

// The generation a new dump.vmr gets: one past the recorded one (1 when
// there is none).
uint64_t next_dump_generation();
// dump.vmr's absolute path, for the log lines.
std::string absolute_dump_path();

struct Installed {
  uint64_t keys = 0;
  uint64_t with_deadline = 0;
};
// Puts the image's keys (and their deadlines) into the store's database of
// the same number; databases the store lacks are dropped with an ERROR line.
Installed restore_into_store(LoadedSnapshot& snap, const store::Store& s);

// load_image then restore_into_store, for a store that holds no keys yet
// (start-up): the keys go into `s` while the image is read, and the result's
// key and deadline maps stay empty. `n` gets what was installed. A failed
// reading leaves the store empty again; an image that only a 1.2.0 reading
// loads is loaded by that reading and installed after it.
ImageResult load_image_into_store(const Opener& open, bool fields_held, const store::Store& s, Installed& n);

// Start-up: loads dump.vmr when it is there (expiry held while reading), or
// ends the process with status 1 when it cannot. Then rebuilds the
// time-series label index so label queries see loaded series. True when a
// dump.vmr was loaded.
bool recover_from_dump(const store::Store& s, store::TsLabelIndex* labels, uint64_t databases);
// The fingerprint of the dump.vmr that recover_from_dump loaded, taken from
// the same pass that read it; none when none was loaded.
std::optional<Fingerprint> loaded_dump_fingerprint();

// The WARN for a snapshot file that loaded without a checksum to check it
// against (every release before this one wrote none).
void warn_unchecked(std::string_view file);

// Writes `message` and the refusal to start empty at FATAL, exits status 1.
[[noreturn]] void fatal_persistence(const std::string& message);

}  // namespace velmor::persistence::snapshot
