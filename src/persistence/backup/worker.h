// persistence::backup (worker): the thread behind BACKUP START and the tap
// it reads. Internal to the backup module: the record's code starts the
// worker and detaches its tap; nothing else calls these.
#pragma once

#include <cstdint>
#include <string>

#include "persistence/backup/backup.h"

namespace velmor::persistence::backup {

// The backup worker of `seq` ("velmor-backup"): freezes the dataset and
// attaches tap `tap` under one write-gate cut, writes the base image, then
// collects the incremental file until the tap is detached.
void run_worker(const std::string& dir, uint64_t seq, uint64_t tap, Handles handles);

// Detaches a tap under the write gate, so the incremental file ends between
// two writes. An id no longer attached is ignored.
// REQUIRES: BACKUP_MU is not held (the gate is cut here).
void close_tap(replication::ReplState& repl, uint64_t tap) VELMOR_EXCLUDES(BACKUP_MU);

}  // namespace velmor::persistence::backup
