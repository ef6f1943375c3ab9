// replication::script_feed: the deterministic commands that stand for an
// executed write.
//
// Most writes stand for themselves. The hash field-deadline commands (HEXPIRE,
// HPEXPIRE, HEXPIREAT, HPEXPIREAT, HPERSIST, HSETEX, HGETEX) record effect
// commands instead, with absolute millisecond deadlines, so that replicas and
// the log apply exactly what the master did whatever their clocks say; the
// stream commands XADD, XTRIM, XREADGROUP, XCLAIM and XAUTOCLAIM record the
// deterministic commands of what they did (generated IDs, exact trims, one
// claim per delivered entry), so that replicas repeat it exactly; HIMPORT
// stands for the commands its feed answers (installed by the HIMPORT module,
// which sits above this layer).
//
// Concurrency: the effect list and CHANGED are per thread and cover one
// command: effects_begin_if_read starts them, commands_for_propagation reads
// them after the command, on the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace velmor::commands {
struct CommandContext;
}
namespace velmor::replication::script_feed {
// Set by a handler that recorded an effect for propagation.
extern constinit thread_local bool CHANGED;

// Empties the thread's effect list and CHANGED; starts recording when the
// running command's writes will be seen (log, taps, replicas). Whether it did.
bool effects_begin_if_read(const commands::CommandContext& ctx);
// Appends a copy of `argv` to the running command's effect list; dropped when
// no list is recording.
void effect_of_metadata(std::span<const std::string_view> argv);
// The effects recorded since the last effects_begin_if_read (tests).
std::vector<std::vector<std::string>> recorded_effects();

// The commands that stand for one HIMPORT call (client id, its arguments).
using ImportFeed = std::vector<std::vector<std::string>> (*)(uint64_t client_id,
                                                              std::span<const std::string_view> argv);
// Installs the HIMPORT feed (idempotent).
void set_import_feed(ImportFeed feed) noexcept;

// The deterministic commands that stand for the executed write: the recorded
// effects for the field-deadline commands (none when none was recorded), the
// HIMPORT feed's commands for HIMPORT, else the command itself. The views stay
// valid until the thread's next command.
std::vector<std::span<const std::string_view>> commands_for_propagation(
    const commands::CommandContext& ctx, std::string_view name, std::span<const std::string_view> argv,
    std::string_view reply);
}  // namespace velmor::replication::script_feed
