// The command families and dispatcher fronts that do not exist yet.
//
// Each stand-in follows the handler contract (commands/context.h) and answers
// nothing, so its commands reach the unknown-command error. A family that lands
// deletes its line here and in family_standins.cpp and declares `handle` in its
// own header; the dispatcher (commands/dispatch.cpp) includes that header.
#pragma once

#include <string_view>

#include "commands/context.h"

#include "commands/generics.h"  // NOLINT: the generics family has landed
namespace commands::sets { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::lists { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::hash { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::zset { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::geo { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::streams { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::pubsub { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::memory { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::acl { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::cluster {
MaybeReply handle(CommandContext& ctx, std::string_view name);
MaybeReply handle_migrate(CommandContext& ctx, std::string_view name);
}  // namespace commands::cluster
namespace commands::json { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::ts { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::vector { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::vset { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::array { MaybeReply handle(CommandContext& ctx, std::string_view name); }

// The dispatcher's fronts.
namespace commands::slowlog { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::latency { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::hotkeys { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace commands::backup { MaybeReply handle(CommandContext& ctx, std::string_view name); }
