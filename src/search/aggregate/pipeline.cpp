/*
 * Walks a command's words from left to right and applies each step it meets to one row list.
 * run_within picks the step by its word; the step's function changes the rows and hands back the
 * index of the next word, so the step decides how many words it takes. The timed_out flag passes
 * by reference through the steps and, once set, leaves LIMIT as the one step still run, with other
 * clauses measured by clause_end. runs_groupby makes a similar walk over an empty list. Positions
 * may lie past the last word, so an index is checked before the word is read.
 */
#include "search/aggregate/pipeline.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "base/names.h"
#include "base/text.h"
#include "search/aggregate/expr.h"
#include "search/aggregate/groupby.h"
#include "search/aggregate/sort.h"

namespace velmor::search::aggregate {

namespace {

// a + b, stopping at the largest position instead of wrapping.
std::size_t past(std::size_t a, uint64_t b) noexcept {
  // The test subtracts instead of adding, so it can't wrap itself: past(5, 2^64 - 1) gives the
  // largest position, and the index checks then read that as the end.
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  return b >= max - a ? max : a + static_cast<std::size_t>(b);
}

bool word_at(ArgList args, std::size_t i, std::string_view upper) {
  return i < args.size() && base::is_word(args[i], upper);
}

std::optional<uint64_t> count_or_none(ArgList args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  const std::optional<std::string_view> t = arg_text(args[i]);
  return t ? read_count(*t) : std::nullopt;
}

void run_limit(Rows& rows, ArgList args, std::size_t i) {
  // A missing or unreadable offset reads as 0, and a missing or unreadable count keeps all the
  // rows after the offset. With 10 rows, LIMIT 8 5 gives from = 8 and keep = min(5, 2) = 2.
  const uint64_t offset = count_at(args, i + 1);
  const std::optional<uint64_t> num = count_or_none(args, i + 2);
  // This also catches an empty list, and it keeps the subtraction below from wrapping.
  if (offset >= rows.size()) {
    rows.clear();
    return;
  }
  const std::size_t from = static_cast<std::size_t>(offset);
  const std::size_t keep = std::min<uint64_t>(num.value_or(rows.size()), rows.size() - from);
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(from));
  rows.resize(keep);
}

// SORTBY n key... [MAX m]; returns the position after the step.
std::size_t run_sortby(Rows& rows, ArgList args, std::size_t i, const Deadline& deadline, bool& timed_out) {
  const uint64_t n = count_at(args, i + 1);
  // n counts words, not keys, so ASC and DESC are part of it: SORTBY 3 @a DESC @b gives two keys.
  const std::size_t end = past(i + 2, n);  // just past the key words
  SortKeys keys;
  for (std::size_t j = i + 2; j < end && j < args.size(); ++j) {
    const std::optional<std::string_view> w = arg_text(args[j]);
    if (!w) continue;
    std::string_view field = *w;
    while (!field.empty() && field.front() == '@') field.remove_prefix(1);
    SortKey key{std::string(field), true};
    // A direction counts only inside the n words. In SORTBY 1 @a DESC the word DESC lies at end,
    // so the key stays ascending and the caller's walk steps over the word.
    if (j + 1 < end && j + 1 < args.size()) {
      if (base::is_word(args[j + 1], "ASC")) {
        ++j;
      } else if (base::is_word(args[j + 1], "DESC")) {
        key.ascending = false;
        ++j;
      }
    }
    keys.push_back(std::move(key));
  }
  std::size_t next = end;
  std::optional<uint64_t> max;
  // MAX takes two words even when its count can't be read; max is then none.
  if (word_at(args, end, "MAX")) {
    max = count_or_none(args, end + 1);
    next = past(end, 2);
  }
  bool sort = true;
  // Shorter lists are sorted without a look at the clock. When the time is up the sort is turned
  // off, but the call below still gets max.
  if (rows.size() >= 1024 && TimeCheck(deadline).time_up()) {
    timed_out = true;
    sort = false;
  }
  sort_and_cut(rows, keys, max, sort);
  return next;
}

// APPLY expr [AS name]; returns the position after the step.
std::size_t run_apply(Rows& rows, ArgList args, std::size_t i, const Deadline& deadline, bool& timed_out) {
  if (i + 1 >= args.size()) return i + 1;
  const std::optional<std::string_view> text = arg_text(args[i + 1]);
  const std::optional<Expr> expr = text ? parse(*text) : std::nullopt;
  // An unreadable expression takes up only its own word. A following AS and name go back to the
  // caller's walk as ordinary words.
  if (!expr) return i + 2;
  std::string name;
  std::size_t next = i + 2;
  if (word_at(args, i + 2, "AS")) {
    const std::optional<std::string_view> as = i + 3 < args.size() ? arg_text(args[i + 3]) : std::nullopt;
    name = as ? std::string(*as) : std::string("value");
    next = i + 4;
  } else {
    // Without AS the expression's own text names the field, so APPLY @a+1 stores its result under
    // "@a+1".
    name = std::string(args[i + 1]);
  }
  TimeCheck check(deadline);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Row r has no result yet, so it and the rows after it are dropped and each row left has the
    // new field. The first clock reading comes at r = 1023; if the time is up there, rows 0 to
    // 1022 stay.
    if (check.row_finds_time_up()) {
      timed_out = true;
      rows.resize(r);
      break;
    }
    // The result becomes a string of its own before the row changes, so APPLY "@n+1" AS n reads
    // the old n and then replaces it.
    std::string value = eval(*expr, rows[r]).as_str();
    rows[r].insert_or_assign(name, std::move(value));
  }
  return next;
}

// FILTER expr; returns the position after the step.
std::size_t run_filter(Rows& rows, ArgList args, std::size_t i, const Deadline& deadline, bool& timed_out) {
  if (i + 1 >= args.size()) return i + 1;
  const std::optional<std::string_view> text = arg_text(args[i + 1]);
  const std::optional<Expr> expr = text ? parse(*text) : std::nullopt;
  if (!expr) return i + 2;
  TimeCheck check(deadline);
  std::size_t kept = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Rows from r on are untested; the resize below drops them along with the rejected ones.
    if (check.row_finds_time_up()) {
      timed_out = true;
      break;
    }
    if (!eval(*expr, rows[r]).is_true()) continue;
    // Kept rows close up towards the front in their old order: if rows 0, 2 and 3 pass, row 2
    // moves to 1 and row 3 to 2. The test avoids moving a row onto itself, which could lose its
    // contents.
    if (kept != r) rows[kept] = std::move(rows[r]);
    ++kept;
  }
  rows.resize(kept);
  return i + 2;
}

}  // namespace

bool TimeCheck::time_up() const noexcept { return deadline_ && base::clock::mono_us() >= *deadline_; }

std::optional<std::string_view> arg_text(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<uint64_t> read_count(std::string_view text) {
  return base::read_unsigned(text, std::numeric_limits<uint64_t>::max());
}

uint64_t count_at(ArgList args, std::size_t i) { return count_or_none(args, i).value_or(0); }

// Reads only the words, so a clause can be passed without running it. A word that begins no known
// clause has length 1.
std::size_t clause_end(ArgList args, std::size_t i) {
  const std::string_view w = args[i];
  if (base::is_word(w, "LOAD")) return i + 1 < args.size() && args[i + 1] == "*" ? i + 2 : past(i + 2, count_at(args, i + 1));
  if (base::is_word(w, "APPLY")) return word_at(args, i + 2, "AS") ? i + 4 : i + 2;
  if (base::is_word(w, "LIMIT")) return i + 3;
  if (base::is_word(w, "PARAMS")) return past(i + 2, count_at(args, i + 1));
  if (base::is_word(w, "FILTER") || base::is_word(w, "SCORER") || base::is_word(w, "DIALECT") ||
      base::is_word(w, "TIMEOUT") || base::is_word(w, "LANGUAGE"))
    return i + 2;
  if (base::is_word(w, "SORTBY")) {
    const std::size_t after = past(i + 2, count_at(args, i + 1));
    return word_at(args, after, "MAX") ? past(after, 2) : after;
  }
  if (base::is_word(w, "GROUPBY")) {
    // GROUPBY 1 @c REDUCE SUM 1 @p AS s at index 0: j starts at 3, on REDUCE; the argument count
    // is at 5, so j becomes 6 + 1 = 7; AS and its name take it to 9.
    std::size_t j = past(i + 2, count_at(args, i + 1));
    while (word_at(args, j, "REDUCE")) {
      j = past(j + 3, count_at(args, j + 2));
      if (word_at(args, j, "AS")) j = past(j, 2);
    }
    return j;
  }
  if (base::is_word(w, "WITHCURSOR")) {
    std::size_t j = i + 1;
    while (word_at(args, j, "MAXIDLE") || word_at(args, j, "COUNT")) j += 2;
    return j;
  }
  return i + 1;
}

namespace {

// Clauses the pipeline steps over whole: they were read before it runs.
bool is_skipped_clause(std::string_view w) {
  return base::is_word(w, "LOAD") || base::is_word(w, "PARAMS") || base::is_word(w, "SCORER") ||
         base::is_word(w, "DIALECT") || base::is_word(w, "TIMEOUT") || base::is_word(w, "LANGUAGE") ||
         base::is_word(w, "WITHCURSOR");
}

}  // namespace

bool runs_groupby(ArgList args, std::size_t start) {
  // The steps walked over no rows: each one's length is read exactly as
  // run_within reads it.
  Rows none;
  // Needed only as an argument: without a deadline the steps called here don't set it.
  bool timed_out = false;
  std::size_t i = start;
  while (i < args.size()) {
    const std::string_view w = args[i];
    if (!base::is_valid_utf8(w)) {
      ++i;
    } else if (is_skipped_clause(w)) {
      i = clause_end(args, i);
    } else if (base::is_word(w, "APPLY")) {
      // The expression is still parsed, because the step's length depends on it: an unreadable one
      // ends at i + 2, before any AS.
      i = run_apply(none, args, i, std::nullopt, timed_out);
    } else if (base::is_word(w, "FILTER")) {
      i = run_filter(none, args, i, std::nullopt, timed_out);
    } else if (base::is_word(w, "LIMIT")) {
      i += 3;
    } else if (base::is_word(w, "SORTBY")) {
      i = run_sortby(none, args, i, std::nullopt, timed_out);
    } else if (base::is_word(w, "GROUPBY")) {
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

RunResult run_within(Rows rows, ArgList args, std::size_t start, Deadline deadline) {
  bool timed_out = false;
  std::size_t i = start;
  while (i < args.size()) {
    const std::string_view w = args[i];
    if (!base::is_valid_utf8(w)) {
      ++i;
      continue;
    }
    if (timed_out) {
      if (base::is_word(w, "LIMIT")) {
        run_limit(rows, args, i);
        i += 3;
      } else {
        // Passing the clause whole keeps a LIMIT among a reducer's arguments, as in COLLECT, from
        // being run as a step of its own.
        i = clause_end(args, i);
      }
      continue;
    }
    if (is_skipped_clause(w)) {
      i = clause_end(args, i);
    } else if (base::is_word(w, "APPLY")) {
      i = run_apply(rows, args, i, deadline, timed_out);
    } else if (base::is_word(w, "FILTER")) {
      i = run_filter(rows, args, i, deadline, timed_out);
    } else if (base::is_word(w, "LIMIT")) {
      run_limit(rows, args, i);
      i += 3;
    } else if (base::is_word(w, "SORTBY")) {
      i = run_sortby(rows, args, i, deadline, timed_out);
    } else if (base::is_word(w, "GROUPBY")) {
      // rows is moved from here and must not be read until the next line gives it the group rows.
      GroupResult g = run_groupby(std::move(rows), args, i, deadline, timed_out);
      rows = std::move(g.rows);
      i = g.next;
    } else {
      ++i;
    }
  }
  return {std::move(rows), timed_out};
}

}  // namespace velmor::search::aggregate
