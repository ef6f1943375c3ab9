// persistence::backup: online backups (base image, incremental log, manifest).
// Until they land there is no backup directory to look at.
#pragma once

namespace velmor::config {
struct Config;
}

namespace velmor::persistence::backup {

// Backup leftovers: reports interrupted or sealed backups found in the backup
// directory and restores the backup sequence. No-op: no online backup yet.
void report_backup_leftovers(const config::Config& options);

}  // namespace velmor::persistence::backup
