#include "persistence/aof/recovery.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::persistence::aof {

Recovery recover_dataset(const config::Config&) { return {}; }
void start_aof_rewrite() {}
void start_aof_writer(const config::Config&) {}
void close_aof_sender() {}
void take_checkpoint_lock() {}
void release_checkpoint_lock() {}

}  // namespace velmor::persistence::aof
