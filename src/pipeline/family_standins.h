// The command families and dispatcher fronts that do not exist yet.
//
// Each stand-in follows the handler contract (commands/context.h) and answers
// nothing, so its commands reach the unknown-command error. A family that lands
// deletes its line here and in family_standins.cpp and declares `handle` in its
// own header; the dispatcher (commands/dispatch.cpp) includes that header.
#pragma once

#include <string_view>

#include "pipeline/command.h"

#include "commands/generics/generics.h"  // NOLINT: the generics family has landed
namespace velmor::commands::sets { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::lists { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::hash { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::zset { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::geo { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::streams { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::pubsub { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::memory { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::acl { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::cluster {
MaybeReply handle(CommandContext& ctx, std::string_view name);
MaybeReply handle_migrate(CommandContext& ctx, std::string_view name);
}  // namespace velmor::commands::cluster
namespace velmor::commands::json { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::ts { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::vector { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::vset { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::array { MaybeReply handle(CommandContext& ctx, std::string_view name); }

// The dispatcher's fronts.
namespace velmor::commands::slowlog { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::latency { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::hotkeys { MaybeReply handle(CommandContext& ctx, std::string_view name); }
namespace velmor::commands::backup { MaybeReply handle(CommandContext& ctx, std::string_view name); }
