// TS.MRANGE and TS.MREVRANGE: one time range over every series a label filter
// picks, listed series by series or grouped by a label and reduced per
// timestamp. Series are read one at a time, each under its own read lock.
#include <algorithm>
#include <map>

#include "base/utf8.h"
#include "commands/ts_series/series.h"
#include "commands/ts_query/ts_query.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "types/key_bytes.h"

namespace velmor::commands::ts_query {

namespace w = resp::write;
using helpers::eq_nocase;

namespace {

// Parses the options, collects the matching keys, copies the rows and labels of each readable
// series into a SeriesResult, then builds the reply from those copies with no series lock held.
// Without GROUPBY a result becomes one entry of its own; with it, results that share a value of
// the grouping label are merged by timestamp into one entry per value. Both ways search the copied
// labels by binary search, so labels must be sorted before either starts. Reversal and COUNT come
// last, so for a group they act on reduced rows.
enum class LabelMode : uint8_t { None, All, Selected };

// Set only when GROUPBY was given. The parser refuses FIRST, LAST and TWA, so the reducer is never
// one of them.
struct Grouping {
  std::string label;
  types::TsAggregation reducer;
};

// A copy detached from the store, usable after the series lock is gone. key_text is the text form
// of the key and has to go through bytes_of before it is sent to a client.
struct SeriesResult {
  std::string key_text;
  std::vector<std::pair<std::string, std::string>> labels;  // sorted by name
  std::vector<Row> rows;
};

// SELECTED_LABELS takes names until one of these words. A word absent from the list, WITHLABELS
// for one, is read as another label name.
bool ends_selected(std::string_view w) {
  return eq_nocase(w, "ALIGN") || eq_nocase(w, "COUNT") || eq_nocase(w, "LATEST") || eq_nocase(w, "FILTER") ||
         eq_nocase(w, "GROUPBY") || eq_nocase(w, "AGGREGATION") || eq_nocase(w, "EXCLUDEEMPTY") ||
         eq_nocase(w, "FILTER_BY_TS") || eq_nocase(w, "FILTER_BY_VALUE");
}

// Keeps valid UTF-8 and puts U+FFFD in place of each invalid sequence. The loop advances by
// s.length, so it relies on read giving a non-zero length for invalid input too.
std::string lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    base::utf8::Sequence s = base::utf8::read(bytes, i);
    if (s.valid) {
      out.append(bytes.substr(i, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += s.length;
  }
  return out;
}

// The header announces exactly one pair, key to array of names. Maps exist only in RESP3, so
// callers check the protocol first.
Reply names_map(std::string_view key, std::vector<Reply> names) {
  std::string out("%1\r\n");
  w::write_bulk(out, key);
  out += w::resp_array(std::move(names));
  return out;
}

}  // namespace

Reply ts_mrange(CommandContext& ctx, int reverse) {
  const Argv a = ctx.argv;
  if (a.size() < 5) return w::resp_error("ERR wrong number of arguments for TS.MRANGE/MREVRANGE");
  auto from = parse_bound(a[1], '-', "fromTimestamp");
  if (!from.ok()) return from.take_error();
  auto to = parse_bound(a[2], '+', "toTimestamp");
  if (!to.ok()) return to.take_error();
  RangeOptions o;
  std::vector<ts_series::LabelFilter> filters;
  LabelMode mode = LabelMode::None;
  std::vector<std::string> selected;
  bool exclude_empty = false;
  std::optional<Grouping> grouping;
  for (std::size_t i = 3; i < a.size();) {
    // The 1 asks for a single aggregator list, so o.aggregators holds at most one element and only
    // index 0 is read below.
    RangeOptions::Parsed p = o.parse_at(a, i, 1);
    if (p.error) return std::move(*p.error);
    if (p.taken) {
      i = p.next;
      continue;
    }
    const std::string_view word = ts_series::filter_text(a[i]);
    if (eq_nocase(word, "FILTER")) {
      ++i;
      // Everything up to GROUPBY or EXCLUDEEMPTY is read as a filter expression, so a shared
      // option such as COUNT cannot directly follow the filters. A second FILTER adds to the same
      // list.
      while (i < a.size()) {
        const std::string_view f = ts_series::filter_text(a[i]);
        if (eq_nocase(f, "GROUPBY") || eq_nocase(f, "EXCLUDEEMPTY")) break;
        auto parsed = ts_series::LabelFilter::parse(f);
        if (!parsed) return w::resp_error("TSDB: failed parsing labels");
        filters.push_back(std::move(*parsed));
        ++i;
      }
    } else if (eq_nocase(word, "GROUPBY")) {
      // GROUPBY city REDUCE max takes four words, so index i + 3 must still exist.
      if (i + 3 >= a.size() || !eq_nocase(ts_series::filter_text(a[i + 2]), "REDUCE"))
        return w::resp_error(resp::errors::SYNTAX);
      std::optional<types::TsAggregation> r;
      if (base::utf8::valid(a[i + 3])) r = types::TsAggregation::parse(a[i + 3]);
      using Tag = types::TsAggregation::Tag;
      // The values of a group at one timestamp lie in key order and carry no times of their own,
      // so a reducer that picks or weighs by time has nothing to work on.
      if (!r || r->tag == Tag::FIRST || r->tag == Tag::LAST || r->tag == Tag::TWA)
        return w::resp_error("TSDB: failed parsing reducer");
      grouping = Grouping{std::string(ts_series::filter_text(a[i + 1])), *r};
      i += 4;
    } else if (eq_nocase(word, "WITHLABELS")) {
      mode = LabelMode::All;
      ++i;
    } else if (eq_nocase(word, "SELECTED_LABELS")) {
      ++i;
      std::vector<std::string> names;
      while (i < a.size() && !ends_selected(ts_series::filter_text(a[i]))) names.emplace_back(ts_series::filter_text(a[i++]));
      if (names.empty()) return w::resp_error("TSDB: SELECTED_LABELS one or more arguments are missing");
      // A repeated SELECTED_LABELS replaces the earlier names, and whichever of it and WITHLABELS
      // comes last decides the mode.
      selected = std::move(names);
      mode = LabelMode::Selected;
    } else if (eq_nocase(word, "EXCLUDEEMPTY")) {
      exclude_empty = true;
      ++i;
    } else {
      return w::resp_error(resp::errors::SYNTAX);
    }
  }
  if (filters.empty()) return w::resp_error("ERR FILTER is required for TS.MRANGE/MREVRANGE");
  // Checked after the loop because these options may come in either order.
  if (grouping) {
    if (exclude_empty) return w::resp_error("TSDB: EXCLUDEEMPTY cannot be used together with GROUPBY");
    // A list such as avg,max gives two values per row, and grouping would pour both into the same
    // reduction.
    if (!o.aggregators.empty() && o.aggregators[0].size() >= 2)
      return w::resp_error("TSDB: GROUPBY/REDUCE is not permitted when multiple aggregators are specified");
  }

  const store::Store& st = ctx.services.store;
  std::vector<std::string> keys = ts_series::keys_matching_filters(st, ctx.db, *ctx.services.ts_labels, filters);
  // Key order decides the order of ungrouped entries, of a group's sources and of the values
  // handed to the reducer.
  std::sort(keys.begin(), keys.end());
  const ts_series::KeyReadCheck rights(ctx);
  const AggList* aggs = o.aggregators.empty() ? nullptr : &o.aggregators[0];
  std::vector<SeriesResult> results;
  results.reserve(keys.size());
  for (std::string& text : keys) {
    types::key_bytes::MaybeOwned key = types::key_bytes::bytes_of(text);
    // A key the caller may not read is left out without an error.
    if (!rights.may_read(key.view())) continue;
    auto found = series_at(st, ctx.db, key.view());
    // The lookup is separate from the key search, so the key may be gone or hold another type by
    // now; it is skipped and the command goes on.
    if (!found.ok() || !found.value()) continue;
    const Series& series = *found.value();
    std::optional<Sample> open;
    // open_bucket takes this series' read lock itself, so it runs before the guard below and one
    // thread never takes the lock twice.
    if (o.latest) open = open_bucket(st, ctx.db, series, text);
    SeriesResult r;
    {
      auto& obj = ts_series::object_of(series);
      types::ReadGuard g(obj.lock);
      auto rows = query_series(obj.value, o, aggs, from.value(), to.value(), open);
      // An error from one series, such as too many EMPTY buckets, ends the whole command.
      if (!rows.ok()) return rows.take_error();
      r.rows = std::move(rows.value());
      r.labels.assign(obj.value.labels.begin(), obj.value.labels.end());
    }
    std::sort(r.labels.begin(), r.labels.end());
    // The lookup and open_bucket needed text, so it is moved away only here.
    r.key_text = std::move(text);
    results.push_back(std::move(r));
  }

  const uint8_t proto = ctx.protocol;
  std::vector<Entry> entries;
  if (!grouping) {
    // The names are the same for every entry. Without AGGREGATION the list stays empty and RESP3
    // clients get an empty array.
    std::vector<Reply> agg_names;
    if (aggs)
      for (types::TsAggregation x : *aggs) agg_names.push_back(w::resp_bulk(lower_name(x)));
    for (SeriesResult& r : results) {
      // Emptiness is judged on the queried rows, before COUNT cuts them.
      if (exclude_empty && r.rows.empty()) continue;
      OptLabelList labels;
      if (mode == LabelMode::All) {
        for (auto& [n, v] : r.labels) labels.emplace_back(n, v);
      } else if (mode == LabelMode::Selected) {
        // Keeps the order asked for, and a label the series lacks is still listed, without a
        // value.
        for (const std::string& n : selected) {
          auto it = std::lower_bound(r.labels.begin(), r.labels.end(), n,
                                     [](const auto& p, const std::string& name) { return p.first < name; });
          if (it != r.labels.end() && it->first == n) {
            labels.emplace_back(n, it->second);
          } else {
            labels.emplace_back(n, std::nullopt);
          }
        }
      }
      finish_rows(r.rows, reverse != 0, o.count);
      Entry e;
      e.name = std::string(types::key_bytes::bytes_of(r.key_text).view());
      e.parts.push_back(labels_reply(proto, labels));
      if (proto >= 3) e.parts.push_back(names_map("aggregators", agg_names));
      e.parts.push_back(rows_reply(proto, r.rows));
      entries.push_back(std::move(e));
    }
    return series_reply(proto, std::move(entries));
  }

  struct Group {
    std::vector<std::string> sources;  // key texts
    // Values by timestamp; the map's ascending order gives the rows in the order finish_rows
    // expects.
    std::map<uint64_t, std::vector<double>> at;
  };
  std::map<std::string, Group> groups;
  for (SeriesResult& r : results) {
    auto it = std::lower_bound(r.labels.begin(), r.labels.end(), grouping->label,
                               [](const auto& p, const std::string& name) { return p.first < name; });
    // A series without the grouping label belongs to no group and does not appear in the reply.
    if (it == r.labels.end() || it->first != grouping->label) continue;
    Group& g = groups[it->second];
    // Recorded even when the series has no rows, so a group can be reported with sources but no
    // rows.
    g.sources.push_back(r.key_text);
    for (const Row& row : r.rows) {
      // With one series holding 10:1 and another 10:3 and 20:5, timestamp 10 collects {1, 3} and
      // 20 collects {5}; a sum then gives 4 and 5.
      std::vector<double>& vals = g.at[row.t];
      for (double v : row.values) vals.push_back(v);
    }
  }
  const std::string_view reducer = lower_name(grouping->reducer);
  for (auto& [value, g] : groups) {
    std::vector<Row> rows;
    rows.reserve(g.at.size());
    for (const auto& [t, vals] : g.at) {
      Row row;
      row.t = t;
      row.values.push_back(reduce_values(grouping->reducer, vals, true));
      rows.push_back(std::move(row));
    }
    finish_rows(rows, reverse != 0, o.count);
    OptLabelList labels;
    if (mode == LabelMode::Selected) {
      // Only the grouping label is known to have one value for the whole group; other names are
      // listed without a value.
      for (const std::string& n : selected)
        labels.emplace_back(n, n == grouping->label ? std::optional<std::string>(value) : std::nullopt);
    } else if (mode == LabelMode::All) {
      labels.emplace_back(grouping->label, value);
      // RESP2 carries the reducer and the sources as extra labels, while RESP3 gets them as
      // separate maps below.
      if (proto < 3) {
        labels.emplace_back("__reducer__", std::string(reducer));
        std::string joined;
        for (std::size_t i = 0; i < g.sources.size(); ++i) {
          if (i) joined.push_back(',');
          // Invalid UTF-8 in a key shows as U+FFFD here; the RESP3 sources keep the exact bytes.
          joined += lossy(types::key_bytes::bytes_of(g.sources[i]).view());
        }
        labels.emplace_back("__source__", std::move(joined));
      }
    }
    Entry e;
    e.name = grouping->label + "=" + value;
    e.parts.push_back(labels_reply(proto, labels));
    if (proto >= 3) {
      e.parts.push_back(names_map("reducers", {w::resp_bulk(reducer)}));
      std::vector<Reply> sources;
      for (const std::string& s : g.sources) sources.push_back(w::resp_bulk(types::key_bytes::bytes_of(s).view()));
      e.parts.push_back(names_map("sources", std::move(sources)));
    }
    e.parts.push_back(rows_reply(proto, rows));
    entries.push_back(std::move(e));
  }
  return series_reply(proto, std::move(entries));
}

}  // namespace velmor::commands::ts_query
