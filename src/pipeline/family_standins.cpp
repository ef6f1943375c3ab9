/*
 * Gives the family entry points declared in the header a body that ignores its arguments and
 * returns no reply, leaving the context untouched.
 */
#include "pipeline/family_standins.h"

// The qualified name can only define a function its namespace already declares, so a line below
// without a matching declaration does not compile.
#define VELMOR_STANDIN_FAMILY(ns, fn) \
  MaybeReply ns::fn(CommandContext&, std::string_view) { return std::nullopt; }

namespace velmor::commands {
VELMOR_STANDIN_FAMILY(sets, handle)
VELMOR_STANDIN_FAMILY(lists, handle)
VELMOR_STANDIN_FAMILY(hash, handle)
VELMOR_STANDIN_FAMILY(zset, handle)
VELMOR_STANDIN_FAMILY(geo, handle)
VELMOR_STANDIN_FAMILY(streams, handle)
VELMOR_STANDIN_FAMILY(pubsub, handle)
VELMOR_STANDIN_FAMILY(memory, handle)
VELMOR_STANDIN_FAMILY(acl, handle)
VELMOR_STANDIN_FAMILY(cluster, handle)
VELMOR_STANDIN_FAMILY(cluster, handle_migrate)
VELMOR_STANDIN_FAMILY(json, handle)
VELMOR_STANDIN_FAMILY(ts, handle)
VELMOR_STANDIN_FAMILY(vector, handle)
VELMOR_STANDIN_FAMILY(vset, handle)
VELMOR_STANDIN_FAMILY(array, handle)
VELMOR_STANDIN_FAMILY(slowlog, handle)
VELMOR_STANDIN_FAMILY(latency, handle)
VELMOR_STANDIN_FAMILY(hotkeys, handle)
VELMOR_STANDIN_FAMILY(backup, handle)
}  // namespace velmor::commands
