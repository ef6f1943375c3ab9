// replication::script_feed (effect lists): the commands a running write
// records as its exact effect, propagated in its place.
//
// Some writes cannot be rewritten from their arguments and reply: which hash
// fields had their deadline changed or removed, which pending stream entries
// were claimed, what an idempotent XADD or an approximate trim really did,
// what INCREX finally stored. Their families record, while they run, the
// commands that reproduce what they did; after the command the rewriting
// (script_feed.h) takes the list and propagates it instead of the command.
//
// One list per thread: a family begins it once its arguments are accepted and
// before it changes anything, appends every change, and the write side effects
// take it right after the command on the same thread. A list never taken (an
// error reply, nothing changed, no observer) is discarded by the thread's next
// begin or take.
//
// Concurrency: the list and CHANGED are thread-local; no lock. Relies on a
// command and its side effects running on one thread with no other command in
// between.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::command_context {
struct CommandContext;
}
namespace velmor::replication::script_feed {

// One command: its words, the name first.
using Command = std::vector<std::string>;
using CommandList = std::vector<Command>;

// Set by the families at their recording sites; the pipeline counts an
// XREADGROUP as a change only when it is set. Both begins clear it.
extern constinit thread_local bool CHANGED;

// Clears CHANGED and starts recording with an empty list (any held list is
// discarded).
void effects_begin() noexcept;
// Clears CHANGED; starts recording when the running command's writes are
// observed (replication::write_is_observed), else leaves the thread not
// recording. Any held list is discarded. Whether it records.
bool effects_begin_if_read(const command_context::CommandContext& ctx);
// While recording, appends a copy of `command`; otherwise drops it.
void effect_of_metadata(std::span<const std::string_view> command);
// The same, taking the words over.
void effect_of_metadata(Command command);
// The thread's list, handed over; the thread stops recording. Empty when it
// was not recording.
CommandList effects_take() noexcept;
// A copy of the list recorded so far, leaving it in place (tests).
CommandList recorded_effects();

}  // namespace velmor::replication::script_feed
