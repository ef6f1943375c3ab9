#include "replication/hub.h"

#include "persistence/snapshot/files.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::replication {

void start_replication_hub(const config::Config&) {}
void end_replication_stream() {}
void wait_for_replicas(uint64_t) {}
void take_replication_save_lock() {}
bool is_replica() { return false; }
void report_replicas(uint64_t, uint64_t) {}
bool in_full_sync() { return false; }
bool take_role_lock_for_save() { return true; }
void release_role_lock() {}
// The caller holds the checkpoint lock (the shutdown's exclusive section).
std::optional<std::string> save_dataset() {
  const store::Store s = persistence::snapshot::saved_store();
  if (!s) return std::nullopt;
  return persistence::snapshot::save_dataset_with(s);
}
void note_clean_exit() {}

}  // namespace velmor::replication
