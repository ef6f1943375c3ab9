// persistence::snapshot (image reading): the native image ("VELMOR01", u32
// database count, one block of key records per database closed by a key
// length of 0, then sections up to the end) and its reader.
//
// Release 1.2.0 wrote the empty key with the length that ends a database. A
// reading plan names the databases in which a first zero length is read as
// that empty key; `load_image` searches over such plans, within a bound, when
// the ordinary reading fails, and loads only a reading no other plan rivals.
//
// Concurrency: every reading runs on the caller's thread on private state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "persistence/snapshot/io.h"
#include "persistence/snapshot/search_sections.h"
#include "types/key_bytes.h"
#include "types/value.h"

namespace velmor::persistence::snapshot {

inline constexpr std::string_view IMAGE_MAGIC = "VELMOR01";

// The number of databases images are read against; start-up sets it to the
// configured number before any image is read.
extern std::atomic<uint64_t> SNAPSHOT_DATABASES;

using KeyMap = absl::flat_hash_map<types::key_bytes::KeyBytes, types::VelmorValue>;
using DeadlineMap = absl::flat_hash_map<types::key_bytes::KeyBytes, uint64_t>;

struct LoadedSnapshot {
  std::vector<KeyMap> databases;            // position = database number
  std::vector<DeadlineMap> key_deadlines;   // one per database of the image
  std::optional<std::string> functions;     // function-library bytes (VELMFN1)
  SearchParts search;                       // index schemas, dictionaries, graphs
  uint64_t key_records = 0;                 // records read, kept or dropped
  bool checked = false;                     // its checksum was there and matched
};

class BulkInstaller;

struct ReadOptions {
  bool keep = true;               // build values (false: check-only reading)
  std::vector<uint64_t> plan;     // ascending databases with a 1.2.0 empty key
  bool fields_held = false;       // field expiry held on the reading thread
  uint64_t server_databases = 16;
  // With `keep`: the keys and deadlines go to it as they are read, and the
  // result's key and deadline maps stay empty.
  BulkInstaller* install = nullptr;
};

struct ImageResult {
  std::optional<LoadedSnapshot> snapshot;  // absent on failure
  std::optional<Error> error;
};

// One reading of an image. `places` collects (at most 1,024) databases where
// a zero key length was taken as the end of a block though a value tag
// followed. An ordinary reading (empty plan) that stops at an unknown section
// or fails on the structure reads on to the end of the input for the
// checksum; one whose checksum differs fails with the Damaged payload.
ImageResult read_image(Source& src, const ReadOptions& o, std::vector<uint64_t>* places);

// Opens the image anew for each reading (none with the error).
using Opener = std::function<std::unique_ptr<Source>(Error& err)>;

// The first reading, then the bounded search over the 1.2.0 readings, as
// start-up and in-memory loads do it. `fields_held` as in ReadOptions.
ImageResult load_image(const Opener& open, bool fields_held);
// What load_image does after a first reading that failed with `first_error`,
// having found `places`: the search, or that error.
ImageResult search_readings(const Opener& open, bool fields_held, Error first_error,
                            const std::vector<uint64_t>& places);
ImageResult load_snapshot_bytes(std::string_view bytes);

// Pushes `base` extended by each of the first `room` places above its last
// database (the earliest on top); true when none was left out.
bool push_plans(std::vector<std::vector<uint64_t>>& stack, const std::vector<uint64_t>& base,
                const std::vector<uint64_t>& places, uint64_t room);

// The message for a database number this server does not have, or none when
// it has it.
std::optional<std::string> database_of_snapshot(uint64_t n, uint64_t server_databases, std::string_view subject);

// An error recognised as ReadsMoreThanOneWay names the file and says what to
// do; any other error is returned unchanged.
Error refusal_of_file(Error e, std::string_view name);

std::string plan_text(const std::vector<uint64_t>& plan);

}  // namespace velmor::persistence::snapshot
