// persistence::aof (replaced mark): the durable note that the live dataset was
// dropped wholesale (a replica's full sync that frees its keys before loading
// its master's) while the files on disk still rebuild the dataset dropped.
//
// A full sync with the log on puts the master's dataset on disk before it goes
// live (checkpoint.h, replace_dataset_on_disk), so the files rebuild one whole
// dataset at every step. Only the drop that comes first on the flush-first
// path leaves the live dataset (empty) apart from the files. The mark
// "dump.vmr.replaced" records, in the cut of that drop, where the files stood:
// dump.vmr's generation and the log's head and length, once every record of
// the dropped dataset is written. A start with the log on that finds it:
//  - dump.vmr of another generation: a later save or sync put a whole dataset
//    on disk, and the mark is stale: removed, and the start recovers as usual;
//  - the log as recorded: nothing was logged since the drop, and the files
//    still rebuild the dataset from before the sync: removed, and loaded;
//  - else (writes made on the emptied dataset after a load that failed): the
//    files would rebuild a mix, so dump.vmr, its companions and every log
//    file are kept aside (renamed "superseded.<ms>.<n>.<name>", never removed)
//    and the start is empty. A mark of an earlier release (no position) is
//    taken that way too.
// A start with the log off loads dump.vmr alone, which is always one whole
// dataset, and leaves the mark for a later start with the log on.
//
// Concurrency: marking and clearing serialise on one mutex that is held only
// around the file operations. The drop's mark is written under the write
// gate's cut (no writer can wait on that mutex). The replacement count moves
// only under the cut, so a freeze (also under a cut) sees whether it came
// before or after each drop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::persistence::aof {

inline constexpr std::string_view REPLACED_MARK_FILE = "dump.vmr.replaced";

// What a mark on disk says of the files as they stand.
enum class MarkFinding : uint8_t {
  None,       // no mark
  Stale,      // dump.vmr was saved since the drop: the files rebuild a later dataset
  AsDropped,  // nothing logged since the drop: they rebuild the dataset from before it
  Mixed,      // writes logged since on the emptied dataset (or a mark of an earlier release)
};
MarkFinding find_replaced_mark();

// REQUIRES: the write gate's cut, right before the drop; the log on. Writes
// the log's queued records, then the mark with where the files stand,
// durably (temporary name, fsync, rename, directory fsync), and counts the
// drop. None, or the error text; on an error the drop must not happen.
std::optional<std::string> mark_dataset_dropped();
// The files rebuild a dataset that goes live (or has): the mark of an earlier
// drop no longer applies. Failures are logged; the mark is stale then
// (dump.vmr's generation moved on), which a start recognises.
void remove_replaced_mark();
// REQUIRES: the write gate's cut. The count a freeze taken in that cut saw.
uint64_t replacements_seen() noexcept;
// After a dump.vmr frozen with `seen` is installed: removes the mark unless a
// later swap was marked meanwhile. Failures are logged and leave the mark.
void clear_replaced_mark(uint64_t seen);

// Start-up with the log on, before dump.vmr is loaded: settles a mark found
// there (header). True when it kept the dataset files aside. A failure ends
// the process (the mixed files are never loaded).
bool set_aside_replaced_dataset();

}  // namespace velmor::persistence::aof
