// commands::search (page): one finished FT.SEARCH result page and its reply.
//
// A page is the list of `PageHit`s a search returns, already cut to OFFSET
// and LIMIT and in reply order, each with the fields the reply shows. The
// one-node search, the page read from the postings and the page the cluster
// coordinator merges are all written by `encode_page`: a flat array in
// RESP2, a five-pair map in RESP3.
//
// `SortKey` is a document's SORTBY value; its reply form ("#" number, "$"
// text, null) is also what the coordinator reads back from other masters.
//
// Concurrency: plain values and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resp/write.h"

namespace velmor::commands::search {

struct SearchArgs;

struct SortKey {
  enum class Kind : uint8_t { Missing, Number, Text };
  Kind kind = Kind::Missing;
  double number = 0;  // Number only
  std::string text;   // Text only

  static SortKey missing() { return {}; }
  static SortKey of_number(double v) { return {Kind::Number, v, {}}; }
  static SortKey of_text(std::string t) { return {Kind::Text, 0, std::move(t)}; }
};

// (name, value bytes), in reply order.
using FieldList = std::vector<std::pair<std::string, std::string>>;

struct PageHit {
  std::string key;     // the key's text form (types::key_bytes::text_of)
  FieldList fields;    // empty when no content is returned
  SortKey sort_key;    // Missing without SORTBY
  double score = 0;
};

// The reply to FT.SEARCH: `protocol` 3 gives the RESP3 map, anything else
// the RESP2 array. `total` counts every match, not only the page's. Reads
// WITHSCORES, WITHPAYLOADS and WITHSORTKEYS from `options`; `no_content`
// drops the field lists; `timed_out` shows only in RESP3's "warning".
resp::write::Frame encode_page(resp::write::Protocol protocol, std::span<const PageHit> hits, uint64_t total,
                               const SearchArgs& options, bool no_content, bool timed_out);

// The WITHSORTKEYS element of a hit: "#" number or "$" text as a bulk
// string, or a null in the protocol's form.
resp::write::Frame sort_key_element(resp::write::Protocol protocol, const SortKey& key);
// The text inside that element for Number and Text ("#12", "#12.5", "$abc").
std::string sort_key_text(const SortKey& key);

// A vector distance as hits carry it: "0" for either zero, else the shortest
// decimal that reads back as the same f32, positional ("0.0000001", "3").
std::string distance_text(float d);

}  // namespace velmor::commands::search
