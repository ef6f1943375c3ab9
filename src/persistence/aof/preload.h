// persistence::aof (preload): the `preload-file` option's start, which
// replaces the ordinary recovery: "aof:<manifest>" loads a sealed backup
// (base image, then the incremental log), "rdb:<file>" an RDB file. It never
// reads or changes dump.vmr, dump.rdb or the log files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "persistence/aof/replay.h"

namespace velmor::persistence::aof {

// A backup manifest's file names.
struct Manifest {
  std::string base;
  std::optional<std::string> incremental;
};
// Reads a manifest's text ("file <name> seq <n> type b|i" lines); the error
// text "backup manifest names no base file" when it names no base.
std::optional<Manifest> parse_manifest(std::string_view text, std::string& error);

// Loads an RDB file into the store (installed by the RDB importer; without it
// "rdb:" preloads are refused). The keys installed, or none with the error.
using RdbPreload = std::optional<uint64_t> (*)(const std::string& path, std::string& error);
void set_rdb_preload(RdbPreload load) noexcept;

// Runs the preload of `value`; on failure writes the FATAL line and exits 1.
// The search indexes to fill afterwards.
std::vector<std::string> preload(std::string_view value, const ReplayEnv& env);

}  // namespace velmor::persistence::aof
