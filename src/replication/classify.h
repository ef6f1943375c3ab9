// replication (write classification): the replication stream's names for the
// command table's write classification (command_table/write_class.h), which
// CLIENT PAUSE's write test shares from below this layer.
#pragma once

#include "command_table/write_class.h"

namespace velmor::replication {

using command_table::command_mutates_for_replication;
using command_table::is_denied_on_readonly_replica;
using command_table::is_write_command;
using command_table::pfdebug_mutates;

}  // namespace velmor::replication
