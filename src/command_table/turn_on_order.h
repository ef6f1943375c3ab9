// command_table (turn-on order): which commands a transaction's turn-on of
// the append-only log may not run ahead of.
//
// A queued CONFIG SET appendonly yes is done before the transaction's queue
// runs (its snapshot is written whole, off the worker, with no gate held). A
// command queued before it does the same either way unless it shows the
// difference: it reads what the turn-on changes (the appendonly setting,
// INFO's persistence section, WAITAOF's count, the last save), changes it
// (a turn-off, a rewrite), or changes who runs what follows (AUTH, HELLO
// with AUTH, the ACL changes of a user), whose rights the turn-on would then
// be judged by out of order. The row's TurnOnOrder column says which
// (command_table/table.h); this reads its arguments where the column asks.
//
// Callers: MULTI's queueing and EXEC (commands/transaction).
//
// Concurrency: pure. Not on the per-command path: asked only of the commands
// queued before a turn-on.
#pragma once

#include <span>
#include <string_view>

namespace velmor::command_table {

// Whether the command `argv` (argv[0] its name as sent), queued before a
// turn-on of the log in one transaction, would show that the turn-on ran
// first.
bool shows_turn_on_ahead(std::span<const std::string_view> argv);

}  // namespace velmor::command_table
