// commands::search: the FT command family.
//
// `handle` answers every name that begins "FT." and is one of the FT
// commands that have landed. Before a command runs it hides the index and
// alias names of other databases (the catalogue is one map for the whole
// store) and, for the commands that take an index name first, replaces an
// alias there by its index for the duration of the command: handlers only
// ever see real index names, and so do the replicas and the log, while
// MONITOR and the other masters see the command as the client sent it.
//
// The index a command names is resolved once, by `handle`, under one
// catalogue read (`NamedIndex`): the rights a user needs on the index's
// documents are judged on that resolution, and the handlers that read,
// count, widen or delete documents get it and never look the name up again
// (FT.CREATE judges the index it makes itself). A name that
// comes to mean another index meanwhile (an alias repointed, an index
// dropped and made again) therefore cannot lead a command to documents that
// were not judged.
//
// On a cluster, what another master added to a request of its own (the
// reach of the index it judged, a coordinator's asks of a shard) comes as
// marks apart from the words (cluster/peer_marks.h); `handle` shows them to
// the handlers in the context (`peer_marks`) only on a connection named as
// another master's, so a client's words are all its own everywhere.
//
// Search-schema handlers say what the command came to here
// (`schema_outcome`, which the cluster spreads by). Asked with
// `schema_probe` set, once a spread is over, they change nothing and only
// say whether what the command makes still holds here (`in_place`).
//
// A search-schema handler records its change itself (`record_change`), with
// the lock it changed the catalogue or the dictionaries under still held:
// the pipeline records nothing for those rows.
//
// Each handler gets the context (with the resolved arguments) and returns
// the complete reply, or nothing for a command that has not landed yet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "store/store.h"

namespace velmor::search {
struct IndexDef;
}
namespace velmor::cluster::search {
struct JudgedIndex;
}
namespace velmor::cluster {
struct ClusterState;
}

namespace velmor::commands::search {

// Every FT command; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

// Whether the command takes an index name as its first argument.
bool takes_index_name(std::string_view upper_name) noexcept;

// An index name as every FT command reads it: the argument when it is valid
// UTF-8, else the empty name.
std::string_view index_name_text(std::string_view arg) noexcept;

// The index a command names, as `handle` resolved it in the client's
// database: `def` is a copy of the index (an alias stands for its index),
// whose live structures are shared with the catalogue's, or null when the
// name stands for no index there. Valid for the command's run.
struct NamedIndex {
  std::string_view name;  // the argument as read (index_name_text)
  const ::velmor::search::IndexDef* def = nullptr;
};

// Runs the FT command `name` on an index already resolved (and judged) for
// it, as `handle` does after its checks: FT.PROFILE runs its inner command
// this way, on the index it was itself judged on.
MaybeReply run_on_index(CommandContext& ctx, std::string_view name, const NamedIndex& index);

// Which keys the index's documents are (its document kind and prefixes), as
// a short text that every node computes alike from its own definition: a
// master asked to search or delete for another compares it with its own
// index of that name, and refuses when they differ.
std::string reach_of(const ::velmor::search::IndexDef& d);
// What another master is given of the index a coordinator judged: the
// FT.CREATE words that recreate it where it is missing, and its reach. The
// words are only for a command whose client `handle` judged to read every
// document of the index: a master is made to hold an index only on the
// behalf of a client who may read what it covers.
::velmor::cluster::search::JudgedIndex judged_for_peers(const ::velmor::search::IndexDef& d);
// The refusal (logged, naming `d`) of a client that may not read every
// document of `d` through the FT command `name` (upper case, with the
// context's words), by the judgement a search of the index gets; nothing
// when it may. FT.CREATE asks it of the index it is about to make, before
// anything is entered, filled or spread.
MaybeReply refused_index(const CommandContext& ctx, std::string_view name, const ::velmor::search::IndexDef& d);

// Hands the schema change the running command has just made to the
// replicas, the log and the stream taps, as `words` in database `db`, when
// anything observes this context's writes. Its handler calls it with the
// catalogue's write guard it made the change under still held, so that two
// schema changes made at once on two threads (two clients, a client and
// another master's spread) are recorded in the order they were made: a
// record written once the guard is let go could follow the record of a
// change made after it, and a replica, or a restart from the log, would end
// with the change this node overwrote. The write guard's holder may take
// what a record takes (the stream taps' and the channels' locks), which
// never wait for the catalogue.
void record_change(CommandContext& ctx, std::span<const std::string_view> words, uint64_t db);
// The context's words (an alias replaced by its index) in its database.
inline void record_change(CommandContext& ctx) { record_change(ctx, ctx.argv, ctx.db); }

// The handlers behind `handle`, by command.
MaybeReply ft_create(CommandContext& ctx);
MaybeReply ft_alter(CommandContext& ctx, const NamedIndex& index);
MaybeReply ft_dropindex(CommandContext& ctx, const NamedIndex& index);
MaybeReply ft_info(CommandContext& ctx, const NamedIndex& index);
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
MaybeReply ft_spellcheck(CommandContext& ctx, const NamedIndex& index);
MaybeReply ft_tagvals(CommandContext& ctx, const NamedIndex& index);
MaybeReply ft_config(CommandContext& ctx);
// FT.SEARCH (ft_search.h has the search behind it).
MaybeReply ft_search(CommandContext& ctx, const NamedIndex& index);
// Text and vector queries fused into one ranked list.
MaybeReply ft_hybrid(CommandContext& ctx, const NamedIndex& index);
// The aggregation cursors.
MaybeReply ft_cursor(CommandContext& ctx, const NamedIndex& index);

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
