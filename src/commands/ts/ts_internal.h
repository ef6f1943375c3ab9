// commands::ts internals: the command entries the dispatcher reaches and the
// small steps they share. Internal because nothing outside the family should
// run a command body without the dispatcher's name test.
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/ts/ts.h"

namespace velmor::commands::ts {

Reply ts_add(CommandContext& ctx);
Reply ts_madd(CommandContext& ctx);
// TS.INCRBY with direction +1.0, TS.DECRBY with -1.0.
Reply ts_incrby(CommandContext& ctx, double direction);
Reply ts_get(CommandContext& ctx);
Reply ts_info(CommandContext& ctx);
Reply ts_mget(CommandContext& ctx);
Reply ts_queryindex(CommandContext& ctx);
Reply ts_querylabels(CommandContext& ctx);
Reply ts_createrule(CommandContext& ctx);
Reply ts_deleterule(CommandContext& ctx);

// update_label_index on the context's index and database, after withdrawing
// the entries of series that died. REQUIRES: no shard or series lock held.
void enter_labels(const CommandContext& ctx, std::string_view key, const types::TsInner::Labels* old_labels,
                  const LabelList& new_labels);

// ":" and the unsigned decimal: replayed timestamps may pass INT64_MAX.
Reply integer_u64(uint64_t v);

}  // namespace velmor::commands::ts
