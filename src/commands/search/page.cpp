// The FT.SEARCH reply: RESP2 array or RESP3 map, sort keys and distances.
#include "commands/search/page.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/search/search.h"
#include "commands/search/search_args.h"
#include "types/key_bytes.h"

namespace velmor::commands::search {

namespace {

namespace rw = resp::write;

// Turns the key's text form back into its bytes. The temporary that owns them lives until
// resp_bulk has returned, so the view must not be kept in a variable.
rw::Frame key_frame(const PageHit& h) { return rw::resp_bulk(types::key_bytes::bytes_of(h.key).view()); }

// The hit's returned fields, name then value, flat: an array in RESP2, a
// map's entries in RESP3.
std::vector<rw::Frame> field_frames(const PageHit& h) {
  std::vector<rw::Frame> fields;
  fields.reserve(h.fields.size() * 2);
  for (const auto& [name, value] : h.fields) {
    fields.push_back(rw::resp_bulk(name));
    fields.push_back(rw::resp_bulk(value));
  }
  return fields;
}

// Writes the RESP3 double by hand so that its digits match the RESP2 score: 0.5 gives ",0.5" and a
// line end.
rw::Frame score_double_resp3(double v) {
  std::string out = ",";
  out += score_text(v);
  out += "\r\n";
  return out;
}

}  // namespace

std::string sort_key_text(const SortKey& key) {
  switch (key.kind) {
    case SortKey::Kind::Number: {
      const double x = key.number;
      // Whole numbers below 1e15 print as integers; the rest as the shortest
      // round-tripping positional decimal, where integers of 16 and more
      // digits read the same anyway.
      std::string out = "#";
      // NaN and the infinities fail this test, so they never reach the integer cast. Negative zero
      // passes it and loses its sign, giving "#0".
      out += std::trunc(x) == x && std::fabs(x) < 1e15 ? std::to_string(static_cast<int64_t>(x))
                                                        : rw::format_redis_double(x);
      return out;
    }
    case SortKey::Kind::Text: {
      std::string out = "$";
      out += key.text;
      return out;
    }
    case SortKey::Kind::Missing: break;
  }
  return {};
}

// Missing is answered first, because sort_key_text gives an empty string for it and the client
// would see an empty value instead of a null.
rw::Frame sort_key_element(rw::Protocol protocol, const SortKey& key) {
  if (key.kind == SortKey::Kind::Missing) return protocol == 3 ? rw::resp_null_resp3() : rw::resp_null_bulk();
  return rw::resp_bulk(sort_key_text(key));
}

std::string distance_text(float d) {
  // Catches negative zero as well, so no distance reads "-0"; score_text keeps that sign.
  if (d == 0) return "0";
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char sci[64];
  // Passing the float itself matters: 0.1f gives "1e-01", while widening it to double first would
  // bring out 0.10000000149011612.
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  char out[96];  // an f32 needs at most about 50 positional digits
  const std::size_t n = rw::write_positional(std::string_view(sci, static_cast<std::size_t>(r.ptr - sci)), out);
  return std::string(out, n);
}

// Both forms keep the order of `hits`; nothing is sorted or cut here.
rw::Frame encode_page(rw::Protocol protocol, std::span<const PageHit> hits, uint64_t total, const SearchArgs& options,
                      bool no_content, bool timed_out) {
  if (protocol != 3) {
    std::vector<rw::Frame> out;
    // Five is the most a hit can add: key, score, payload, sort key and fields.
    out.reserve(1 + hits.size() * 5);
    out.push_back(rw::resp_integer(static_cast<int64_t>(total)));
    for (const PageHit& h : hits) {
      out.push_back(key_frame(h));
      // RESP2 elements carry no names, so a client finds them by position and this order must
      // hold. Two hits with scores and content make 1 + 2 * 3 = 7 elements.
      if (options.with_scores) out.push_back(rw::resp_bulk(score_text(h.score)));
      // The payload is always null, but its place must be filled or the elements after it would
      // shift.
      if (options.with_payloads) out.push_back(rw::resp_null_bulk());
      if (options.with_sort_keys) out.push_back(sort_key_element(protocol, h.sort_key));
      if (!no_content) out.push_back(rw::resp_array(field_frames(h)));
    }
    return rw::resp_array(std::move(out));
  }
  std::vector<rw::Frame> results;
  results.reserve(hits.size());
  for (const PageHit& h : hits) {
    std::vector<rw::Frame> m;
    m.push_back(rw::resp_bulk("id"));
    m.push_back(key_frame(h));
    if (options.with_scores) {
      m.push_back(rw::resp_bulk("score"));
      m.push_back(score_double_resp3(h.score));
    }
    if (options.with_sort_keys) {
      m.push_back(rw::resp_bulk("sortkey"));
      m.push_back(sort_key_element(protocol, h.sort_key));
    }
    // Without content the name is left out too, since a map needs its pairs whole.
    if (!no_content) {
      m.push_back(rw::resp_bulk("extra_attributes"));
      m.push_back(rw::resp_map(field_frames(h)));
    }
    m.push_back(rw::resp_bulk("values"));
    m.push_back(rw::resp_array({}));
    results.push_back(rw::resp_map(std::move(m)));
  }
  std::vector<rw::Frame> top;
  // Five names, each with its value.
  top.reserve(10);
  top.push_back(rw::resp_bulk("attributes"));
  top.push_back(rw::resp_array({}));
  top.push_back(rw::resp_bulk("format"));
  top.push_back(rw::resp_bulk("STRING"));
  top.push_back(rw::resp_bulk("results"));
  top.push_back(rw::resp_array(std::move(results)));
  top.push_back(rw::resp_bulk("total_results"));
  top.push_back(rw::resp_integer(static_cast<int64_t>(total)));
  top.push_back(rw::resp_bulk("warning"));
  // The "warning" pair is sent in either case; its array is empty unless the search timed out.
  std::vector<rw::Frame> warning;
  if (timed_out) warning.push_back(rw::resp_bulk("Timeout limit was reached"));
  top.push_back(rw::resp_array(std::move(warning)));
  return rw::resp_map(std::move(top));
}

}  // namespace velmor::commands::search
