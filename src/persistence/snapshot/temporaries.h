// persistence::snapshot (temporaries): the temporary name a save or checkpoint
// writes its snapshot under before installing it as dump.vmr, and the
// start-up sweep of those an earlier process left behind.
//
// The name is "dump.vmr.<pid>.<seq>.tmp" in the data directory: the writing
// process's id, then a sequence number of that process's saves. A process
// killed while it writes one (kill -9, a crash, power loss) leaves the file,
// as large as the dataset, and no later save of another process reuses its
// name: without the sweep such files pile up for ever.
//
// Concurrency: the sweep runs once, on the start-up thread, before this
// process can save (no listener, no background thread yet).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::persistence::snapshot {

// The temporary name of this process's save number `seq`.
std::string temporary_dump_name(uint64_t seq);

// The process id of a temporary snapshot name; none for any other name.
std::optional<uint64_t> temporary_dump_pid(std::string_view name) noexcept;

// Removes the temporary snapshots in the working directory (the data
// directory) that no running save can be writing, with one WARN line each.
// `dir_locked`: this process holds the data directory's lock, which keeps any
// other server out, so every one of them is stale, whatever its process id
// now names (ids are reused). Without the lock, one whose process id names a
// running process other than this one is left alone.
// REQUIRES: no save or checkpoint has started in this process.
void remove_stale_temporaries(bool dir_locked);

}  // namespace velmor::persistence::snapshot
