// acl (users file): loading the users file at start-up. Until access control
// lands there is no users file to load.
#pragma once

namespace velmor::config {
struct Config;
}

namespace velmor::acl {

// Loads `aclfile` (FATAL and exit 1 on failure, INFO "ACL file loaded" on
// success). No-op: no users file loader yet.
void load_acl_file(const config::Config& options);

}  // namespace velmor::acl
