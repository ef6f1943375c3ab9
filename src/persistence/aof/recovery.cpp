#include "persistence/aof/recovery.h"

#include "persistence/snapshot/files.h"

// The log is not built yet: each call but the checkpoint lock does nothing (see
// the header).
namespace velmor::persistence::aof {

Recovery recover_dataset(const config::Config&) { return {}; }
void start_aof_rewrite() {}
void start_aof_writer(const config::Config&) {}
void close_aof_sender() {}
// Held by the shutdown thread until the process ends (the final save runs under it).
void take_checkpoint_lock() { snapshot::CHECKPOINT_LOCK.lock(); }
void release_checkpoint_lock() { snapshot::CHECKPOINT_LOCK.unlock(); }

}  // namespace velmor::persistence::aof
