// search::query (first_pages): the first N documents of an exact candidate
// set in the order of a reply, without sorting every match: key order
// (`first_by_key`) or the order of one NUMERIC field (`first_by_number`),
// for paging straight from the postings.
//
// Each chooses between walking the stored order (the key order, or the
// field's value entries) and selecting among the candidates, by comparing
// the expected cost of the walk (entries to visit before N candidates show
// up) with the number of candidates. A walk is capped by a budget of four
// times its expected cost (at least 4096 entries); a walk that runs out
// switches to selection, so a bad guess costs at most a constant factor.
//
// Deadline: the caller's postings::Deadline is shared by every walk of one
// search: the clock is read once per 1024 steps, and once `timed_out` is set
// no later walk starts; what was taken so far is kept and ordered.
//
// Concurrency: run under the postings read guard the caller holds; they
// change nothing but the deadline state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "search/postings/bits.h"
#include "search/postings/key_order.h"
#include "search/postings/postings.h"

namespace velmor::search::query {

// At most `want` candidate ids in key order. `total` is the number of set
// bits of `candidates`.
std::vector<uint32_t> first_by_key(const postings::Postings& postings, const postings::Bits& candidates,
                                   uint64_t want, uint64_t total, postings::Deadline& deadline);

// One entry of a numeric page: the document and its value (none for a
// document without one).
using NumberedId = std::pair<uint32_t, std::optional<double>>;

// At most `want` candidates ordered by the NUMERIC field `field`: first the
// documents with a value in value order (ties by key, ascending in both
// directions), then those without one in key order. None when the field has
// no NUMERIC postings or some document's value is NaN (the caller then
// leaves the postings road).
std::optional<std::vector<NumberedId>> first_by_number(const postings::Postings& postings, std::string_view field,
                                                       const postings::Bits& candidates, uint64_t want,
                                                       bool ascending, postings::Deadline& deadline);

// The order of value pairs: the IEEE 754 total order of the values (a
// negative NaN first, a positive NaN last), ascending or descending; equal
// bits by key, ascending in both directions.
bool value_pair_before(std::span<const types::shared_bytes::SharedBytes> keys, bool ascending,
                       std::pair<double, uint32_t> a, std::pair<double, uint32_t> b) noexcept;

}  // namespace velmor::search::query
