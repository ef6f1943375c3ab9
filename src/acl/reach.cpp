#include "acl/reach.h"

#include <algorithm>

#include "acl/check.h"
#include "base/glob.h"

namespace velmor::acl {

namespace {

// Whether one permission set, alone, allows the command with the keys and
// channels it names: the check of a user that is on and holds only that set.
bool set_allows(const std::string& commands, const std::vector<KeyPattern>& keys,
                const std::vector<std::string>& channels, std::string_view name,
                std::span<const std::string_view> argv) {
  AclUser alone;
  alone.enabled = true;
  alone.commands = commands;
  alone.keys = keys;
  alone.channels = channels;
  return !check_permission(alone, name, argv);
}

}  // namespace

ReachedKeys::ReachedKeys(const AclUser& user, std::string_view name, std::span<const std::string_view> argv) {
  if (!user.enabled) return;
  if (user.commands == "+@all" &&
      std::any_of(user.keys.begin(), user.keys.end(), [](const KeyPattern& p) { return p.all_keys(); })) {
    all_ = true;
    return;
  }
  auto take = [&](const std::vector<KeyPattern>& keys) {
    for (const KeyPattern& p : keys) {
      if (!p.read) continue;
      if (p.pattern == "*") all_ = true;
      patterns_.push_back(p.pattern);
    }
  };
  if (set_allows(user.commands, user.keys, user.channels, name, argv)) take(user.keys);
  for (const Selector& s : user.selectors)
    if (!all_ && set_allows(s.commands, s.keys, s.channels, name, argv)) take(s.keys);
  if (all_) patterns_.clear();
}

bool ReachedKeys::may_read(std::string_view key) const {
  if (all_) return true;
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::string& p) { return base::glob::matches(p, key); });
}

}  // namespace velmor::acl
