// replication::script_feed: the deterministic commands that stand for an
// executed write on the replication stream (replicas, the append-only log and
// the stream taps).
//
// A write is executed again elsewhere: by replicas, by the log at the next
// start, by the migration and backup taps. A command whose effect depends on
// the moment it ran (relative expiries), on what it happened to find (random
// and blocking pops, server-chosen stream IDs and sample timestamps) or on a
// floating-point result would not reproduce the same data there. This module
// turns one executed write, with the exact reply it produced, into the commands
// that reproduce it: most writes stand for themselves; 43 rows name a rewrite
// in their `feed` column (command_table/table.h)
// (relative deadlines made absolute from the keyspace, pops made explicit from
// the reply, INCRBYFLOAT stored as its result, the recorded effects of the
// hash field-deadline, stream and INCREX commands, HIMPORT's expansion).
//
// Caller: the pipeline's write side effects, once per write that succeeded,
// changed something and is observed (replication::write_is_observed), right
// after the command on the same thread; it hands each command, in order, to
// replication::replicate_one_write. Nothing here emits SELECT, MULTI or EXEC.
//
// Never fails: an argument or reply that cannot be read falls back to the
// command as sent, or to nothing where the reply shows nothing was done.
//
// Concurrency: runs on the command's thread; keyspace reads take one shard's
// read lock at a time and no other lock; the deadlines it reads are the ones
// the command has just set. The effect list is per thread (effects.h).
//
// Hot path: a command without a rewrite costs one switch on its row's column
// and a view of its arguments (no copy, no allocation).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "replication/effects.h"
#include "replication/reply_reader.h"
#include "store/store.h"

namespace velmor::command_context {
struct CommandContext;
}
namespace velmor::command_table {
struct CommandRow;
}
namespace velmor::replication::script_feed {

// The commands that stand for one write, in order. Iterating gives each as a
// span of words (the name first). Either the argument vector as sent (viewed,
// not copied: valid while it is) or commands owned here.
class Propagation {
 public:
  Propagation() = default;
  static Propagation verbatim(std::span<const std::string_view> argv);
  static Propagation of(CommandList commands);
  // `argv` with its word at `at` replaced by `word` (an append's stored
  // timestamp for its "*"): one command, without copying the other words.
  // REQUIRES: at < argv.size(), and argv outlives the Propagation.
  static Propagation with_word(std::span<const std::string_view> argv, std::size_t at, std::string word);
  Propagation(Propagation&&) noexcept = default;
  Propagation& operator=(Propagation&&) noexcept = default;

  auto begin() const noexcept { return spans_.begin(); }
  auto end() const noexcept { return spans_.end(); }
  std::size_t size() const noexcept { return spans_.size(); }
  bool empty() const noexcept { return spans_.empty(); }
  // The commands as owned words (tests, diagnostics).
  CommandList words() const;

 private:
  CommandList owned_;
  // The replaced word of with_word; on the heap, so that the views into it
  // survive a move of the Propagation.
  std::unique_ptr<std::string> word_;
  // Views over owned_ (moving a vector keeps its elements where they are, so
  // the views survive a move of the Propagation).
  std::vector<std::vector<std::string_view>> views_;
  // One inline slot: the common verbatim case allocates nothing.
  absl::InlinedVector<std::span<const std::string_view>, 1> spans_;
};

// The commands that stand for the executed write `argv` (argv[0] the name as
// sent) that answered `reply`, on the command's row (null: as sent), whose
// `feed` column names the rewrite.
Propagation commands_for_propagation(const command_context::CommandContext& ctx, const command_table::CommandRow* row,
                                     std::span<const std::string_view> argv, std::string_view reply);

// --- Pieces of the rewriting (exposed for their tests) ------------------------

// The stored deadline of `key` in database `db` (passed or not), read under the
// shard's read lock without stamping; none when missing or without deadline.
std::optional<uint64_t> expiry_ms(const store::Store& store, uint64_t db, std::string_view key);
// SET and MSETEX: the last EX, PX, EXAT or PXAT option (scanned from `first`,
// skipping the value of each name in `valued`) replaced by PXAT with an
// absolute deadline at the end; the relative forms take the stored deadline of
// `key` when it has one. Verbatim when no such option or its value is not an
// integer.
Command absolute_ttl_options(const store::Store& store, uint64_t db, std::span<const std::string_view> argv,
                             std::size_t first, std::span<const std::string_view> valued,
                             std::optional<std::string_view> key, uint64_t now_ms);
// SETEX / PSETEX → SET key value PXAT deadline.
CommandList setex_feed(const store::Store& store, uint64_t db, std::span<const std::string_view> argv,
                       bool milliseconds, uint64_t now_ms);
// RESTORE with a relative ttl → the ttl made absolute and ABSTTL appended.
CommandList restore_feed(const store::Store& store, uint64_t db, std::span<const std::string_view> argv,
                         uint64_t now_ms);
// INCRBYFLOAT → SET key <the reply's text> KEEPTTL.
CommandList incrbyfloat_feed(std::span<const std::string_view> argv, std::string_view reply);
// SPOP → SREM key <the members taken>.
CommandList spop_feed(std::span<const std::string_view> argv, std::string_view reply);
// BLPOP, BRPOP, BZPOPMIN, BZPOPMAX, BLMPOP, BZMPOP (`upper` the upper-cased
// name) → the non-blocking pop of the key the reply names.
CommandList blocking_pop_feed(std::string_view upper, std::span<const std::string_view> argv,
                              std::string_view reply);
// BLMOVE / BRPOPLPUSH → `plain` with the first `keep` words, when an element moved.
CommandList blocking_move_feed(std::span<const std::string_view> argv, std::string_view reply,
                               std::string_view plain, std::size_t keep);
// LMOVEM / BLMOVEM → LMOVEM without the timeout, when something moved.
CommandList lmovem_feed(std::string_view upper, std::span<const std::string_view> argv, std::string_view reply);
// TS.ADD with "*" → the stored timestamp.
CommandList ts_add_feed(std::span<const std::string_view> argv, std::string_view reply);
// TS.MADD → the samples stored, each with its stored timestamp.
CommandList ts_madd_feed(std::span<const std::string_view> argv, std::string_view reply);
// TS.INCRBY / TS.DECRBY → with the sample's timestamp written in.
CommandList ts_incrby_feed(std::span<const std::string_view> argv, std::string_view reply);

// --- Hooks installed by the families above this layer --------------------------

// The commands that stand for one HIMPORT call (client id, its arguments).
using ImportFeed = CommandList (*)(uint64_t client_id, std::span<const std::string_view> argv);
// Installs the HIMPORT feed (idempotent).
void set_import_feed(ImportFeed feed) noexcept;
// The positions, within `options` (the words of a TS.INCRBY/TS.DECRBY from its
// fourth on), of every TIMESTAMP keyword the option parser accepts; none when
// the options cannot be read.
using TimestampOptions = std::optional<std::vector<std::size_t>> (*)(std::span<const std::string_view> options);
// Installs the time-series option reader (idempotent).
void set_timestamp_options(TimestampOptions reader) noexcept;

}  // namespace velmor::replication::script_feed
