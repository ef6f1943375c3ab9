#include "process/release_check.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::process::release_check {

void wait_for_release_check(const config::Config&) {}

}  // namespace velmor::process::release_check
