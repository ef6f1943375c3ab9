// search::aggregate (output): which fields of the aggregation rows reach the
// client, and the result replies that carry them.
//
// After the pipeline, each row becomes a pair list: the (name, value) pairs
// the reply shows, in order. The reply field list is read from the command's
// words (LOAD fields with their AS names, APPLY names, SORTBY @fields, and
// "__score" first with ADDSCORES). LOAD * or a GROUPBY step switches to
// whole-row mode instead: every field whose name does not begin with "__",
// by name in byte order (with ADDSCORES and no GROUPBY, "__score" first).
//
// Replies: RESP2 is [total, [name, value, ...] per row]; RESP3 is a map of
// attributes, format "STRING", results (one {extra_attributes, values} map
// per row), total_results and warning ("Timeout limit was reached" when the
// query ran out of time). A "__key" value goes out as the key's own bytes; a
// nested value (0x01 then JSON) as the JSON's reply, or as its bytes when the
// JSON does not read. Cursors hold pair lists and answer with the same
// result reply paired with the cursor id.
//
// Concurrency: pure functions on the caller's data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "resp/write.h"
#include "search/aggregate/pipeline.h"

namespace velmor::search::aggregate {

using Pair = std::pair<std::string, std::string>;
using PairList = std::vector<Pair>;

struct OutputFields {
  struct Field {
    std::string source;  // the row field
    std::string output;  // the name the reply shows
    friend bool operator==(const Field&, const Field&) = default;
  };
  std::vector<Field> fields;
  bool whole_row = false;
  bool groupby = false;
  bool addscores = false;
};

// Reads the reply fields from the command's words (from args[3]).
OutputFields output_fields(ArgList args, bool addscores);

// The pair lists of the rows, in order; the rows are consumed one by one.
std::vector<PairList> pair_lists(Rows rows, const OutputFields& fields);

// One result reply of the pair lists under the given total.
resp::write::Frame rows_reply(resp::write::Protocol protocol, uint64_t total, std::span<const PairList> lists,
                              bool timed_out);
// [result reply of the pair lists (their count as the total), cursor id];
// id 0 tells the client no cursor remains.
resp::write::Frame cursor_reply(resp::write::Protocol protocol, std::span<const PairList> lists, uint64_t cursor_id,
                                bool timed_out);

}  // namespace velmor::search::aggregate
