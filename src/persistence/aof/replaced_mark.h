// persistence::aof (replaced mark): the durable note that the live dataset was
// replaced wholesale (a replica's full sync) and the files on disk no longer
// rebuild it.
//
// After the swap, dump.vmr and the log still describe the dataset that was
// dropped, while the log writer goes on appending the new dataset's records to
// them: replayed together they rebuild neither dataset. The mark
// "dump.vmr.replaced" is made durable before the swap and stays until a save
// or checkpoint whose freeze came after the swap has installed its dump.vmr.
// A start with the log on that finds it keeps dump.vmr, its companions and
// every log file aside (renamed "superseded.<ms>.<n>.<name>", never removed)
// and starts empty; a replica then syncs again from its master. A start with
// the log off loads dump.vmr alone, which is always one whole dataset, and
// leaves the mark for a later start with the log on.
//
// Concurrency: marking and clearing serialise on one mutex that is held only
// around the file operations, never while waiting for the write gate. The
// replacement count moves only under the write gate's cut, so a freeze (also
// under a cut) sees whether it came before or after each swap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::persistence::aof {

inline constexpr std::string_view REPLACED_MARK_FILE = "dump.vmr.replaced";

// Before the swap (outside the cut): writes the mark durably (temporary name,
// fsync, rename, directory fsync). None, or the error text; on an error the
// swap must not happen.
std::optional<std::string> mark_dataset_replaced();
// REQUIRES: the write gate's cut, right at the swap that follows a mark.
void note_dataset_replaced() noexcept;
// REQUIRES: the write gate's cut. The count a freeze taken in that cut saw.
uint64_t replacements_seen() noexcept;
// After a dump.vmr frozen with `seen` is installed: removes the mark unless a
// later swap was marked meanwhile. Failures are logged and leave the mark.
void clear_replaced_mark(uint64_t seen);

// Start-up with the log on, before dump.vmr is loaded: when the mark is there,
// keeps the dataset files aside, removes the mark and warns. True when it did.
// A failure ends the process (the mixed files are never loaded).
bool set_aside_replaced_dataset();

}  // namespace velmor::persistence::aof
