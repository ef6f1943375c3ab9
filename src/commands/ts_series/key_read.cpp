// The ACL read check of the label searches (TS.MGET, TS.MRANGE, TS.QUERYINDEX
// and their kin): only keys the user may read through the command are
// returned.
#include "acl/check.h"
#include "base/text.h"
#include "command_table/table.h"
#include "commands/ts_series/series.h"

namespace velmor::commands::ts_series {

KeyReadCheck::KeyReadCheck(const CommandContext& ctx) {
  if (!ctx.services.users || ctx.argv.empty()) return;
  const std::string name = base::ascii_upper(ctx.argv[0]);
  // The user the login holds: none when its name now belongs to another.
  rights_ = ::velmor::acl::reached_keys(*ctx.services.users, ctx.user, ctx.user_incarnation,
                                        command_table::find_command(name), name, ctx.argv);
}

bool KeyReadCheck::may_read(std::string_view key) const { return rights_.may_read(key); }

}  // namespace velmor::commands::ts_series
