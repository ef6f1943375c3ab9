// persistence::rdb (start-up): RDB files loaded when the server starts:
// `dump.rdb` in the data directory when there is no `dump.vmr`, and the file
// named by `preload-file rdb:<file>`, which replaces the whole ordinary
// recovery and neither reads nor changes dump.vmr, dump.rdb or the logs.
//
// Both run on the start-up thread before any listener is bound, with key
// expiry held (keys past their deadline are loaded with it, for the expiry
// machinery to remove), and end the process with status 1 when the file
// cannot be loaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace velmor::persistence::rdb {

inline constexpr std::string_view RDB_DUMP_FILE = "dump.rdb";

// Loads dump.rdb when it is there; true when it was loaded. A failure is
// fatal ("dump.rdb cannot be loaded: {}").
bool recover_from_rdb_dump(const store::Store& s);

// The preload named by the option's value; true when it loaded (always, or
// the process has ended with the FATAL line "preload-file '{}' could not be
// loaded: {}"). Rebuilds the time-series label index.
bool preload(const std::string& value, const store::Store& s, store::TsLabelIndex* labels, uint64_t databases);

// The preload without its fatal ending: none on success, else the error text.
std::optional<std::string> run_preload(const std::string& value, const store::Store& s, store::TsLabelIndex* labels);

// Whether `path` names a file of Dragonfly's own format (extension dfs in any
// case).
bool has_dfs_extension(std::string_view path);

}  // namespace velmor::persistence::rdb
