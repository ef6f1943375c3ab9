// commands::slowlog: the SLOWLOG command (GET, LEN, RESET, HELP) over the
// server's slow log (stats/slowlog.h).
//
// A front of the dispatcher under the handler contract (command_context/context.h):
// it answers SLOWLOG and nothing else. Subcommands are matched without regard
// to ASCII case; an unknown one is quoted back as the client sent it.
#pragma once

#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::slowlog {

// SLOWLOG; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

}  // namespace velmor::commands::slowlog
