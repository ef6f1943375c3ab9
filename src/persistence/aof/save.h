// persistence::aof (save): SAVE-style saves of the whole dataset, with the log
// on or off. With the log on a save is a checkpoint (checkpoint.h); with it
// off it freezes the dataset, writes dump.vmr and records beside it the log
// files as they are, so that a later start with the log on can tell whether
// they still continue that dump.
//
// Callers: replication's resync-point saves (SAVE, BGSAVE, the shutdown save,
// a replica's save after a full sync) and the checkpoint with the log off.
//
// Concurrency: the callers hold snapshot::CHECKPOINT_LOCK (save_dataset takes
// it itself). The freeze runs under the write-gate cut; the log lock is taken
// only after the cut is released.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "store/store.h"

namespace velmor::persistence::aof {

// SAVE and BGSAVE: the checkpoint lock (only tried when the calling thread is
// inside the write gate), then `save_dataset_with`. None on success, else the
// error text.
std::optional<std::string> save_dataset(const store::Store& s);
// The save itself, under the checkpoint lock: with the log on a checkpoint;
// else cut, freeze, write a temporary file, install it with the log files
// recorded, count it in INFO (rdb_saves, rdb_last_save_time). `under_cut`
// runs while the cut is held, before the freeze (replication notes the stream
// position of the frozen dataset there).
std::optional<std::string> save_dataset_with(const store::Store& s,
                                             const std::function<void()>& under_cut = nullptr);

// Before a dump.vmr saved with the log off is installed with the log files
// recorded: every record queued so far goes into the log and to disk, so the
// recorded fingerprints cover what the snapshot holds.
void flush_log_for_record();

// Before a dump.vmr that the log files on disk do not continue is installed
// (a save with the log off, a turn-on's snapshot). While its install is under
// way dump.vmr.gen names the new dump beside the old dump.vmr, and a start
// with the log on replays what log files it finds onto the old one: those it
// would not replay now (older than dump.vmr, which holds their writes) go
// first, and so do those of an earlier run, which are not part of the dataset
// in memory (kept aside). What is left goes on from the old dump.vmr. An old
// log closed here is no longer held open. REQUIRES: the checkpoint lock, and
// the log off or a turn-on's new log open. None or the error text.
std::optional<std::string> settle_old_logs_for_install();

}  // namespace velmor::persistence::aof
