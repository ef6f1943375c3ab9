// search::aggregate (hybrid_request): the FT.HYBRID request, read from the
// command line into one `HybridQuery`.
//
// FT.HYBRID runs a text query and a nearest-neighbour query on one index and
// fuses the two ranked lists (hybrid_fuse.h); this is only the reader of its
// arguments. It looks up no index, field or key: it checks syntax, numbers
// and that the parameter carrying the query vector is among the PARAMS.
//
// Clause words come in any order and any number of times; a later clause
// replaces what an earlier one set (PARAMS adds its pairs, a repeated name
// taking the later value). The first GROUPBY, APPLY or FILTER at clause level
// starts the aggregation tail: everything from there on belongs to the
// aggregation pipeline, except one PARAMS clause found in it, whose pairs are
// added here.
//
// Every argument read as text must be valid UTF-8; PARAMS values are raw
// bytes (a packed vector need not be text) and are never tested. Errors are
// the complete reply texts; the first met reading left to right wins, and the
// checks that need the whole line (SEARCH, VSIM, the vector parameter) come
// after it.
//
// Concurrency: pure; the result owns copies of everything it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "search/query/lexer.h"

namespace velmor::search::aggregate {

// Reciprocal-rank fusion: each leg's hit at rank r (from 1) adds
// 1 / (r + constant); only the first `window` hits of each leg count.
struct RrfFusion {
  uint64_t window = 20;
  double constant = 60.0;
  bool operator==(const RrfFusion&) const = default;
};

// Weighted sum of the legs' min-max normalised scores over their first
// `window` hits.
struct LinearFusion {
  double alpha = 0.5;
  double beta = 0.5;
  uint64_t window = 20;
  bool operator==(const LinearFusion&) const = default;
};

using Fusion = std::variant<RrfFusion, LinearFusion>;

// SORTBY: one field (no leading "@"), ascending unless `descending`.
struct HybridSort {
  std::string field;
  bool descending = false;
  bool operator==(const HybridSort&) const = default;
};
struct NoSort {
  bool operator==(const NoSort&) const = default;
};
// No sort given (monostate), NOSORT, or SORTBY.
using SortState = std::variant<std::monostate, NoSort, HybridSort>;

struct LoadAll {
  bool operator==(const LoadAll&) const = default;
};
// No LOAD given (monostate), LOAD *, or LOAD n names (no leading "@"; may be
// empty, which loads nothing yet differs from no LOAD).
using LoadState = std::variant<std::monostate, LoadAll, std::vector<std::string>>;

inline constexpr std::string_view DEFAULT_FUSED_SCORE_NAME = "hybrid_score";
inline constexpr std::string_view DEFAULT_TEXT_SCORE_NAME = "text_score";
inline constexpr std::string_view DEFAULT_VECTOR_SCORE_NAME = "vsim_score";

struct HybridQuery {
  std::string index;
  std::string query;                             // SEARCH
  std::optional<std::string> text_score_name;    // SEARCH ... YIELD_SCORE_AS
  std::string vector_field;                      // VSIM, without a leading "@"
  std::string vector_param;                      // VSIM, without the "$"
  uint64_t k = 10;                               // VSIM ... KNN ... K
  std::optional<uint64_t> ef_runtime;            // VSIM ... KNN ... EF_RUNTIME
  std::optional<std::string> vector_score_name;  // VSIM ... YIELD_SCORE_AS
  Fusion fusion = RrfFusion{};
  std::optional<std::string> fused_score_name;   // COMBINE ... YIELD_SCORE_AS
  SortState sort;
  LoadState load;
  uint64_t offset = 0;
  uint64_t count = 10;
  query::Params params;
  // Position in the full argument list (name = 0) of the first GROUPBY,
  // APPLY or FILTER at clause level: where the aggregation tail starts.
  std::optional<std::size_t> pipeline_start;

  std::string_view fused_name() const noexcept {
    return fused_score_name ? std::string_view(*fused_score_name) : DEFAULT_FUSED_SCORE_NAME;
  }
  std::string_view text_name() const noexcept {
    return text_score_name ? std::string_view(*text_score_name) : DEFAULT_TEXT_SCORE_NAME;
  }
  std::string_view vector_name() const noexcept {
    return vector_score_name ? std::string_view(*vector_score_name) : DEFAULT_VECTOR_SCORE_NAME;
  }
};

// The request of `args` (the whole command line, name included), or the
// error reply text.
std::variant<HybridQuery, std::string> parse_hybrid(std::span<const std::string_view> args);

}  // namespace velmor::search::aggregate
