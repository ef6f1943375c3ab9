// Shared by the generics family's files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "events/keyspace_events.h"
#include "keyspace/expiry.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::generics::detail {

// Lazy expiry and deadline changes are the key-expiry module's (expiry.h).
using commands::helpers::clear_expiry;
using commands::helpers::delete_key_if_expired;
using commands::helpers::expire_on_read;
using commands::helpers::is_expired;
using commands::helpers::lazy_expire_on_read;
using commands::helpers::set_expiry;

// "ERR wrong number of arguments for '<name>' command".
inline Reply arity_error(std::string_view lower_name) {
  return resp::write::resp_error(resp::errors::wrong_arity(lower_name));
}
// Raises a generic-class keyspace event.
inline void notify(const CommandContext& ctx, uint64_t db, std::string_view event, std::string_view key) {
  events::notify(ctx.services.events.get(), db, events::GENERIC, event, key);
}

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

}  // namespace velmor::commands::generics::detail
