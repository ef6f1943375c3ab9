// Shared by the generics family's files only.
//
// The lazy-expiry helpers here are the family's own until the key-expiry
// module provides commands::helpers::is_expired / delete_key_if_expired /
// expire_on_read / set_expiry / clear_expiry with their full announcement
// (WATCH, tracking, propagation); they then move there. A deletion queues the
// key in the shard's expired-on-write list so the shard guard announces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/context.h"
#include "commands/helpers.h"
#include "resp/write.h"

namespace commands::generics::detail {

// The key exists with a deadline strictly below now and expiry is not held.
bool is_expired(const store::Store& s, uint64_t db, std::string_view key);
// Deletes the key when it is expired (announced as expired); true when the
// caller is to treat it as gone.
bool delete_key_if_expired(const store::Store& s, uint64_t db, std::string_view key);
// Read-path lazy expiry of a key found expired (no client pause exists yet).
inline void expire_on_read(const store::Store& s, uint64_t db, std::string_view key) {
  (void)delete_key_if_expired(s, db, key);
}
// is_expired then expire_on_read; true when the key had expired.
inline bool lazy_expire_on_read(const store::Store& s, uint64_t db, std::string_view key) {
  if (!is_expired(s, db, key)) return false;
  expire_on_read(s, db, key);
  return true;
}
// Sets a live key's deadline (unix ms); false when absent.
bool set_expiry(const store::Store& s, uint64_t db, std::string_view key, uint64_t deadline_ms);
// Removes a live key's deadline; true when it had one.
bool clear_expiry(const store::Store& s, uint64_t db, std::string_view key);

// "ERR wrong number of arguments for '<name>' command".
inline Reply arity_error(std::string_view lower_name) {
  return resp::write::resp_error("ERR wrong number of arguments for '" + std::string(lower_name) + "' command");
}
// Raises a generic-class keyspace event.
void notify(const CommandContext& ctx, uint64_t db, std::string_view event, std::string_view key);

// Branches (one file each).
Reply expire_command(CommandContext& ctx, std::string_view name);
Reply persist(CommandContext& ctx);
Reply rename(CommandContext& ctx, bool nx);
Reply copy(CommandContext& ctx);
Reply move(CommandContext& ctx);
Reply swapdb(CommandContext& ctx);
Reply keys(CommandContext& ctx);
Reply scan(CommandContext& ctx);
Reply randomkey(CommandContext& ctx);
Reply object(CommandContext& ctx);
Reply sort(CommandContext& ctx, bool read_only);
Reply dump(CommandContext& ctx);
Reply restore(CommandContext& ctx);

}  // namespace commands::generics::detail
