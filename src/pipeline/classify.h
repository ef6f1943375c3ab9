// commands::handler (classification): small decisions the pipeline and the
// write side effects make from a command's row, arguments and reply: how to
// stamp keys, whether a write may run beside others, whether a write changed
// anything. The facts they read are the row's (command_table/table.h); the
// forms taking a name look the row up (names are upper case, compared
// exactly; argument words ASCII case-insensitively). The replica's apply loop
// uses some of them the same way.
//
// Concurrency: the predicates are pure. keys_of_several_shards reads only the
// store's fixed shape; used_on_error takes one shard read lock at a time, so
// it must not be called while this thread holds a shard lock.
//
// Hot path: the pipeline asks the row forms (one field read each) on every
// command; changed_nothing runs after every write that is observed. None
// allocates.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "command_table/table.h"
#include "pipeline/command.h"
#include "store/access.h"
#include "store/store.h"

namespace velmor::pipeline {

// EVAL, EVALSHA, EVAL_RO, EVALSHA_RO, FCALL, FCALL_RO: the rows with the
// script flag.
bool is_script(std::string_view name) noexcept;

// Commands that only ask about keys and must not count as a use of them: the
// rows marked ASKS_ONLY (TTL, TYPE, EXISTS, OBJECT, …) and every "FT." name.
bool asks_only(std::string_view name) noexcept;

// The single-key writes (SET, INCR, HSET, LPUSH, …: the ONE_KEY mark) that
// never need to run alone.
bool one_key_write(std::string_view name) noexcept;

// Whether a write changes keys in more than one shard of database `db`, so
// that it must run alone: readers take no stripes, and only the closed gate
// shows them such a write whole. Keys the write only reads (BITOP's sources,
// SORT's or SUNIONSTORE's inputs, COPY's source) do not count: their
// exclusive stripes already keep every other writer off them while the
// command runs, and the one key it changes is replaced under one shard lock,
// so a long computation over them holds back no other connection. `mutates`
// is the caller's replication::command_mutates_for_replication(name, argv)
// (the check sequence has it already); a command that does not mutate, MSET
// and MSETNX (shared pair stripes), one-key writes, commands without keys and
// an out-of-range database answer false.
// Allocates only when the keys fall into several shards (an allocation
// failure ends the process).
bool keys_of_several_shards(const store::Store& store, std::size_t db, std::string_view name, Argv argv,
                            bool mutates) noexcept;
// The same on the command the pipeline carries.
bool keys_of_several_shards(const store::Store& store, std::size_t db, const Command& c, Argv argv,
                            bool mutates) noexcept;

// Whether the command must hold the command gate alone: a script without a
// usable hash tag (`script_without_tag`), a flush or a database swap (not
// while the log replays), a whole-keyspace command while tag locks are on,
// CONFIG SET of a lock switch, a write over several shards, DEBUG POPULATE, a
// SORT that reads
// hash fields or stores what its patterns read from other keys. `is_write`:
// the command mutates for replication.
bool runs_alone(const store::Store& store, std::size_t db, const Command& c, Argv argv, bool is_write,
                bool script_without_tag) noexcept;

// Whether a SORT reads hash fields through a BY or GET pattern ("*" followed
// later by "->" and at least one more byte).
// REQUIRES: argv[0] is SORT (the pipeline does not ask for SORT_RO).
bool sort_reads_hash_fields(Argv argv) noexcept;
// Whether a SORT stores (STORE) a result that its BY or GET patterns read from
// keys it does not name ("*" in a pattern). Such a SORT runs alone: no write of
// those keys may fall between its reads and its record, and the keys it finds
// past their deadline are deleted, and their deletions recorded, before it.
// REQUIRES: argv[0] is SORT.
bool sort_stores_what_patterns_read(Argv argv) noexcept;

// Whether a write, judged by its reply bytes, left the dataset unchanged (":0"
// of DEL-like commands, a null SET without GET or with a condition, a null or
// empty pop, …). Commands not covered answer false.
// The rule is the row's `unchanged` column.
bool changed_nothing(std::string_view name, Argv argv, std::string_view reply) noexcept;
bool changed_nothing(const CommandRow* row, Argv argv, std::string_view reply) noexcept;

// Marks the command's named keys in database `db` as used after an error
// reply. Each key's shard is read-locked on its own.
// REQUIRES: this thread holds no shard lock; db < database count.
void used_on_error(const store::Store& store, std::size_t db, std::string_view name, Argv argv);
// The same for the key positions the pipeline found.
void used_on_error(const store::Store& store, std::size_t db, const Keys& keys, Argv argv);

// The access stamp of this thread while one command runs (restored when the
// scope ends): none for asks_only and script commands, else the eviction
// stamp at `start`, with the command's named keys registered for attribution
// when the stamp counts uses.
store::access::AccessScope access_scope(std::string_view name, std::chrono::steady_clock::time_point start,
                                        Argv argv);
// The same on the command the pipeline carries (row and key positions found).
store::access::AccessScope access_scope(const Command& c, std::chrono::steady_clock::time_point start, Argv argv);

}  // namespace velmor::pipeline
