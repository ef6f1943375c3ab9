// commands::search (aggregate): FT.AGGREGATE, which turns the documents of
// an index that match a query into rows, runs the aggregation pipeline over
// them and replies with the rows or a cursor over them.
//
// One request: the options that shape the selection are read first (PARAMS,
// ADDSCORES and WITHCURSOR anywhere in the command, VERBATIM, LANGUAGE,
// SCORER and TIMEOUT only where a clause begins), the query is parsed, the
// matching documents become rows ("__key", "__score" with ADDSCORES, and the
// document's UTF-8 fields), a KNN clause narrows them to its k nearest, a
// cluster coordinator adds the other masters' rows, and
// search::aggregate::run_within runs the steps. A node asked by a
// coordinator answers with its rows before any step runs.
//
// Rows carry only the fields the request can read (`fields_read`), and a
// request whose first step is LIMIT stops keeping rows once it has as many
// as that LIMIT can return (`rows_wanted`): a large index is not copied into
// rows that no step and no reply would look at. Replies are the same as with
// every field of every document.
//
// Concurrency: runs on the connection's worker thread. The catalogue is read
// only to copy the index definition; documents are read one shard lock and
// then one value lock at a time; nothing is locked while the pipeline runs,
// while other masters answer, or while the reply is written. In a cluster
// the fan-out to the other masters starts before the local selection and
// the command answers pipeline::HELD_MARKER until they have answered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "cluster/search_fanout.h"
#include "command_context/context.h"
#include "commands/search/search.h"
#include "search/aggregate/pipeline.h"

namespace velmor::commands::search {

// The document fields a request can read; `all` when it cannot be told (LOAD
// *, COLLECT, whole-row output of document rows), and then every field is
// kept.
struct RowFields {
  bool all = false;
  absl::flat_hash_set<std::string, ::velmor::search::aggregate::RowNameHash, ::velmor::search::aggregate::RowNameEq>
      names;
  bool wants(std::string_view name) const { return all || names.contains(name); }
};
// From the command's words: every word from argument 3 on (with its leading
// "@"s dropped) and every "@name" inside a word may name a field. Whole-row
// output shows document rows, hence every field, unless a GROUPBY step
// surely runs: `steps_all_run` says that no step can be cut short by time
// and still be replied to (no deadline, or a late query fails).
RowFields fields_read(Argv args, bool steps_all_run);

// How many rows the pipeline can use when its first step is LIMIT offset n
// (offset + n); none when another step comes first or LIMIT keeps all.
std::optional<uint64_t> rows_wanted(Argv args);

// What a KNN clause asks of merged rows: the field holding the distance and k.
struct KnnCut {
  std::string score_field;
  uint64_t k = 0;
};
// Appends each master's rows (its reply in the shard row layout) after
// `rows`, in reply order, and ORs its timed-out flag into `timed_out`. With
// a KNN clause the whole list is then ordered by the distance field
// (ascending; a missing or non-numeric one last) and cut to k.
void merge_shard_rows(::velmor::search::aggregate::Rows& rows, bool& timed_out,
                      std::span<const cluster::search::Reply> replies, const std::optional<KnnCut>& knn);

MaybeReply ft_aggregate(CommandContext& ctx, const NamedIndex& index);

}  // namespace velmor::commands::search
