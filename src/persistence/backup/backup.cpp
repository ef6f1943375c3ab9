#include "persistence/backup/backup.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::persistence::backup {

void report_backup_leftovers(const config::Config&) {}

}  // namespace velmor::persistence::backup
