// FT commands that have not landed: nothing, so they answer as unknown.
#include "commands/search/search.h"

namespace velmor::commands::search {

MaybeReply ft_config(CommandContext&) { return std::nullopt; }

}  // namespace velmor::commands::search
