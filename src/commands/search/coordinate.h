// commands::search (coordinate): FT.SEARCH over every master of a cluster.
//
// In cluster mode each master indexes only the documents of its own slots, so
// the node a client asks rewrites the search into a shard request
// (`shard_request`), answers that request from its own documents (its local
// share, run with LOCAL_LEG set on this thread), asks every other
// master for the same through cluster::search::fan_out, reads each partial
// page (`read_shard`), merges them into one ordered list, applies KNN's k and
// the client's LIMIT (`finish`), and writes the page with the client's own
// options, so WITHSCORES, WITHSORTKEYS, WITHPAYLOADS and RETURN shape the
// final reply whatever the shard request carried.
//
// A shard request asks each master for offset + limit hits with their scores
// (the merge orders by them) and their sort keys when the client sorts, so no
// master sends more than one page's worth of documents.
//
// Worker threads: `coordinate` starts the fan-out before its local share and
// answers pipeline::HELD_MARKER while the other masters are being asked; the
// connection runs the command again and the re-run collects their answers
// and runs the local share. An error of the local share is the command's
// error before any failure of the other masters. No lock is held across the
// fan-out.
//
// Concurrency: LOCAL_LEG is thread-local and set only for the duration of
// the local share's call, so it marks that call alone; nothing else is kept
// between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/search_fanout.h"
#include "command_context/context.h"
#include "commands/search/ft_search.h"
#include "commands/search/page.h"
#include "commands/search/search_args.h"

namespace velmor::commands::search {

// The words each master runs: the client's command without its WITHSCORES,
// WITHPAYLOADS, WITHSORTKEYS and LIMIT options (only where they stand as
// options: a RETURN field, PARAMS value, FILTER bound or INKEYS key spelt
// like one stays), then WITHSCORES, WITHSORTKEYS when sorting, LIMIT 0
// offset+limit (at most MAXSEARCHRESULTS, which the masters enforce). Reads
// the MAXSEARCHRESULTS search setting.
// `knn_sorted` is the k of a KNN clause whose hits the client sorts by
// SORTBY (0 otherwise): each master then sends at least its k nearest, since
// the page of the k nearest overall may need any of them.
std::vector<std::string> shard_request(Words words, const SearchArgs& options, uint64_t knn_sorted = 0);

// The marks each master's part is asked with (this node's own share too):
// say whether the part timed out, and whether hits scored minus infinity
// drop out, as the client's page decides.
clients::PeerMarks shard_marks(const SearchArgs& options);

// The pages read so far.
struct Merge {
  std::vector<PageHit> hits;
  uint64_t total = 0;
  bool timed_out = false;
};

// Adds one master's answer (a page, or a page wrapped with its timed-out
// flag) to `merge`. The error text when the answer has another shape.
std::optional<std::string> read_shard(const cluster::search::Reply& reply, const SearchArgs& options, Merge& merge);

// Orders the merged hits (SORTBY order; else ascending distance when
// `by_distance`, else descending score; ties by key), keeps the first k with
// a KNN clause (the total then at most k) and cuts the client's page. With a
// KNN clause the k kept are the nearest, whatever the SORTBY order of the
// page: SORTBY orders the hits a KNN search found, as it does on one node.
std::vector<PageHit> finish(Merge& merge, const SearchArgs& options, bool by_distance, bool has_knn, uint64_t k);

// The search of `words` (a copy of the client's command) over every master,
// on `index` (REQUIRES: its definition): the reply, or the error text. The
// other masters are given its reach and, where it is missing, its
// definition. `local_share` runs the shard request on this node (tests give
// their own): it reads the context's words, protocol and marks, which are
// the shard request's, 2 and the shard marks for the call, and is given the
// same index.
using LocalShare = std::variant<Reply, SearchError> (*)(CommandContext& ctx, const NamedIndex& index);
std::variant<Reply, SearchError> coordinate(CommandContext& ctx, const NamedIndex& index,
                                            std::vector<std::string> words, const SearchArgs& options,
                                            bool by_distance, bool has_knn, uint64_t k,
                                            LocalShare local_share = &search);

}  // namespace velmor::commands::search
