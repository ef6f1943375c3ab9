// cluster::bus (watchdog and test control): the thread "velmor-bus-watch"
// that warns when the bus thread has not ticked for more than 10 s (and says
// so again when it recovers), and the bus control file of the tests.
//
// `VELMOR_TEST_BUS_CONTROL` names a file, read once at the first tick. Its
// trimmed contents steer the bus at every tick: "stall" blocks the bus thread
// until the file says something else (the watchdog then sees the silence),
// "mute" sets TEST_BUS_MUTED, anything else (or no readable file) clears it.
// Without the variable nothing changes.
//
// Concurrency: `apply_test_bus_control` runs on the bus thread (the stall
// blocks it on purpose); the watchdog only reads the state's tick time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::cluster::bus {

// The control file's path, from the environment on first use.
const std::optional<std::string>& test_bus_control();
// The file's contents with white space trimmed at both ends; "" when it
// cannot be read.
std::string read_bus_control(const std::string& path);
// Called at the start of every failure-detection tick.
void apply_test_bus_control();

// What the watchdog does with one look at the tick time (pure, for tests):
// the line to log, if any; `warned` is its state between looks. Both times
// are monotonic milliseconds, the tick's 0 when the bus never ticked.
std::optional<std::string> watchdog_look(uint64_t ticked_ms, uint64_t now_ms, bool& warned);

}  // namespace velmor::cluster::bus
