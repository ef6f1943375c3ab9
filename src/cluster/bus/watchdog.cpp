// The bus watchdog.
#include "cluster/bus/loops.h"

namespace velmor::cluster::bus {

void spawn_bus_watchdog() {}

}  // namespace velmor::cluster::bus
