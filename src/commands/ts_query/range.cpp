// TS.RANGE and TS.REVRANGE: one series, one time range.
#include "commands/ts_query/ts_query.h"
#include "commands/ts_series/series.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "types/key_bytes.h"

namespace velmor::commands::ts_query {

// Reads the bounds and all options before it looks up the key, so a syntax error is reported even
// when the key does not exist. The rows are copied out under the series' read lock, then ordered,
// cut and encoded after it is released.
Reply ts_range(CommandContext& ctx, int reverse) {
  const Argv a = ctx.argv;
  if (a.size() < 4) return resp::write::resp_error("ERR wrong number of arguments for TS.RANGE/REVRANGE");
  auto from = parse_bound(a[2], '-', "fromTimestamp");
  if (!from.ok()) return from.take_error();
  auto to = parse_bound(a[3], '+', "toTimestamp");
  if (!to.ok()) return to.take_error();
  RangeOptions o;
  for (std::size_t i = 4; i < a.size();) {
    RangeOptions::Parsed p = o.parse_at(a, i, 1);
    if (!p.taken) return resp::write::resp_error(resp::errors::SYNTAX);
    if (p.error) return std::move(*p.error);
    i = p.next;
  }
  const std::string_view key = a[1];
  auto found = series_at(ctx.services.store, ctx.db, key);
  if (!found.ok()) return found.take_error();
  if (!found.value()) return resp::write::resp_error("TSDB: the key does not exist");
  const Series& series = *found.value();
  std::optional<Sample> open;
  // open_bucket locks the series itself, so it runs before the guard below, and it compares the
  // key with rule destinations in text form, hence text_of.
  if (o.latest) open = open_bucket(ctx.services.store, ctx.db, series, types::key_bytes::text_of(key).view());
  const AggList* aggs = o.aggregators.empty() ? nullptr : &o.aggregators[0];
  // The guard lives only as long as the lambda.
  helpers::Or<std::vector<Row>> rows = [&] {
    auto& obj = ts_series::object_of(series);
    types::ReadGuard g(obj.lock);
    return query_series(obj.value, o, aggs, from.value(), to.value(), open);
  }();
  if (!rows.ok()) return rows.take_error();
  finish_rows(rows.value(), reverse != 0, o.count);
  return rows_reply(ctx.protocol, rows.value());
}

}  // namespace velmor::commands::ts_query
