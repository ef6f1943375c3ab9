#include "cluster/start.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::cluster {

void load_cluster_state(const config::Config&) {}
void log_cluster_identity(const config::Config&) {}
void start_cluster_and_replication(const config::Config&) {}

}  // namespace velmor::cluster
