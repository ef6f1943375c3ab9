// search::aggregate (pipeline): the aggregation pipeline runner and the
// argument readers its steps share.
//
// FT.AGGREGATE and FT.HYBRID turn the documents they select into rows (field
// name to text; "__key" and "__score" put in by the command) and hand them,
// with the command's words, to `run_within`. It walks the words from `start`
// and runs APPLY, FILTER, SORTBY [MAX], LIMIT and GROUPBY in the order they
// appear; the command's own clauses (LOAD, PARAMS, SCORER, DIALECT, TIMEOUT,
// LANGUAGE, WITHCURSOR) are stepped over with their arguments. It never
// replies and never fails: a malformed step is skipped or read with defaults,
// and running out of time only sets the returned flag (after which LIMIT is
// the one step still run). The caller writes the reply.
//
// A value whose first byte is 0x01 is a nested value (compact JSON after the
// byte), made by the TOLIST, RANDOM_SAMPLE and COLLECT reducers and expanded
// only by the reply writer; every step here treats it as plain text. For
// sorting and grouping a missing field reads as the empty text.
//
// Deadline: monotonic microseconds (base::clock::mono_us), none for no limit;
// a reading at or past it means the time is up. The clock is read at most
// once per 1024 rows of APPLY, FILTER and grouping, and once per SORTBY of
// 1024 rows or more.
//
// Concurrency: runs on the calling command's thread over rows it owns; no
// shared state, no lock.
//
// Hot path: every aggregation runs through here; the steps work in place on
// the row list (only GROUPBY builds a new one) and allocate per row only what
// they store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/aggregate/value.h"

namespace velmor::search::aggregate {

using Rows = std::vector<Row>;
// The command's words; index 0 is the command name.
using ArgList = std::span<const std::string_view>;
// Monotonic microseconds; none: no time limit.
using Deadline = std::optional<int64_t>;

// The row field names the commands put in.
inline constexpr std::string_view KEY_FIELD = "__key";
inline constexpr std::string_view SCORE_FIELD = "__score";
// The first byte of a nested value.
inline constexpr char NESTED = '\x01';

struct RunResult {
  Rows rows;
  bool timed_out = false;
};

// Runs the pipeline steps of args[start..] over the rows, in command order.
RunResult run_within(Rows rows, ArgList args, std::size_t start, Deadline deadline);

// Whether run_within, given time enough, would run a GROUPBY step for these
// words: then whole-row output shows group rows, not document rows, and a
// command may leave out of its rows the fields no step names.
bool runs_groupby(ArgList args, std::size_t start);

// The index just past the clause that begins at args[i]; may lie past the
// end (callers read any such position as the end). Also used by the command
// to skip clauses while it reads its own options. REQUIRES: i < args.size().
std::size_t clause_end(ArgList args, std::size_t i);
// args[i] read as a count; 0 when it is missing, not UTF-8 or not a count.
uint64_t count_at(ArgList args, std::size_t i);

// Argument bytes as text: themselves when valid UTF-8, else none.
std::optional<std::string_view> arg_text(std::string_view bytes);
// A count as every search command reads one: an optional "+", then one or
// more ASCII digits (leading zeros allowed), at most 2^64 - 1. Nothing else:
// no "-", no spaces, no empty text.
std::optional<uint64_t> read_count(std::string_view text);

// The step's helper for its time checks: counts rows and reads the clock on
// every 1024th.
class TimeCheck {
 public:
  explicit TimeCheck(Deadline deadline) noexcept : deadline_(deadline) {}
  // Counts one row; true when this row found the time up.
  bool row_finds_time_up() noexcept {
    if (!deadline_ || ++counter_ < 1024) return false;
    counter_ = 0;
    return time_up();
  }
  // Reads the clock now (no counting); false without a deadline.
  bool time_up() const noexcept;

 private:
  Deadline deadline_;
  uint32_t counter_ = 0;
};

}  // namespace velmor::search::aggregate
