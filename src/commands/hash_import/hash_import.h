// commands::hash_import: HIMPORT, bulk loading of hashes through field sets.
//
// A client names a list of field names once on its connection (HIMPORT
// PREPARE name field...) and then writes whole hashes by key, set name and one
// value per field (HIMPORT SET key name value...). Field sets belong to the
// connection that prepared them: DISCARD, DISCARDALL, RESET and disconnection
// drop them.
//
// Bounds: a connection holds at most MAX_SETS field sets, a set at most
// MAX_FIELDS fields, a set name at most MAX_NAME_BYTES bytes; PREPARE is
// refused with the out-of-memory error while used memory is over maxmemory
// (field sets are held in counted memory like any value).
//
// Callers: the hash family's dispatch (run); the client registry when a client
// leaves (forget_client, registered on first use); replication, through the
// feed this module installs (is_write, propagation): a successful SET travels
// as DEL key and HSET key field value..., nothing else travels.
//
// Concurrency: one process-wide table behind one reader/writer lock. Lists are
// immutable once stored and shared by counted reference, so SET and
// propagation work on their own reference without holding the table's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"

namespace velmor::commands::hash_import {

inline constexpr std::size_t MAX_SETS = 1024;
inline constexpr std::size_t MAX_FIELDS = 100'000;
inline constexpr std::size_t MAX_NAME_BYTES = 1024;

// The HIMPORT command (argv[0] is HIMPORT).
Reply run(CommandContext& ctx);

// Drops the client's field sets; how many it held.
std::size_t forget_client(uint64_t client_id);
// Whether the call writes: at least 2 arguments and the second is SET (any case).
bool is_write(std::span<const std::string_view> argv) noexcept;
// The commands that stand for the call in the replication stream and the log.
std::vector<std::vector<std::string>> propagation(uint64_t client_id, std::span<const std::string_view> argv);

}  // namespace velmor::commands::hash_import
