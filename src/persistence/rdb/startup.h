// persistence::rdb (start-up): RDB files loaded when the server starts:
// `dump.rdb` in the data directory when there is no `dump.vmr`, and the RDB
// file of `preload-file rdb:<file>` (the preload itself, which replaces the
// whole ordinary recovery, is persistence::aof::preload; it calls
// `preload_rdb_file` through its hook).
//
// Both run on the start-up thread before any listener is bound, with key
// expiry held (keys past their deadline are loaded with it, for the expiry
// machinery to remove).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace velmor::persistence::rdb {

inline constexpr std::string_view RDB_DUMP_FILE = "dump.rdb";

// Loads dump.rdb when it is there, then rebuilds the time-series label
// index; true when it was loaded. A failure ends the process through
// snapshot::fatal_persistence ("dump.rdb cannot be loaded: {}").
// REQUIRES: snapshot::SNAPSHOT_DATABASES holds the configured count.
bool recover_from_rdb_dump(const store::Store& s, store::TsLabelIndex* labels);

// The preload's RDB road: loads the file at `path` into the store start-up
// saves (snapshot::saved_store) and answers the keys installed, or none with
// the error. A file without keys that Dragonfly wrote (the summary file of
// its own format, or an empty Dragonfly) is refused.
std::optional<uint64_t> preload_rdb_file(const std::string& path, std::string& error);

}  // namespace velmor::persistence::rdb
