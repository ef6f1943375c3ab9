// process::release_check: the start-up question to the release page whether a
// newer release exists. Not built yet: the check is never started.
#pragma once

#include <cstdint>

namespace velmor::config {
struct Config;
}

namespace velmor::process::release_check {

// Release check: starts the "update-check" thread when the check is enabled
// and waits at most 1.5 s for its notice. No-op: no release check yet.
void wait_for_release_check(const config::Config& options);

}  // namespace velmor::process::release_check
