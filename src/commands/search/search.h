// commands::search: the FT command family.
//
// `handle` answers every name that begins "FT." and is one of the FT
// commands that have landed. Before a command runs it hides the index and
// alias names of other databases (the catalogue is one map for the whole
// store) and, for the commands that take an index name first, replaces an
// alias there by its index for the duration of the command: handlers only
// ever see real index names, while propagation, the log and MONITOR see the
// command as the client sent it.
//
// Each handler gets the context (with the resolved arguments) and returns
// the complete reply, or nothing for a command that has not landed yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "store/store.h"

namespace velmor::search {
struct IndexDef;
}
namespace velmor::cluster {
struct ClusterState;
}

namespace velmor::commands::search {

// Every FT command; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

// Whether the command takes an index name as its first argument.
bool takes_index_name(std::string_view upper_name) noexcept;
// The FT.CREATE words that recreate the index `name` stands for (an index
// of the context's database, or an alias of one), for another master that
// lacks it; nothing for a name of no index there.
std::optional<std::vector<std::string>> definition_for_peers(const CommandContext& ctx, std::string_view name);

// The handlers behind `handle`, by command.
MaybeReply ft_create(CommandContext& ctx);
MaybeReply ft_alter(CommandContext& ctx);
MaybeReply ft_dropindex(CommandContext& ctx);
MaybeReply ft_info(CommandContext& ctx);
MaybeReply ft_list(CommandContext& ctx);
MaybeReply ft_aliasadd(CommandContext& ctx);
MaybeReply ft_aliasupdate(CommandContext& ctx);
MaybeReply ft_aliasdel(CommandContext& ctx);
MaybeReply ft_aliaslist(CommandContext& ctx);
MaybeReply ft_debug(CommandContext& ctx);
// Dictionaries, synonyms, spelling and tag values.
MaybeReply ft_dictadd(CommandContext& ctx);
MaybeReply ft_dictdel(CommandContext& ctx);
MaybeReply ft_dictdump(CommandContext& ctx);
MaybeReply ft_synupdate(CommandContext& ctx);
MaybeReply ft_syndump(CommandContext& ctx);
MaybeReply ft_spellcheck(CommandContext& ctx);
MaybeReply ft_tagvals(CommandContext& ctx);
MaybeReply ft_config(CommandContext& ctx);
// FT.SEARCH (ft_search.h has the search behind it).
MaybeReply ft_search(CommandContext& ctx);
// The aggregation cursors.
MaybeReply ft_cursor(CommandContext& ctx);

// The keys of `db` that hold a document of the index's kind under its
// prefixes. With `cluster` (given only while cluster mode is on) only keys of
// the slots this node's shard serves count: a node may still hold keys of a
// slot it gave away, and those are another master's documents now. One shard
// read-locked at a time; deadlines are not looked at.
uint64_t count_docs(const store::Db& db, const ::velmor::search::IndexDef& d,
                    const ::velmor::cluster::ClusterState* cluster);
// The context's cluster state while cluster mode is on, else null: what
// `count_docs` takes.
const ::velmor::cluster::ClusterState* cluster_when_enabled(const CommandContext& ctx) noexcept;
// A score as replies write it: integers plainly, others in their shortest
// digits, in exponent form when very large or small.
std::string score_text(double v);

}  // namespace velmor::commands::search
