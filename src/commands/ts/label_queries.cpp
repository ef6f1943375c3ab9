// The commands that pick series by labels: TS.MGET, TS.QUERYINDEX and
// TS.QUERYLABELS. All three return only keys the user may read through the
// command; a user the table does not know reads nothing.
#include <algorithm>
#include <set>
#include <utility>

#include "acl/users.h"
#include "commands/ts/ts.h"
#include "commands/ts/ts_internal.h"
#include "commands/ts_query/ts_query.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "types/key_bytes.h"

namespace velmor::commands::ts {

namespace w = resp::write;

// Turns label filters into a set of keys and answers with samples, key names, or label names and
// values. Each command parses its filters, asks the label index for the matching key texts, then
// drops keys the user may not read. The index lock is already released by then, so the commands
// that need the series look each key up again and pass over one that has gone or changed type.
// Series are locked one at a time, for reading, while their data is copied out.
Reply ts_mget(CommandContext& ctx) {
  const Argv a = ctx.argv;
  const Reply required = w::resp_error("ERR FILTER is required for TS.MGET");
  if (a.size() < 2) return required;
  bool latest = false, with_labels = false, saw_filter = false;
  std::vector<std::string> selected;
  std::vector<LabelFilter> filters;
  for (std::size_t i = 1; i < a.size(); ++i) {
    const std::string_view word = filter_text(a[i]);
    if (helpers::eq_nocase(word, "LATEST")) {
      latest = true;
    } else if (helpers::eq_nocase(word, "WITHLABELS")) {
      with_labels = true;
    } else if (helpers::eq_nocase(word, "SELECTED_LABELS")) {
      std::size_t j = i + 1;
      // Everything up to FILTER is taken as a label name, even a word such as LATEST.
      for (; j < a.size() && !helpers::eq_nocase(filter_text(a[j]), "FILTER"); ++j)
        selected.emplace_back(filter_text(a[j]));
      // The loop's increment must land on FILTER: in TS.MGET SELECTED_LABELS a b FILTER x=1, j
      // stops at 4, i becomes 3 and the next turn reads word 4. Without the step back FILTER would
      // be jumped over.
      i = j - 1;
    } else if (helpers::eq_nocase(word, "FILTER")) {
      saw_filter = true;
      // FILTER takes all remaining words, so options must come before it. A word that does not
      // parse is dropped, and if none is left the command answers as if FILTER were absent.
      for (std::size_t j = i + 1; j < a.size(); ++j)
        if (auto f = LabelFilter::parse(filter_text(a[j]))) filters.push_back(std::move(*f));
      break;
    }
  }
  if (!saw_filter || filters.empty()) return required;
  const KeyReadCheck rights(ctx);
  std::vector<Reply> elements;
  for (const std::string& text : keys_matching_filters(ctx.services.store, ctx.db, *ctx.services.ts_labels, filters)) {
    types::key_bytes::MaybeOwned key = types::key_bytes::bytes_of(text);
    if (!rights.may_read(key.view())) continue;
    auto found = ts_query::series_at(ctx.services.store, ctx.db, key.view());
    if (!found.ok() || !found.value()) continue;
    const Series& series = *found.value();
    std::optional<ts_query::Sample> open;
    // Must run before the read lock below is taken, because the family holds no two series locks
    // at once.
    if (latest) open = ts_query::open_bucket(ctx.services.store, ctx.db, series, text);
    auto& o = object_of(series);
    types::ReadGuard g(o.lock);
    const types::TsInner& s = std::as_const(o.value);
    std::vector<Reply> labels;
    // WITHLABELS wins over SELECTED_LABELS; a selected label the series lacks is left out of the
    // element.
    if (with_labels) {
      for (const auto& [n, v] : s.labels) labels.push_back(w::resp_array({w::resp_bulk(n), w::resp_bulk(v)}));
    } else {
      for (const std::string& n : selected) {
        auto it = s.labels.find(n);
        if (it != s.labels.end()) labels.push_back(w::resp_array({w::resp_bulk(n), w::resp_bulk(it->second)}));
      }
    }
    Reply sample;
    if (open) {
      sample = ts_query::sample_reply(ctx.protocol, open->t, open->v);
    } else if (s.last_timestamp) {
      auto it = s.samples.find(*s.last_timestamp);
      sample = ts_query::sample_reply(ctx.protocol, *s.last_timestamp, it == s.samples.end() ? 0.0 : it->second);
    } else {
      sample = w::resp_array({});
    }
    elements.push_back(w::resp_array({w::resp_bulk(key.view()), w::resp_array(std::move(labels)), std::move(sample)}));
  }
  return w::resp_array(std::move(elements));
}

Reply ts_queryindex(CommandContext& ctx) {
  const Argv a = ctx.argv;
  const Reply required = w::resp_error("ERR FILTER is required for TS.QUERYINDEX");
  if (a.size() < 2) return required;
  std::vector<LabelFilter> filters;
  for (std::size_t i = 1; i < a.size(); ++i)
    if (auto f = LabelFilter::parse(filter_text(a[i]))) filters.push_back(std::move(*f));
  if (filters.empty()) return required;
  const KeyReadCheck rights(ctx);
  std::vector<std::string> keys;
  for (const std::string& text : keys_matching_filters(ctx.services.store, ctx.db, *ctx.services.ts_labels, filters)) {
    // Copied within the statement, because the view may point into the temporary that bytes_of
    // returns.
    std::string key(types::key_bytes::bytes_of(text).view());
    if (rights.may_read(key)) keys.push_back(std::move(key));
  }
  // Sorted after the conversion from key text, so the order is that of the bytes the client
  // receives.
  std::sort(keys.begin(), keys.end());
  std::vector<Reply> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(w::resp_bulk(k));
  return w::resp_array(std::move(out));
}

Reply ts_querylabels(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 2) return w::resp_error(resp::errors::wrong_arity("TS.QUERYLABELS"));
  const bool labels_mode = a[1].size() == 6 && helpers::eq_nocase(a[1], "LABELS");
  const bool values_mode = a[1].size() == 6 && helpers::eq_nocase(a[1], "VALUES");
  if (!labels_mode && !values_mode) return w::resp_error("TSDB: expected LABELS or VALUES");
  std::size_t next = 2;
  std::string label;
  if (values_mode) {
    if (a.size() < 3) return w::resp_error("TSDB: VALUES requires a label");
    label = std::string(filter_text(a[2]));
    next = 3;
  }
  std::vector<LabelFilter> filters;
  // Without FILTER the list stays empty and is passed on as it is, where the other two commands
  // refuse an empty list. FILTER with nothing after it is a syntax error.
  if (next < a.size()) {
    if (!helpers::eq_nocase(a[next], "FILTER") || next + 1 >= a.size()) return w::resp_error(resp::errors::SYNTAX);
    for (std::size_t i = next + 1; i < a.size(); ++i) {
      auto f = LabelFilter::parse(filter_text(a[i]));
      // One bad filter fails the whole command here, while the other two commands drop it and go
      // on.
      if (!f) return w::resp_error("TSDB: failed parsing labels");
      filters.push_back(std::move(*f));
    }
  }
  const KeyReadCheck rights(ctx);
  // A set, because many series can share a name or value: three series labelled zone=a, zone=a and
  // zone=b yield just a and b for VALUES zone, in byte order.
  std::set<std::string> found;
  for (const std::string& text : keys_matching_filters(ctx.services.store, ctx.db, *ctx.services.ts_labels, filters)) {
    types::key_bytes::MaybeOwned key = types::key_bytes::bytes_of(text);
    if (!rights.may_read(key.view())) continue;
    auto series = ts_query::series_at(ctx.services.store, ctx.db, key.view());
    if (!series.ok() || !series.value()) continue;
    auto& o = object_of(*series.value());
    types::ReadGuard g(o.lock);
    if (labels_mode) {
      for (const auto& [n, v] : o.value.labels) found.insert(n);
    } else if (auto it = o.value.labels.find(label); it != o.value.labels.end()) {
      found.insert(it->second);
    }
  }
  std::vector<Reply> out;
  out.reserve(found.size());
  for (const std::string& t : found) out.push_back(w::resp_bulk(t));
  return w::resp_set_for(ctx.protocol, std::move(out));
}

}  // namespace velmor::commands::ts
