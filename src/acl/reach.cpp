/*
 * Tests a key against the stored globs until one matches; an empty list without the flag refuses.
 */
#include "acl/reach.h"

#include <algorithm>

#include "base/glob.h"

namespace velmor::acl {

bool ReachedKeys::may_read(std::string_view key) const {
  if (all_) return true;
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::string& p) { return base::glob::matches(p, key); });
}

}  // namespace velmor::acl
