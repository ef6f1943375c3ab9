// The ACL read check of the label searches (TS.MGET, TS.MRANGE, TS.QUERYINDEX
// and their kin): only keys the user may read are returned.
#include "acl/users.h"
#include "commands/ts_series/series.h"

namespace velmor::commands::ts_series {

KeyReadCheck::KeyReadCheck(const CommandContext& ctx) : ctx_(ctx) {
  if (!ctx.services.users) return;
  all_ = ctx.services.users->read_login(ctx.user, ctx.user_incarnation, [](const acl::AclUser* u) {
    return u != nullptr && acl::holds_all_keys(*u);
  });
}

bool KeyReadCheck::may_read(std::string_view key) const {
  if (all_) return true;
  if (!ctx_.services.users) return false;
  return ctx_.services.users->read_login(ctx_.user, ctx_.user_incarnation, [&](const acl::AclUser* u) {
    return u != nullptr && acl::may_read_key(*u, key);
  });
}

}  // namespace velmor::commands::ts_series
