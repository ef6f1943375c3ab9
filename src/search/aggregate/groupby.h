// search::aggregate (groupby): the GROUPBY step of the aggregation pipeline
// and its reducers.
//
// GROUPBY n field... [REDUCE function m arg... [AS name]]...: the rows are
// partitioned by the texts of the grouping fields (a missing field is the
// empty text), groups in the order their first row came, and each group
// becomes one new row holding the grouping fields and one field per REDUCE
// clause. Reducers: COUNT, COUNT_DISTINCT, COUNT_DISTINCTISH (exact too),
// SUM, AVG, MIN, MAX, STDDEV, QUANTILE, TOLIST, FIRST_VALUE [BY keys],
// RANDOM_SAMPLE and COLLECT; any other name gives the empty text. TOLIST,
// RANDOM_SAMPLE and COLLECT give nested values (0x01 then compact JSON).
// Nothing here fails: bad counts read as 0 or their defaults.
//
// Time: with a deadline the clock is read once per 1024 rows while grouping
// (time up: the remaining rows are dropped, the groups formed so far are
// still reduced) and once per 1024 grouped rows while reducing (time up: this
// group and the later ones give no row). Either sets the caller's flag.
//
// Concurrency: runs on the calling command's thread; all state is the call's.
//
// Hot path: each row is visited once; the numeric reducers fold as rows
// arrive, and only FIRST_VALUE ... BY and COLLECT keep the group's rows.
#pragma once

#include <cstddef>
#include <string>

#include "search/aggregate/pipeline.h"

namespace velmor::search::aggregate {

struct GroupResult {
  std::size_t next = 0;  // the first word after the step's last REDUCE clause
  Rows rows;
};

// Runs the GROUPBY step whose keyword is args[i] over the rows (taken over).
GroupResult run_groupby(Rows rows, ArgList args, std::size_t i, Deadline deadline, bool& timed_out);

// How reducers write numbers: integers of magnitude below 10^15 in decimal
// ("-0" as "0"), any other finite value with six digits after the point;
// "inf", "-inf", "NaN".
std::string reducer_number_text(double v);

}  // namespace velmor::search::aggregate
