// pipeline::command: the family contract (commands/context.h) under the names
// the pipeline's own files use.
#pragma once

#include "cluster/state.h"
#include "commands/context.h"
#include "replication/state.h"
#include "vector/indexes.h"

namespace velmor::pipeline {

using commands::Argv;
using commands::CommandContext;
using commands::Handle;
using commands::MaybeReply;
using commands::Parking;
using commands::Reply;
using commands::Services;

using base::ascii_upper;
using base::is_listed;
using base::is_word;
using base::name_is;
using base::sorted_unique;

}  // namespace velmor::pipeline
