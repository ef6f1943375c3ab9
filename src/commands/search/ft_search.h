// commands::search (ft_search): FT.SEARCH on the node that received it.
//
// `search` checks the command, finds the index, reads the options and the
// query, and runs the search here by one of three roads: a page read
// straight from the postings (postings_page.h), a filtered and scored walk
// of the candidate documents, or a nearest-neighbour search. The hits are
// cut to the slots this node serves, sorted, paged, given their returned
// fields (returned_fields.h) and written as the reply (page.h).
//
// A shard request is a search that a coordinator asked of this node as its
// part of a cluster-wide search (from another node, or from this node's own
// coordinator for its local share, which sets LOCAL_LEG around its call). It
// never fails on a timeout: it reports one as a flag when the coordinator
// asked for it.
//
// Concurrency: runs on the connection's worker thread. The search works on
// the copy of the definition the FT entry resolved (whose live structures
// are shared), so an index dropped or replaced meanwhile keeps serving this
// search, which reads only the documents of the index it was judged on. Document reads take one shard lock at a time, then
// the value's own lock.
#pragma once

#include <string>
#include <variant>

#include "command_context/context.h"
#include "commands/search/search.h"

namespace velmor::commands::search {

// Set by the coordinator on its own thread around its call of `search` for
// this node's share.
inline thread_local bool LOCAL_LEG = false;

struct SearchError {
  std::string text;  // sent as the error reply exactly as it is
};

// The reply to the FT.SEARCH in the context, on the index the FT entry
// resolved for it, or the error text.
std::variant<Reply, SearchError> search(CommandContext& ctx, const NamedIndex& index);

}  // namespace velmor::commands::search
