// acl (reach): the read right a command has over keys it reaches by their
// content instead of by the names among its arguments — series picked by
// their labels (TS.MGET, TS.MRANGE, TS.MREVRANGE, TS.QUERYINDEX,
// TS.QUERYLABELS), keys a SORT pattern builds from the elements it sorts.
//
// The permission check judged the command and the keys it names; a key
// found later is judged here against the same thing: the permission sets of
// the user that allow that command. A set that does not allow the command
// lends it none of its keys — a selector that may only run EXISTS on
// secret:* does not let TS.MGET read the series there, and an own set holding
// every key but no command does not let a SORT its selector allows read them
// through its patterns.
//
// Callers: the time-series label searches and SORT's BY and GET patterns.
//
// Built by acl::reached_keys (acl/check.h) from the thread's compiled copy of
// the login's user, with the same verdict per set as the permission check
// itself; it keeps its own copy of the patterns, used without any lock.
//
// Hot path: a user whose own set allows every command on every key (the open
// default user) is answered without a pattern copied.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace velmor::acl {

class ReachedKeys {
 public:
  // Reads nothing: the user the table lacks.
  ReachedKeys() = default;
  // Reads every key.
  static ReachedKeys every_key() {
    ReachedKeys r;
    r.all_ = true;
    return r;
  }
  // Reads the keys these patterns (globs) match.
  explicit ReachedKeys(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  // Whether a set that allows the command reads every key (a "*" pattern
  // with the read right).
  bool reads_all() const { return all_; }
  bool may_read(std::string_view key) const;

 private:
  bool all_ = false;
  std::vector<std::string> patterns_;  // the read patterns of the allowing sets
};

}  // namespace velmor::acl
