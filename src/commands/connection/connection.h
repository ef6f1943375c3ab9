// commands::connection: the connection commands PING, ECHO and SELECT.
//
// A command family under the handler contract (command_context/context.h): offered
// the commands by the dispatcher, it answers nothing for any other name. The
// arity table has refused wrong counts already; the family checks them again
// with its own messages. SELECT changes only this connection's selected
// database, through the context's `db` cell, and only after both checks pass.
//
// Hot path: PING is the cheapest command; its reply fits a string's inline
// storage and allocates nothing.
#pragma once

#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::connection {

// PING, ECHO, SELECT; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

}  // namespace velmor::commands::connection
