// The ACL read check of the label searches (TS.MGET, TS.MRANGE, TS.QUERYINDEX
// and their kin): only keys the user may read through the command are
// returned.
#include "acl/users.h"
#include "base/text.h"
#include "commands/ts_series/series.h"

namespace velmor::commands::ts_series {

KeyReadCheck::KeyReadCheck(const CommandContext& ctx) {
  if (!ctx.services.users || ctx.argv.empty()) return;
  const std::string name = base::ascii_upper(ctx.argv[0]);
  // The user the login holds: none when its name now belongs to another.
  rights_ = ctx.services.users->read_login(ctx.user, ctx.user_incarnation, [&](const ::velmor::acl::AclUser* u) {
    return u != nullptr ? ::velmor::acl::ReachedKeys(*u, name, ctx.argv) : ::velmor::acl::ReachedKeys();
  });
}

bool KeyReadCheck::may_read(std::string_view key) const { return rights_.may_read(key); }

}  // namespace velmor::commands::ts_series
