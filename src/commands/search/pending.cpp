// FT commands that have not landed: nothing, so they answer as unknown.
#include "commands/search/search.h"

namespace velmor::commands::search {

MaybeReply ft_dictadd(CommandContext&) { return std::nullopt; }
MaybeReply ft_dictdel(CommandContext&) { return std::nullopt; }
MaybeReply ft_dictdump(CommandContext&) { return std::nullopt; }
MaybeReply ft_synupdate(CommandContext&) { return std::nullopt; }
MaybeReply ft_syndump(CommandContext&) { return std::nullopt; }
MaybeReply ft_spellcheck(CommandContext&) { return std::nullopt; }
MaybeReply ft_tagvals(CommandContext&) { return std::nullopt; }
MaybeReply ft_config(CommandContext&) { return std::nullopt; }

}  // namespace velmor::commands::search
