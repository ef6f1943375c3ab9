// commands::pubsub: PUBLISH, SPUBLISH and PUBSUB.
//
// A command family under the handler contract (command_context/context.h): it answers
// nothing for any other name. PUBLISH and SPUBLISH deliver through the hub of
// the context's events publisher (pubsub/hub.h), naming this client as the
// publisher so that its own subscription sees the reply first; PUBSUB reads the
// hub's tables. The subscription commands are answered by the connection task
// (pubsub/subscriptions.h). The family keeps no state.
#pragma once

#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::pubsub {

// PUBLISH, SPUBLISH, PUBSUB; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

// PUBLISH (shard clear) or SPUBLISH (shard set).
Reply publish(CommandContext& ctx, bool shard);

}  // namespace velmor::commands::pubsub
