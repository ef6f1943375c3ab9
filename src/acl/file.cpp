#include "acl/file.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::acl {

void load_acl_file(const config::Config&) {}

}  // namespace velmor::acl
