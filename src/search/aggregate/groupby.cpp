/*
 * Reads one GROUPBY step from the command words and folds the rows into groups. read_group_step
 * turns the words into fields and reducer clauses, and run_groupby compiles one reducer per
 * clause. Each row then finds its group through group_key and is fed to that group's accumulators,
 * and a final pass turns every group it reaches into a result row. Fields, clauses, keys and
 * accumulators are matched by position, so their orders must stay in step.
 */
#include "search/aggregate/groupby.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/names.h"
#include "base/text.h"
#include "search/aggregate/reducers.h"

namespace velmor::search::aggregate {

namespace {

struct GroupStep {
  std::vector<std::string> fields;
  std::vector<ReducerClause> clauses;
  std::size_t next = 0;
};

// Removes every leading '@', so "@@price" becomes "price".
std::string without_ats(std::string_view w) {
  while (!w.empty() && w.front() == '@') w.remove_prefix(1);
  return std::string(w);
}

bool word_is(ArgList args, std::size_t i, std::string_view upper) {
  return i < args.size() && base::is_word(args[i], upper);
}

// a + b, stopping at the largest position instead of wrapping.
std::size_t group_past(std::size_t a, uint64_t b) noexcept {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // Comparing b with max - a cannot wrap, whereas testing a + b afterwards could.
  return b >= max - a ? max : a + static_cast<std::size_t>(b);
}

// For GROUPBY 1 @brand REDUCE COUNT 0 AS n with i = 0, p starts at 3 on REDUCE, the clause's
// arguments end at 6 on AS, and next becomes 8. A count larger than the words left, or a final AS
// without a name, puts next beyond args.size(), so it must be compared with the size before use.
GroupStep read_group_step(ArgList args, std::size_t i) {
  GroupStep step;
  std::size_t p = group_past(i + 2, count_at(args, i + 1));
  // The bound on args.size() keeps a huge count from looping past the words present. A word that
  // is not valid UTF-8 is skipped but still uses up its place in the count.
  for (std::size_t j = i + 2; j < p && j < args.size(); ++j)
    if (base::is_valid_utf8(args[j])) step.fields.push_back(without_ats(args[j]));
  while (p < args.size() && base::is_word(args[p], "REDUCE")) {
    // Without a usable function name only the word REDUCE is consumed, and the step ends there.
    if (p + 1 >= args.size() || !base::is_valid_utf8(args[p + 1])) {
      p += 1;
      break;
    }
    ReducerClause c;
    c.function = base::ascii_upper(args[p + 1]);
    const std::size_t end = group_past(p + 3, count_at(args, p + 2));
    for (std::size_t j = p + 3; j < end && j < args.size(); ++j)
      if (base::is_valid_utf8(args[j])) c.args.push_back(without_ats(args[j]));
    p = end;
    if (word_is(args, p, "AS")) {
      c.output = p + 1 < args.size() && base::is_valid_utf8(args[p + 1]) ? std::string(args[p + 1]) : "value";
      p += 2;
    } else {
      // The default name uses the first argument only: SUM 1 @price gives "sum(price)", COUNT 0
      // gives "count".
      c.output = base::ascii_lower(c.function);
      if (!c.args.empty()) c.output += "(" + c.args[0] + ")";
    }
    step.clauses.push_back(std::move(c));
  }
  step.next = p;
  return step;
}

struct Group {
  std::vector<std::string> key;
  std::vector<std::unique_ptr<Accumulator>> acc;
  std::vector<const Row*> rows;  // only when a reducer needs them
  uint64_t count = 0;
};

// The lookup key of a row's group: one field's text as it is, several as
// length-prefixed texts (built in `scratch`) so that different lists never
// meet.
std::string_view group_key(const Row& row, const std::vector<std::string>& fields, std::string& scratch) {
  // The view points into the row or into scratch, so it holds only until either changes. With no
  // fields the key is empty for every row, which puts all rows in one group.
  if (fields.size() == 1) {
    const auto it = row.find(fields[0]);
    return it == row.end() ? std::string_view() : std::string_view(it->second);
  }
  scratch.clear();
  for (const std::string& f : fields) {
    const auto it = row.find(f);
    const std::string_view v = it == row.end() ? std::string_view() : std::string_view(it->second);
    const uint64_t len = v.size();
    // The lengths keep ("ab", "c") and ("a", "bc") apart, which would both read "abc" if simply
    // joined.
    scratch.append(reinterpret_cast<const char*>(&len), sizeof len);
    scratch.append(v);
  }
  return scratch;
}

}  // namespace

std::string reducer_number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The magnitude test comes first because it keeps the cast to int64_t in range.
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) return std::to_string(static_cast<int64_t>(v));
  // The longest result, a sign, 309 digits, the point and six decimals, fits, so r.ec needs no
  // check.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

GroupResult run_groupby(Rows rows, ArgList args, std::size_t i, Deadline deadline, bool& timed_out) {
  const GroupStep step = read_group_step(args, i);
  std::vector<std::unique_ptr<Reducer>> reducers;
  bool keep_rows = false;
  for (const ReducerClause& c : step.clauses) {
    reducers.push_back(compile_reducer(c));
    keep_rows = keep_rows || reducers.back()->needs_rows();
  }

  std::vector<Group> groups;
  absl::flat_hash_map<std::string, std::size_t, RowNameHash, RowNameEq> where;
  std::string scratch;
  TimeCheck check(deadline);
  for (const Row& row : rows) {
    if (check.row_finds_time_up()) {
      timed_out = true;
      break;
    }
    const std::string_view key = group_key(row, step.fields, scratch);
    auto it = where.find(key);
    if (it == where.end()) {
      // The map stores an index because groups may reallocate as it grows. It owns a copy of the
      // key, since the view may point into scratch, which the next row overwrites.
      it = where.emplace(key, groups.size()).first;
      Group& g = groups.emplace_back();
      g.key.reserve(step.fields.size());
      for (const std::string& f : step.fields) {
        const auto v = row.find(f);
        g.key.push_back(v == row.end() ? std::string() : v->second);
      }
      g.acc.reserve(reducers.size());
      for (const auto& r : reducers) g.acc.push_back(r->start());
    }
    Group& g = groups[it->second];
    ++g.count;
    for (const auto& a : g.acc) a->add(row);
    // The pointer stays valid because rows belongs to this call and is not changed before the
    // groups are finished.
    if (keep_rows) g.rows.push_back(&row);
  }

  GroupResult out;
  out.next = step.next;
  out.rows.reserve(groups.size());
  uint64_t reduced = 0;
  for (Group& g : groups) {
    // The clock is read only between groups, so a large group is always finished once begun. After
    // a timeout while grouping the check is skipped, so that the groups formed are still reduced.
    if (reduced >= 1024 && !timed_out) {
      reduced = 0;
      if (check.time_up()) {
        timed_out = true;
        break;
      }
    }
    Row r;
    for (std::size_t f = 0; f < step.fields.size(); ++f) r.insert_or_assign(step.fields[f], std::move(g.key[f]));
    // Clauses are written after the grouping fields and in order, so an output name used twice
    // keeps the last value.
    for (std::size_t c = 0; c < step.clauses.size(); ++c)
      r.insert_or_assign(step.clauses[c].output, g.acc[c]->finish(g.rows));
    out.rows.push_back(std::move(r));
    reduced += g.count;
  }
  return out;
}

}  // namespace velmor::search::aggregate
