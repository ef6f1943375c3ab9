// TS.NRANGE and TS.NREVRANGE: named series joined on their timestamps, one
// column block per key, NaN where a series has no value.
#include <cmath>
#include <limits>
#include <map>

#include "commands/ts_query/ts_query.h"
#include "commands/ts_series/series.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::ts_query {

namespace w = resp::write;

// Looks up all the named series before reading samples, so a missing key or a wrong type fails the
// command early. Each series is then queried in turn, and its rows go into one map keyed by
// timestamp, at the columns that offset reserves for it. Reversal and COUNT act on the joined
// rows, so COUNT limits distinct timestamps and not samples per series.
Reply ts_nrange(CommandContext& ctx, int reverse) {
  const Argv a = ctx.argv;
  const std::string_view name = reverse ? "TS.NREVRANGE" : "TS.NRANGE";
  if (a.size() <= 4) {
    return w::resp_error(resp::errors::wrong_arity(name));
  }
  const std::optional<uint64_t> numkeys = ts_series::option_number(a[1]);
  if (!numkeys || *numkeys == 0) return w::resp_error("TSDB: numkeys must be a positive integer");
  // The arity check leaves at least five arguments, so the subtraction cannot wrap, and a huge
  // numkeys is never added to anything. Seven arguments allow at most three keys.
  if (*numkeys > a.size() - 4) return w::resp_error("TSDB: numkeys does not match the number of keys given");
  const std::size_t n = static_cast<std::size_t>(*numkeys);
  auto from = parse_bound(a[n + 2], '-', "fromTimestamp");
  if (!from.ok()) return from.take_error();
  auto to = parse_bound(a[n + 3], '+', "toTimestamp");
  if (!to.ok()) return to.take_error();
  RangeOptions o;
  for (std::size_t i = n + 4; i < a.size();) {
    // Passing n makes AGGREGATION demand one list per key, so o.aggregators ends up empty or with
    // n lists.
    RangeOptions::Parsed p = o.parse_at(a, i, n);
    if (!p.taken) return w::resp_error(resp::errors::SYNTAX);
    if (p.error) return std::move(*p.error);
    i = p.next;
  }
  std::vector<Series> series;
  series.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto found = series_at(ctx.services.store, ctx.db, a[2 + k]);
    if (!found.ok()) return found.take_error();
    if (!found.value()) return w::resp_error("TSDB: the key does not exist");
    series.push_back(std::move(*found.value()));
  }
  // Key k owns the columns from offset[k] up to, not including, offset[k + 1]. The lists avg,max
  // and sum give widths 2 and 1, so offsets 0, 2, 3 and a total of 3.
  std::vector<std::size_t> offset(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t width = k < o.aggregators.size() ? o.aggregators[k].size() : 1;
    offset[k + 1] = offset[k] + width;
  }
  const std::size_t total = offset[n];
  std::map<uint64_t, std::vector<double>> joined;
  for (std::size_t k = 0; k < n; ++k) {
    const AggList* aggs = k < o.aggregators.size() ? &o.aggregators[k] : nullptr;
    // The lambda ends the read guard once the rows are out, before the join.
    helpers::Or<std::vector<Row>> rows = [&] {
      auto& obj = ts_series::object_of(series[k]);
      types::ReadGuard g(obj.lock);
      return query_series(obj.value, o, aggs, from.value(), to.value(), std::nullopt);
    }();
    if (!rows.ok()) return rows.take_error();
    for (const Row& r : rows.value()) {
      auto [it, fresh] = joined.try_emplace(r.t);
      // Filled only when the timestamp is new; a later series must find the columns of earlier
      // ones intact.
      if (fresh) it->second.assign(total, std::numeric_limits<double>::quiet_NaN());
      for (std::size_t c = 0; c < r.values.size() && offset[k] + c < offset[k + 1]; ++c)
        it->second[offset[k] + c] = r.values[c];
    }
  }
  std::vector<Row> rows;
  rows.reserve(joined.size());
  for (auto& [t, vals] : joined) {
    Row r;
    r.t = t;
    r.values.assign(vals.begin(), vals.end());
    rows.push_back(std::move(r));
  }
  finish_rows(rows, reverse != 0, o.count);
  std::string out;
  out.push_back('*');
  w::push_decimal(out, rows.size());
  out.append("\r\n", 2);
  for (const Row& r : rows) {
    // A row is a pair of timestamp and value array, and the values stay an array even with a
    // single column.
    out.append("*2\r\n", 4);
    append_timestamp(out, r.t);
    out.push_back('*');
    w::push_decimal(out, r.values.size());
    out.append("\r\n", 2);
    for (double v : r.values) append_value(out, ctx.protocol, v);
  }
  return out;
}

}  // namespace velmor::commands::ts_query
