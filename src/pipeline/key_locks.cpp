#include "pipeline/command.h"
#include "keyspace/field_expiry.h"
#include "pipeline/key_locks.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <utility>

#include "sync/command_gate.h"
#include "base/names.h"
#include "pipeline/side_effects.h"
#include "base/text.h"
#include "keyspace/expiry.h"
#include "command_table/keyspec.h"

namespace velmor::pipeline {

namespace {

// Single-key writes that run beside each other on a shared stripe while
// nobody observes the write order: their result does not depend on the order
// in which two writers of the key apply, as long as the shard lock serialises
// each read-modify-write.
constexpr std::array<std::string_view, 13> SHARED_ONE_KEY = {
    "DECR", "DECRBY", "INCR", "INCRBY", "INCRBYFLOAT", "LPUSH", "PFADD", "RPUSH", "SADD", "SET", "VADD", "ZADD", "ZINCRBY",
};
static_assert(std::ranges::is_sorted(SHARED_ONE_KEY), "looked up by binary search");
// The same for hashes, while no search index exists (indexing needs the order).
constexpr std::array<std::string_view, 5> SHARED_HASH = {"HINCRBY", "HINCRBYFLOAT", "HMSET", "HSET", "HSETNX"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& a, std::string_view name) noexcept {
  return std::binary_search(a.begin(), a.end(), name);
}

bool is_db_word(std::string_view a) noexcept {
  return a.size() == 2 && (a[0] == 'D' || a[0] == 'd') && (a[1] == 'B' || a[1] == 'b');
}

// An unsigned decimal without sign.
std::optional<uint64_t> plain_number(std::string_view word) noexcept {
  if (word.empty() || word[0] == '+') return std::nullopt;
  return base::read_unsigned(word, UINT64_MAX);
}

// The other database of MOVE, or of COPY with a DB option; nothing otherwise.
std::optional<uint64_t> target_database(std::string_view name, Argv argv) noexcept {
  if (base::name_is(name, "MOVE") && argv.size() >= 3) return plain_number(argv[2]);
  if (base::name_is(name, "COPY") && argv.size() >= 4) {
    for (std::size_t i = 3; i + 1 < argv.size(); ++i)
      if (is_db_word(argv[i])) return plain_number(argv[i + 1]);
  }
  return std::nullopt;
}

}  // namespace

sync::write_order::OrderGuard key_stripes(CommandContext& ctx, std::string_view name, bool is_write, bool observed) {
  if (sync::command_gate::ALONE) return sync::write_order::mark_only();
  if (!is_write) return {};
  if (ctx.replicated &&
      !(keyspace::expiry::REPLAYING == 0 && (keyspace::field_expiry::WATCHED_LEN.load(std::memory_order_relaxed) != 0 ||
                                   tracks_field_ttls(name))))
    return {};
  const Argv argv = ctx.argv;
  const uint64_t db = ctx.db;
  if (!observed && argv.size() >= 2) {
    const bool hash = in(SHARED_HASH, name);
    if (in(SHARED_ONE_KEY, name) || (hash && !ctx.services.search->any.load(std::memory_order_acquire))) {
      sync::write_order::OrderGuard g = sync::write_order::lock_key_shared(db, argv[1]);
      // An index created between the test and the lock needs the writes of
      // this hash in order after all.
      if (hash && ctx.services.search->any.load(std::memory_order_acquire)) ask_again_for_an_index(ctx, g);
      return g;
    }
  }
  if (!observed && (base::name_is(name, "MSET") || base::name_is(name, "MSETNX"))) return order_of_pairs_shared(ctx);

  const command_table::keyspec::Keys keys = command_table::keyspec::key_positions(name, argv);
  if (const std::optional<uint64_t> target = target_database(name, argv); target && *target != db) {
    absl::InlinedVector<std::pair<uint64_t, std::string_view>, 8> pairs;
    for (std::size_t p : keys) {
      pairs.emplace_back(db, argv[p]);
      pairs.emplace_back(*target, argv[p]);
    }
    return sync::write_order::lock_keys_in(pairs);
  }
  absl::InlinedVector<std::string_view, 8> names;
  for (std::size_t p : keys) names.push_back(argv[p]);
  return sync::write_order::lock_keys(db, names);
}

sync::write_order::OrderGuard order_of_pairs_shared(const CommandContext& ctx) {
  if (sync::write_order::HELD != sync::write_order::HELD_NONE) return {};
  absl::InlinedVector<std::string_view, 16> keys;
  for (std::size_t i = 1; i < ctx.argv.size(); i += 2) keys.push_back(ctx.argv[i]);
  return sync::write_order::lock_keys_shared(ctx.db, keys);
}

void ask_again_for_an_index(const CommandContext&, sync::write_order::OrderGuard& guard) {
  if (!guard.is_empty()) guard.make_exclusive();
}

void first_select_of_another_database(const CommandContext& ctx) {
  replication::ReplState& repl = *ctx.services.repl;
  if (repl.database_selected.load(std::memory_order_relaxed) || ctx.argv.size() != 2) return;
  const std::optional<uint64_t> n = base::read_unsigned(ctx.argv[1], UINT64_MAX);
  if (n && *n != 0 && *n < ctx.services.store->size()) repl.note_database_selected(*n);
}

}  // namespace velmor::pipeline
