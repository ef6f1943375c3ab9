// commands::backup: the BACKUP command (START, LIST, SEAL, ABORT, STATUS,
// CLEANUP, HELP) over the online backup of persistence/backup.
//
// A front of the dispatcher under the handler contract (command_context/context.h):
// it answers BACKUP and nothing else.
//
// SEAL must wait for the backup worker to finish the incremental file (up to
// 120 s). On a worker thread (a context with Parking) it never waits there:
// the first run detaches the tap and hands the wait and the file work to a
// thread of their own, then the request is held and run again until that
// thread has answered (the DEBUG SLEEP pattern); the answer is kept per
// connection on the worker's thread. A plain thread waits in place.
#pragma once

#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::backup {

// BACKUP; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

}  // namespace velmor::commands::backup
