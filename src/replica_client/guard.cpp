/*
 * Weighs how many keys a replica would lose against how many its master offers, and answers with a
 * refusal or with nothing. The counts come first: the local total, reduced in cluster mode by the
 * keys of slots that belong elsewhere. guard_full_sync then reads the settings in force and hands
 * plain numbers to guard_reason, which holds the whole decision and depends on its arguments
 * alone. Only a refusal can lead on to the take-over callback.
 */
#include "replica_client/guard.h"

#include <algorithm>

#include "command_context/context.h"
#include "config/settings_in_force.h"
#include "replication/state.h"
#include "store/slot_keys.h"

namespace velmor::replica_client {

uint64_t count_keys(const store::Store& store) {
  uint64_t total = 0;
  for (const store::Db& db : *store) {
    for (const auto& shard : *db) {
      store::ShardRead r = shard->read();
      total += r.map().len();
    }
  }
  return total;
}

uint64_t count_keys(const command_context::Services& services) { return count_keys(services.store); }

uint64_t keys_the_guard_weighs(const store::Store& store, const replication::ReplState& repl, uint64_t local_keys) {
  if (local_keys == 0 || !store::slot_keys::by_slot()) return local_keys;
  const std::optional<std::vector<bool>> elsewhere = repl.cluster_link.slots_owned_elsewhere();
  // With no usable slot map every local key counts, which makes a refusal more likely, not less.
  if (!elsewhere || elsewhere->size() != store::slot_keys::SLOTS) return local_keys;
  // Cluster mode keeps keys in database 0 alone.
  const std::vector<uint64_t> counts = store::slot_keys::counts(store::db_of(store, 0));
  uint64_t theirs = 0;
  for (std::size_t slot = 0; slot < counts.size(); ++slot)
    if ((*elsewhere)[slot]) theirs += counts[slot];
  // The slot counts are taken after local_keys, so writes in between can make theirs the larger;
  // the min keeps the unsigned result at 0 instead of wrapping.
  return local_keys - std::min(local_keys, theirs);
}

TakeOver cluster_take_over(const replication::ReplState& repl) {
  return [&repl](const std::string& origin, const std::string& reason) {
    return repl.cluster_link.take_over(origin, reason);
  };
}

std::optional<std::string> guard_reason(uint8_t mode, uint64_t ratio, uint64_t local_keys, uint64_t master_keys,
                                        bool origin_known) {
  if (local_keys == 0 || mode == 0) return std::nullopt;
  if (master_keys == 0) return "the master has no keys, and this replica holds " + std::to_string(local_keys);
  // With ratio 50 and 1000 local keys, 499 master keys give 49900 < 50000 and are below; 500 are
  // not.
  const bool below = static_cast<unsigned __int128>(master_keys) * 100 < static_cast<unsigned __int128>(local_keys) * ratio;
  // A known origin brings in the ratio even in mode 1, which otherwise refuses only an empty
  // master.
  if (origin_known && below)
    return "the master restarted without the stream this replica's dataset is from, and holds " +
           std::to_string(master_keys) + " keys, fewer than " + std::to_string(ratio) + "% of the " +
           std::to_string(local_keys) + " this replica holds";
  if (mode == 2 && below)
    return "the master holds " + std::to_string(master_keys) + " keys, fewer than " + std::to_string(ratio) +
           "% of the " + std::to_string(local_keys) + " this replica holds";
  return std::nullopt;
}

std::optional<GuardRefusal> guard_full_sync(uint64_t local_keys, uint64_t master_keys,
                                            const std::optional<std::string>& origin, const TakeOver& take_over) {
  const config::in_force::ReplSettings& s = config::in_force::shared_services().repl;
  const uint8_t mode = s.full_sync_guard.load(std::memory_order_relaxed);
  const uint64_t ratio = std::min<uint64_t>(s.replica_full_sync_guard_ratio.load(std::memory_order_relaxed), 100);
  std::optional<std::string> reason = guard_reason(mode, ratio, local_keys, master_keys, origin.has_value());
  if (!reason) return std::nullopt;
  if (origin && take_over && take_over(*origin, *reason)) return GuardRefusal{true, *reason + "; taking over from it"};
  return GuardRefusal{false, std::move(*reason)};
}

}  // namespace velmor::replica_client
