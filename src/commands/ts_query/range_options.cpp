// The options the range commands share, and the range bounds.
#include <cmath>

#include "base/utf8.h"
#include "commands/ts_query/ts_query.h"
#include "commands/ts_series/series.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::ts_query {

namespace {

using helpers::eq_nocase;

// Reads the shared options one at a time into a RangeOptions, and the two range bounds. A command
// calls parse_at at its current position and either continues at the index it returns, stops with
// its error, or learns that the word is not a shared option and may try its own. A field is set
// only once its option has been parsed in full, and a repeated option overwrites the earlier
// value.
std::optional<uint64_t> unsigned_decimal(std::string_view a) { return ts_series::option_number(a); }

// The FILTER_BY_VALUE grammar: the counters' float text, never NaN here.
std::optional<double> bound_value(std::string_view a) {
  std::optional<double> v = ts_series::sample_value(a);
  if (!v || std::isnan(*v)) return std::nullopt;
  return v;
}

// Sets taken as well, so a caller that tests taken first still reaches the error instead of
// reporting an unknown word. next has no meaning here.
RangeOptions::Parsed error(std::string_view text) {
  RangeOptions::Parsed p;
  p.taken = true;
  p.error = resp::write::resp_error(text);
  return p;
}

RangeOptions::Parsed took(std::size_t next) {
  RangeOptions::Parsed p;
  p.taken = true;
  p.next = next;
  return p;
}

// A comma-separated list of aggregation names; nothing when a piece is not one.
std::optional<AggList> aggregation_list(std::string_view arg) {
  if (!base::utf8::valid(arg)) return std::nullopt;
  AggList out;
  std::size_t start = 0;
  for (;;) {
    // For "avg,max" the first pass cuts avg and sets start to 4; the second finds no comma, takes
    // max and returns. A returned list therefore has at least one name.
    std::size_t comma = arg.find(',', start);
    std::string_view piece = arg.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::optional<types::TsAggregation> a = types::TsAggregation::parse(piece);
    if (!a) return std::nullopt;
    out.push_back(*a);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

RangeOptions::Parsed RangeOptions::parse_at(std::span<const std::string_view> args, std::size_t i,
                                            std::size_t nkeys) {
  const std::string_view w = args[i];
  const std::size_t n = args.size();
  auto has = [&](std::size_t k) { return i + k < n; };
  // Words are compared only with option names of their own length, so a new option belongs under
  // the case for its length.
  switch (w.size()) {
    case 5:
      if (eq_nocase(w, "EMPTY")) {
        empty = true;
        return took(i + 1);
      }
      if (eq_nocase(w, "COUNT")) {
        std::optional<uint64_t> c;
        // A missing value and an unreadable one both leave c empty and share the error.
        if (has(1)) c = unsigned_decimal(args[i + 1]);
        if (!c) return error("TSDB: Couldn't parse COUNT");
        count = *c;
        return took(i + 2);
      }
      if (eq_nocase(w, "ALIGN")) {
        if (!has(1)) return error(resp::errors::SYNTAX);
        const std::string_view a = args[i + 1];
        if (eq_nocase(a, "start") || a == "-") {
          // Only the kind is stored. query_series fills in the bound, and refuses this alignment
          // if the bound was given as '-'; End works the same way with '+'.
          align = {AlignKind::Start, 0};
        } else if (eq_nocase(a, "end") || a == "+") {
          align = {AlignKind::End, 0};
        } else if (std::optional<uint64_t> t = unsigned_decimal(a)) {
          align = {AlignKind::Timestamp, *t};
        } else {
          return error("TSDB: unknown ALIGN parameter");
        }
        return took(i + 2);
      }
      break;
    case 6:
      if (eq_nocase(w, "LATEST")) {
        latest = true;
        return took(i + 1);
      }
      break;
    case 11:
      if (eq_nocase(w, "AGGREGATION")) {
        std::vector<AggList> lists;
        // With two keys, AGGREGATION avg max,min 60 has its lists at i + 1 and i + 2, the duration
        // at i + 3, and parsing goes on at i + 4.
        for (std::size_t k = 1; k <= nkeys; ++k) {
          if (!has(k)) return error("TSDB: wrong number of aggregators for the number of keys");
          std::optional<AggList> l = aggregation_list(args[i + k]);
          if (!l) return error("TSDB: Unknown aggregation type");
          lists.push_back(std::move(*l));
        }
        std::optional<uint64_t> d;
        if (has(nkeys + 1)) d = unsigned_decimal(args[i + nkeys + 1]);
        // The duration is a divisor in the bucket arithmetic, so zero is refused here.
        if (!d || *d == 0) return error("TSDB: Couldn't parse bucketDuration");
        aggregators = std::move(lists);
        bucket_duration = *d;
        return took(i + nkeys + 2);
      }
      break;
    case 12:
      if (eq_nocase(w, "FILTER_BY_TS")) {
        std::vector<uint64_t> list;
        std::size_t j = i + 1;
        // The list has no count and ends at the first word that is not a number: FILTER_BY_TS 10
        // 20 COUNT 5 takes 10 and 20 and stops at COUNT.
        while (j < n) {
          std::optional<uint64_t> t = unsigned_decimal(args[j]);
          if (!t) break;
          list.push_back(*t);
          ++j;
        }
        if (list.empty()) return error("TSDB: FILTER_BY_TS one or more arguments are missing");
        filter_by_ts = std::move(list);
        return took(j);
      }
      break;
    case 15:
      if (eq_nocase(w, "FILTER_BY_VALUE")) {
        std::optional<double> lo, hi;
        if (has(1)) lo = bound_value(args[i + 1]);
        if (lo && has(2)) hi = bound_value(args[i + 2]);
        if (!lo || !hi) return error("TSDB: Couldn't parse MIN or MAX");
        // The order of the two is not checked; with a minimum above the maximum no sample passes.
        filter_by_value = std::pair(*lo, *hi);
        return took(i + 3);
      }
      if (eq_nocase(w, "BUCKETTIMESTAMP")) {
        if (!has(1)) return error(resp::errors::SYNTAX);
        const std::string_view b = args[i + 1];
        if (b == "-" || eq_nocase(b, "start")) {
          bucket_timestamp = BucketTimestamp::Start;
        } else if (b == "+" || eq_nocase(b, "end")) {
          bucket_timestamp = BucketTimestamp::End;
        } else if (b == "~" || eq_nocase(b, "mid")) {
          bucket_timestamp = BucketTimestamp::Mid;
        } else {
          return error("TSDB: unknown BUCKETTIMESTAMP parameter");
        }
        return took(i + 2);
      }
      break;
    default:
      break;
  }
  return Parsed{};
}

// The sentinel gives an empty optional and not 0 or the maximum, so that query_series can tell '-'
// from an explicit 0 when ALIGN refers to the bound. name only completes the error text, as in
// "TSDB: wrong toTimestamp".
helpers::Or<std::optional<uint64_t>> parse_bound(std::string_view arg, char sentinel, std::string_view name) {
  if (arg.size() == 1 && arg[0] == sentinel) return std::optional<uint64_t>();
  std::optional<uint64_t> v = unsigned_decimal(arg);
  if (!v) {
    std::string text = "TSDB: wrong ";
    text.append(name);
    return helpers::Or<std::optional<uint64_t>>::error(resp::write::resp_error(text));
  }
  return std::optional<uint64_t>(*v);
}

}  // namespace velmor::commands::ts_query
