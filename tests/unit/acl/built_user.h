// The user "u" made with the given rules, each of which must apply: the user
// most ACL tests judge.
#pragma once

#include <initializer_list>
#include <string_view>

#include <gtest/gtest.h>

#include "acl/rules.h"
#include "acl/users.h"

namespace velmor::acl::test {

inline AclUser built(std::initializer_list<std::string_view> rules) {
  AclUser u = AclUser::make("u");
  for (std::string_view r : rules) EXPECT_FALSE(apply_rule(u, r)) << r;
  return u;
}

}  // namespace velmor::acl::test
