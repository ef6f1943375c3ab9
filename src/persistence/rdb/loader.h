// persistence::rdb (file loader): a whole RDB file or in-memory RDB image
// written by a server of the same protocol family (Redis, Valkey, KeyDB,
// Dragonfly), turned into what the snapshot installers take: one key map and
// one deadline map per database, and the function libraries as one payload.
//
// The nine-byte header gives the dialect ("REDIS" + four version digits, or
// "VALKEY080") and the version; then opcodes up to the end marker 0xFF and,
// from version 5, its CRC-64 trailer (0 means none was written). The checksum
// is the only refusal a setting turns off: the remembered "rdbchecksum" set
// to exactly "no".
//
// Keys whose deadline is not later than the load's start are dropped while
// reading, unless key expiry is held on the loading thread (start-up
// recovery, a replica's full-sync load), where they are kept with their past
// deadline for the expiry machinery to remove after installation.
//
// Concurrency: runs on the caller's thread over private maps; reads the
// remembered settings (once, only on a checksum mismatch), the log level and
// the thread's store::lazy_expiry::HELD.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/rdb/primitives.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/image.h"
#include "store/store.h"

namespace velmor::persistence::rdb {

enum class RdbDialect : uint8_t { Redis, Valkey };

struct Header {
  RdbDialect dialect = RdbDialect::Redis;
  uint16_t version = 0;
};
// The dialect and version of the first nine bytes, or the refusal.
bool from_header(std::string_view nine, Header& out, Error& err);

// False only when the remembered "rdbchecksum" holds exactly "no".
bool rdb_checksum_checked();

// The file at `path` (an open failure is returned as an operating-system
// error). The search-metadata parts of the result stay empty.
std::optional<snapshot::LoadedSnapshot> load_rdb_file(const std::string& path, Error& err);
// The same over bytes in memory; nothing after the checksum is read.
std::optional<snapshot::LoadedSnapshot> load_rdb_bytes(std::string_view bytes, Error& err);
// The same over any source.
std::optional<snapshot::LoadedSnapshot> load_rdb_from(Source& src, Error& err);
// load_rdb_file then snapshot::restore_into_store, for a store that holds no
// keys yet (start-up): the keys go into `s` while the file is read, and the
// result's key and deadline maps stay empty. `n` gets what was installed; a
// failed load leaves the store empty again.
std::optional<snapshot::LoadedSnapshot> load_rdb_file_into(const std::string& path, Error& err, const store::Store& s,
                                                           snapshot::Installed& n);
// The same over bytes in memory, and over any source.
std::optional<snapshot::LoadedSnapshot> load_rdb_bytes_into(std::string_view bytes, Error& err, const store::Store& s,
                                                            snapshot::Installed& n);
std::optional<snapshot::LoadedSnapshot> load_rdb_from_into(Source& src, Error& err, const store::Store& s,
                                                           snapshot::Installed& n);

}  // namespace velmor::persistence::rdb
