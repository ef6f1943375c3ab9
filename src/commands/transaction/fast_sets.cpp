// EXEC's all-SET path: the check-and-set pattern of optimistic clients
// (WATCH, MULTI, SET..., EXEC) written straight under the shard locks.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acl/users.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cluster/state.h"
#include "commands/transaction/transaction.h"
#include "events/keyspace_events.h"
#include "events/monitor.h"
#include "pipeline/side_effects.h"
#include "replication/state.h"
#include "resp/write.h"
#include "store/store.h"
#include "sync/write_order.h"
#include "tracking/tracking.h"
#include "search/catalogue/hooks.h"

namespace velmor::commands::transaction {

namespace {

constexpr uint32_t CLASS_STRING = 0x8;

struct Set {
  std::string_view key;
  std::string_view value;
};

// The queue as (key, value) pairs when every command is exactly "SET key
// value" (any letter case) with a UTF-8 key; nothing otherwise.
std::optional<std::vector<Set>> plain_sets(const TxState& tx) {
  std::vector<Set> sets;
  sets.reserve(tx.queue.size());
  for (const auto& args : tx.queue) {
    if (args.size() != 3 || !base::ascii_iequal(args[0], "set") || !base::utf8::valid(args[1])) return std::nullopt;
    sets.push_back(Set{args[1], args[2]});
  }
  return sets;
}

// Whether the general run would refuse a SET before running it: on a
// read-only replica, on a master not sure yet that it still owns its slots
// (or, after a restart, one of a take-over it asked for), or while the
// dataset is loading. Those refusals belong in the reply, so the fast path
// stands aside and lets the general run give them.
bool refused_by_general_path(const CommandContext& ctx, const std::vector<Set>& sets) {
  if (ctx.replicated) return false;
  if (ctx.services.cluster->takeovers.any_unsettled())
    for (const Set& set : sets)
      if (ctx.services.cluster->takeovers.unsettled(cluster::key_hash_slot(set.key))) return true;
  const replication::ReplState& repl = *ctx.services.repl;
  const bool is_replica = repl.is_replica.load(std::memory_order_relaxed);
  const std::string_view set_argv[3] = {"SET", "k", "v"};
  if (is_replica && replication::is_denied_on_readonly_replica("SET", set_argv)) return true;
  if (!ctx.services.cluster->admit_write(ctx.clock_us != 0 ? ctx.clock_us : base::clock::mono_us())) return true;
  return ::velmor::search::SNAPSHOT_INDEX_REBUILD.load(std::memory_order_relaxed) ||
         (is_replica && repl.loading_full_sync.load(std::memory_order_relaxed));
}

}  // namespace

std::optional<std::string> exec_fast_apply_sets(TxState& tx, CommandContext& ctx) {
  if (tx.watched.empty() || tx.queue.empty()) return std::nullopt;
  if (events::monitor::MONITOR_COUNT.load(std::memory_order_relaxed) != 0 ||
      clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) != 0 ||
      acl::RESTRICTED_CMD_CLIENTS.load(std::memory_order_relaxed) != 0 ||
      acl::RESTRICTED_KEY_CLIENTS.load(std::memory_order_relaxed) != 0)
    return std::nullopt;
  std::optional<std::vector<Set>> sets = plain_sets(tx);
  if (!sets) return std::nullopt;
  if (refused_by_general_path(ctx, *sets)) return std::nullopt;

  const store::Store& s = ctx.services.store;
  const uint64_t db = ctx.db;

  // Every shard of a watched or written key, once, in ascending lock address
  // (the gate is ours alone, so only background removals compete for them).
  std::vector<store::ShardLock*> shards;
  auto add = [&](store::ShardLock* sh) {
    if (std::find(shards.begin(), shards.end(), sh) == shards.end()) shards.push_back(sh);
  };
  for (const auto& [wdb, key] : tx.watched) add(&store::shard_for(s, wdb, key.view()));
  for (const Set& set : *sets) add(&store::shard_for(s, db, set.key));
  std::sort(shards.begin(), shards.end());

  std::vector<std::string_view> keys;
  keys.reserve(sets->size());
  for (const Set& set : *sets) keys.push_back(set.key);
  sync::write_order::OrderGuard stripes = sync::write_order::lock_keys(db, keys);

  {
    std::vector<store::ShardWrite> held;
    held.reserve(shards.size());
    for (store::ShardLock* sh : shards) held.push_back(sh->write_after_spinning());
    // Under the shard locks no background expiry of a watched key can fall
    // between this test and the writes.
    if (tx.flag->load(std::memory_order_relaxed)) {
      held.clear();
      return null_array_for(ctx.protocol);
    }
    for (const Set& set : *sets) {
      store::ShardLock* sh = &store::shard_for(s, db, set.key);
      for (store::ShardWrite& w : held) {
        if (&w.shard() == sh) {
          (void)w.map().set_str_expiring(set.key, set.value, std::nullopt);
          break;
        }
      }
    }
    // Released here; keys found expired are announced as each lock goes.
  }

  std::string reply = "*" + std::to_string(sets->size()) + "\r\n";
  for (const Set& set : *sets) {
    events::notify(ctx.services.events.get(), db, CLASS_STRING, "set", set.key);
    const std::string_view argv[3] = {"SET", set.key, set.value};
    CommandContext one{ctx};
    one.argv = argv;
    one.left_unchanged = false;
    const std::string ok = resp::write::resp_simple("OK");
    (void)pipeline::write_side_effects(one, "SET", ok, true);
    reply += ok;
  }
  return reply;
}

}  // namespace velmor::commands::transaction
