// commands::server (INFO): the keysizes histograms and the helpers INFO's
// sections are made of, exposed for tests. INFO itself is reached through
// commands::server::handle.
//
// Concurrency: the keysizes cache is one process-wide mutex-guarded map
// (store identity -> cached text); counting walks each shard in batches of at
// most 1024 table positions under its read lock, never under the cache mutex.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "types/value.h"

namespace velmor::commands::server {

// Five rows (strings, lists, sets, sorted sets, hashes) of 65 power-of-two bins.
using KeysizeCounts = std::array<std::array<uint64_t, 65>, 5>;

// Adds one value to the counts (other kinds are ignored).
void keysize_count(KeysizeCounts& counts, const store::shard_map::ValueRef& value);
// Bin label: "0", then 1, 2, 4, ..., 512, 1K, ..., 8E.
std::string keysize_bin_label(unsigned bin);
// Counts now: "db<i>_distrib_<label>:<bin>=<n>,...\r\n" per non-empty row.
std::string keysizes_text(const store::Store& store);
// The section body: counted now when `explicitly_named`, else the cached text
// (recounted in the background after 10 s, synchronously after 20 s).
std::string keysizes_section(const store::Store& store, bool explicitly_named);

// The lines of the keyspace section ("db0:keys=1,expires=0,avg_ttl=0\r\n"...).
std::string keyspace_lines(const store::Store& store, uint64_t now_ms);

}  // namespace velmor::commands::server
