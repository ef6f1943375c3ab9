/*
 * Writes and removes whole values by key, holding one shard's write lock just for the map change.
 * The entry that leaves the map is moved into a local declared outside the locked block, so
 * destroying a large value does not hold up other users of the shard.
 */
#include <optional>
#include <utility>

#include "commands/helpers/helpers.h"
#include "store/entry.h"

namespace velmor::commands::helpers {

void store_value(const store::Store& s, uint64_t db, std::string_view key, types::VelmorValue value) {
  store_value_expiring(s, db, key, std::move(value), std::nullopt);
}

void store_value_expiring(const store::Store& s, uint64_t db, std::string_view key, types::VelmorValue value,
                          std::optional<WallTime> deadline) {
  std::optional<uint64_t> ms;
  // unix_ms turns a deadline before the epoch into 0, which is still a deadline and not the same
  // as none.
  if (deadline) ms = unix_ms(*deadline);
  std::optional<store::entry::Taken> old;
  {
    store::ShardWrite w = store::shard_for(s, db, key).write();
    old = w.map().insert_expiring(key, std::move(value), ms);
  }
  // `old` is released here, after the unlock and the announcement.
}

std::optional<types::VelmorValue> take_key(const store::Store& s, uint64_t db, std::string_view key) {
  std::optional<store::entry::Taken> taken;
  {
    store::ShardWrite w = store::shard_for(s, db, key).write();
    taken = w.map().remove(key);
  }
  if (!taken) return std::nullopt;
  return std::move(*taken).into_value(false);
}

bool delete_key(const store::Store& s, uint64_t db, std::string_view key) {
  return take_key(s, db, key).has_value();
}

}  // namespace velmor::commands::helpers
