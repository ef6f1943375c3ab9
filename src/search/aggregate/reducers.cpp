/*
 * Turns a parsed REDUCE clause into an object that can start an accumulator for a group of rows.
 * Compiled reads the function name and its options once; start() then makes an accumulator with
 * fresh state, which takes rows through add and gives its result as text from finish. Two reducers
 * ignore add and work from the rows given to finish instead, which needs_rows announces.
 * Accumulators refer to fields and options inside their Compiled, and several keep views into row
 * values, so both the Compiled and the rows must stay alive and unchanged until finish returns.
 */
#include "search/aggregate/reducers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "base/names.h"
#include "numbers/total_order.h"
#include "search/aggregate/groupby.h"
#include "search/aggregate/pipeline.h"
#include "search/aggregate/sort.h"
#include "search/aggregate/thread_random.h"
#include "types/json_text.h"

namespace velmor::search::aggregate {

namespace {

// The value of the field in the row, if the row has it.
std::optional<std::string_view> reducer_field(const Row& row, const std::string& field) {
  // The returned view points into the row's own string, so it is good only while that row stays in
  // place and unchanged. An empty value still counts as present.
  const auto it = row.find(field);
  if (it == row.end()) return std::nullopt;
  return std::string_view(it->second);
}

// None covers both a missing field and text that isn't a number; callers can't tell the two apart.
std::optional<double> reducer_number(const Row& row, const std::string& field) {
  const auto it = row.find(field);
  if (it == row.end()) return std::nullopt;
  return read_float_text(it->second);
}

// The text is the marker byte followed by a JSON array; with no values it is the byte and "[]".
std::string nested_strings(std::span<const std::string_view> values) {
  std::string out(1, NESTED);
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    types::json_text::write_string(values[i], out);
  }
  out.push_back(']');
  return out;
}

std::string first_arg(const ReducerClause& c) { return c.args.empty() ? std::string() : c.args[0]; }

// ---- accumulators -------------------------------------------------------------

class CountAcc final : public Accumulator {
 public:
  void add(const Row&) override { ++n_; }
  std::string finish(std::span<const Row* const>) override { return std::to_string(n_); }

 private:
  uint64_t n_ = 0;
};

// Distinct means different bytes, not different numbers: "1" and "1.0" count as two. Rows without
// the field add nothing, but an empty value counts as one.
class DistinctAcc final : public Accumulator {
 public:
  explicit DistinctAcc(const std::string& f) : f_(f) {}
  void add(const Row& row) override {
    if (auto v = reducer_field(row, f_)) seen_.insert(*v);
  }
  std::string finish(std::span<const Row* const>) override { return std::to_string(seen_.size()); }

 private:
  const std::string& f_;
  absl::flat_hash_set<std::string_view> seen_;
};

class SumAcc final : public Accumulator {
 public:
  SumAcc(const std::string& f, bool average) : f_(f), average_(average) {}
  void add(const Row& row) override {
    // Counted before the number check, so rows without a number still weigh on an average: 10, "x"
    // and 20 give 30 / 3 = 10.
    ++rows_;
    if (auto x = reducer_number(row, f_)) sum_ += *x;
  }
  std::string finish(std::span<const Row* const>) override {
    // An average divides by every row of the group, numeric or not.
    return reducer_number_text(average_ ? sum_ / static_cast<double>(rows_) : sum_);
  }

 private:
  const std::string& f_;
  bool average_;
  // Minus zero is the start that changes no sum: a group holding only -0.0 stays -0.0, where a
  // start of 0.0 would turn it into 0.0.
  double sum_ = -0.0;
  uint64_t rows_ = 0;
};

class ExtremeAcc final : public Accumulator {
 public:
  ExtremeAcc(const std::string& f, bool largest) : f_(f), largest_(largest) {}
  void add(const Row& row) override {
    const std::optional<double> x = reducer_number(row, f_);
    if (!x) return;
    // Comparing integer keys gives a definite answer for any two values, NaN included, which
    // comparing the doubles would not. The comparison is strict, so on equal keys the earlier
    // value stays.
    const int64_t o = numbers::total_order(*x);
    if (!best_ || (largest_ ? o > order_ : o < order_)) {
      best_ = *x;
      order_ = o;
    }
  }
  // A group without a numeric value reports zero.
  std::string finish(std::span<const Row* const>) override { return reducer_number_text(best_.value_or(0.0)); }

 private:
  const std::string& f_;
  bool largest_;
  std::optional<double> best_;
  // Meaningful only once best_ holds a value, which is why add tests best_ first.
  int64_t order_ = 0;
};

// Keeps the numeric values, for the reducers that need all of them.
class ValuesAcc : public Accumulator {
 public:
  explicit ValuesAcc(const std::string& f) : f_(f) {}
  void add(const Row& row) override {
    if (auto x = reducer_number(row, f_)) values_.push_back(*x);
  }

 protected:
  std::vector<double> values_;

 private:
  const std::string& f_;
};

class StddevAcc final : public ValuesAcc {
 public:
  using ValuesAcc::ValuesAcc;
  std::string finish(std::span<const Row* const>) override {
    const std::size_t k = values_.size();
    // One value has no spread, and k - 1 would make the divisor below zero.
    if (k < 2) return "0";
    double sum = 0;
    for (double x : values_) sum += x;
    const double mean = sum / static_cast<double>(k);
    double squares = 0;
    for (double x : values_) squares += (x - mean) * (x - mean);
    // This is the sample deviation, dividing by k - 1. For 2, 4 and 6 the mean is 4, the squares
    // add up to 8, and the result is sqrt(8 / 2) = 2.
    return reducer_number_text(std::sqrt(squares / static_cast<double>(k - 1)));
  }
};

class QuantileAcc final : public ValuesAcc {
 public:
  QuantileAcc(const std::string& f, double q) : ValuesAcc(f), q_(q) {}
  std::string finish(std::span<const Row* const>) override {
    const std::size_t k = values_.size();
    if (k == 0) return "0";
    // Sorting by integer keys keeps the order consistent when a NaN is among the values; std::sort
    // needs that, and a plain < on doubles would break it.
    std::sort(values_.begin(), values_.end(),
              [](double a, double b) { return numbers::total_order(a) < numbers::total_order(b); });
    // Picks the nearest value and doesn't interpolate. With q = 0.5, five values give index 2;
    // four give round(1.5) = 2, the third smallest.
    const double at = std::round(q_ * static_cast<double>(k - 1));
    // Saturating: NaN and negatives give 0, anything past the end the last.
    std::size_t index = 0;
    if (at >= static_cast<double>(k - 1)) {
      index = k - 1;
    } else if (at > 0) {
      index = static_cast<std::size_t>(at);
    }
    return reducer_number_text(values_[index]);
  }

 private:
  double q_;
};

class ToListAcc final : public Accumulator {
 public:
  explicit ToListAcc(const std::string& f) : f_(f) {}
  void add(const Row& row) override {
    // The set only answers whether a value was seen; order_ keeps first appearances, so the list
    // follows the order in which rows were added.
    if (auto v = reducer_field(row, f_); v && seen_.insert(*v).second) order_.push_back(*v);
  }
  std::string finish(std::span<const Row* const>) override { return nested_strings(order_); }

 private:
  const std::string& f_;
  absl::flat_hash_set<std::string_view> seen_;
  std::vector<std::string_view> order_;
};

class FirstValueAcc final : public Accumulator {
 public:
  explicit FirstValueAcc(const std::string& f) : f_(f) {}
  void add(const Row& row) override {
    // Keeps trying until a row has the field, so this is the first value present, not the value of
    // the first row. An empty value ends the search too.
    if (!first_) first_ = reducer_field(row, f_);
  }
  std::string finish(std::span<const Row* const>) override { return std::string(first_.value_or("")); }

 private:
  const std::string& f_;
  std::optional<std::string_view> first_;
};

class FirstValueByAcc final : public Accumulator {
 public:
  FirstValueByAcc(const std::string& f, const SortKeys& keys) : f_(f), keys_(keys) {}
  void add(const Row&) override {}
  // One pass finds the row that sorts first, without sorting the group. Rows lacking the wanted
  // field can't win, and on a tie the earlier row stays because the comparison is strict.
  std::string finish(std::span<const Row* const> rows) override {
    const Row* best = nullptr;
    for (const Row* r : rows) {
      if (!r->contains(f_)) continue;
      if (best == nullptr || compare_rows(*r, *best, keys_) < 0) best = r;
    }
    return best == nullptr ? std::string() : best->find(f_)->second;
  }

 private:
  const std::string& f_;
  const SortKeys& keys_;
};

class SampleAcc final : public Accumulator {
 public:
  SampleAcc(const std::string& f, uint64_t size) : f_(f), size_(size) {}
  void add(const Row& row) override {
    if (auto v = reducer_field(row, f_)) values_.push_back(*v);
  }
  std::string finish(std::span<const Row* const>) override {
    // A partial Fisher-Yates shuffle: each step draws one of the positions
    // not drawn yet, uniformly.
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(size_, values_.size()));
    auto& gen = thread_random();
    for (std::size_t j = 0; j < take; ++j) {
      // With five values and a size of 3 the draws come from positions 0 to 4, 1 to 4 and 2 to 4.
      // The swap puts each pick in front, out of reach of later draws, so no row's value is taken
      // twice; equal values from different rows can both appear.
      std::uniform_int_distribution<std::size_t> pick(j, values_.size() - 1);
      std::swap(values_[j], values_[pick(gen)]);
    }
    return nested_strings(std::span<const std::string_view>(values_.data(), take));
  }

 private:
  const std::string& f_;
  uint64_t size_;
  std::vector<std::string_view> values_;
};

struct CollectOptions {
  bool distinct = false;
  // An empty list is not the same as none: FIELDS 0 gives objects without members.
  std::optional<std::vector<std::string>> fields;  // none: every visible field
  SortKeys keys;
  uint64_t offset = 0;
  std::optional<uint64_t> limit;
};

// Options may come in any order, and a later one replaces an earlier one of the same kind. Unknown
// words are stepped over one at a time.
CollectOptions collect_options(const std::vector<std::string>& a) {
  CollectOptions o;
  const auto count_of = [&](std::size_t i) -> uint64_t {
    return i < a.size() ? read_count(a[i]).value_or(0) : 0;
  };
  std::size_t i = 0;
  while (i < a.size()) {
    if (base::is_word(a[i], "DISTINCT")) {
      o.distinct = true;
      ++i;
    } else if (base::is_word(a[i], "FIELDS")) {
      if (i + 1 < a.size() && a[i + 1] == "*") {
        // Goes back to every visible field, undoing a list from an earlier FIELDS.
        o.fields.reset();
        i += 2;
        continue;
      }
      const uint64_t n = count_of(i + 1);
      // n is cut to a.size() before the addition, so a huge count can't wrap the sum. With four
      // words, FIELDS at 0 and n = 2^64 - 1, this is min(4, 2 + 4) = 4.
      const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(a.size(), i + 2 + std::min<uint64_t>(n, a.size())));
      std::vector<std::string> fields;
      for (std::size_t j = i + 2; j < end; ++j) {
        std::string_view f = a[j];
        while (!f.empty() && f.front() == '@') f.remove_prefix(1);
        fields.emplace_back(f);
      }
      o.fields = std::move(fields);
      i = std::max(end, i + 2);
    } else if (base::is_word(a[i], "SORTBY")) {
      const uint64_t n = count_of(i + 1);
      const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(a.size(), i + 2 + std::min<uint64_t>(n, a.size())));
      std::vector<std::string_view> words;
      for (std::size_t j = i + 2; j < end; ++j) words.emplace_back(a[j]);
      o.keys = parse_sort_keys(words);
      i = std::max(end, i + 2);
    } else if (base::is_word(a[i], "LIMIT")) {
      o.offset = count_of(i + 1);
      // A missing or unreadable count means no limit, while an unreadable offset means 0.
      o.limit = i + 2 < a.size() ? read_count(a[i + 2]) : std::nullopt;
      i += 3;
    } else {
      ++i;
    }
  }
  return o;
}

class CollectAcc final : public Accumulator {
 public:
  explicit CollectAcc(const CollectOptions& o) : o_(o) {}
  void add(const Row&) override {}
  std::string finish(std::span<const Row* const> group) override {
    // Sorting works on a copy of the pointers, so the caller's group keeps its order.
    std::vector<const Row*> rows(group.begin(), group.end());
    if (!o_.keys.empty()) sort_rows(rows, o_.keys);
    std::vector<std::string> objects;
    objects.reserve(rows.size());
    absl::flat_hash_set<std::string> seen;
    for (const Row* r : rows) {
      std::string obj = object_of(*r);
      // Duplicates are found by comparing the finished object text, so only the fields shown
      // matter. They go before the offset and limit are applied and so don't use up places in the
      // result.
      if (o_.distinct && !seen.insert(obj).second) continue;
      objects.push_back(std::move(obj));
    }
    std::string out(1, NESTED);
    out.push_back('[');
    const std::size_t from = static_cast<std::size_t>(std::min<uint64_t>(o_.offset, objects.size()));
    const std::size_t room = objects.size() - from;
    // The limit is cut to the room left, so the sum can't pass the end. Five objects with LIMIT 1
    // 2 give from = 1, room = 4 and to = 3: objects 1 and 2.
    const std::size_t to = from + static_cast<std::size_t>(o_.limit ? std::min<uint64_t>(*o_.limit, room) : room);
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out.push_back(',');
      out += objects[i];
    }
    out.push_back(']');
    return out;
  }

 private:
  std::string object_of(const Row& r) const {
    std::string out = "{";
    const auto member = [&](std::string_view name, std::string_view value) {
      // A size above 1 means a member already follows the opening brace.
      if (out.size() > 1) out.push_back(',');
      types::json_text::write_string(name, out);
      out.push_back(':');
      types::json_text::write_string(value, out);
    };
    if (o_.fields) {
      // Members follow the order of the request, and a field the row lacks is left out. Names
      // beginning with "__" are hidden only in the other branch, so "__key" appears here when
      // asked for.
      for (const std::string& f : *o_.fields)
        if (auto v = reducer_field(r, f)) member(f, *v);
    } else {
      std::vector<std::pair<std::string_view, std::string_view>> visible;
      for (const auto& [name, value] : r)
        if (!std::string_view(name).starts_with("__")) visible.emplace_back(name, value);
      // Sorting by name makes the text independent of the row's iteration order; DISTINCT relies
      // on this to see equal rows as equal.
      std::sort(visible.begin(), visible.end());
      for (const auto& [name, value] : visible) member(name, value);
    }
    out.push_back('}');
    return out;
  }

  const CollectOptions& o_;
};

// Stands in for an unknown function: the group still gets a result, and it is empty text.
class EmptyAcc final : public Accumulator {
 public:
  void add(const Row&) override {}
  std::string finish(std::span<const Row* const>) override { return {}; }
};

// ---- compiled clauses -----------------------------------------------------------

enum class Fn : uint8_t {
  Count, CountDistinct, Sum, Avg, Min, Max, Stddev, Quantile, ToList, FirstValue, FirstValueBy, Sample, Collect,
  Unknown
};

// Function names must match these capitals exactly. COUNT_DISTINCTISH gets the same exact count as
// COUNT_DISTINCT, and FIRST_VALUE splits in two on whether its second argument is BY.
Fn function_of(const ReducerClause& c) {
  const std::string& f = c.function;
  if (f == "COUNT") return Fn::Count;
  if (f == "COUNT_DISTINCT" || f == "COUNT_DISTINCTISH") return Fn::CountDistinct;
  if (f == "SUM") return Fn::Sum;
  if (f == "AVG") return Fn::Avg;
  if (f == "MIN") return Fn::Min;
  if (f == "MAX") return Fn::Max;
  if (f == "STDDEV") return Fn::Stddev;
  if (f == "QUANTILE") return Fn::Quantile;
  if (f == "TOLIST") return Fn::ToList;
  if (f == "FIRST_VALUE")
    return c.args.size() >= 2 && base::is_word(c.args[1], "BY") ? Fn::FirstValueBy : Fn::FirstValue;
  if (f == "RANDOM_SAMPLE") return Fn::Sample;
  if (f == "COLLECT") return Fn::Collect;
  return Fn::Unknown;
}

class Compiled final : public Reducer {
 public:
  // field_ takes the first argument whatever the function. For COLLECT that is an option word, and
  // start() doesn't use field_ there.
  explicit Compiled(const ReducerClause& c) : fn_(function_of(c)), field_(first_arg(c)) {
    switch (fn_) {
      case Fn::Quantile: {
        const std::optional<double> q = c.args.size() >= 2 ? read_float_text(c.args[1]) : std::nullopt;
        // A missing or unreadable quantile means 0.5, and numbers outside 0 to 1 are clamped, so
        // 95 becomes 1 and picks the largest value. NaN is kept and later selects index 0.
        q_ = q ? (std::isnan(*q) ? *q : std::clamp(*q, 0.0, 1.0)) : 0.5;
        break;
      }
      case Fn::Sample:
        size_ = c.args.size() >= 2 ? read_count(c.args[1]).value_or(1) : 1;
        break;
      case Fn::FirstValueBy: {
        // Skipping two arguments is valid because function_of picks this case only when there are
        // at least two. FIRST_VALUE @p BY @d DESC leaves @d DESC as the sort words.
        std::vector<std::string_view> words(c.args.begin() + 2, c.args.end());
        keys_ = parse_sort_keys(words);
        break;
      }
      case Fn::Collect:
        collect_ = collect_options(c.args);
        break;
      default: break;
    }
  }

  // Each call returns separate state, so one Compiled can serve many groups. The options are
  // passed by reference where the accumulator stores a reference, so this object must outlive what
  // it returns.
  std::unique_ptr<Accumulator> start() const override {
    switch (fn_) {
      case Fn::Count: return std::make_unique<CountAcc>();
      case Fn::CountDistinct: return std::make_unique<DistinctAcc>(field_);
      case Fn::Sum: return std::make_unique<SumAcc>(field_, false);
      case Fn::Avg: return std::make_unique<SumAcc>(field_, true);
      case Fn::Min: return std::make_unique<ExtremeAcc>(field_, false);
      case Fn::Max: return std::make_unique<ExtremeAcc>(field_, true);
      case Fn::Stddev: return std::make_unique<StddevAcc>(field_);
      case Fn::Quantile: return std::make_unique<QuantileAcc>(field_, q_);
      case Fn::ToList: return std::make_unique<ToListAcc>(field_);
      case Fn::FirstValue: return std::make_unique<FirstValueAcc>(field_);
      case Fn::FirstValueBy: return std::make_unique<FirstValueByAcc>(field_, keys_);
      case Fn::Sample: return std::make_unique<SampleAcc>(field_, size_);
      case Fn::Collect: return std::make_unique<CollectAcc>(collect_);
      case Fn::Unknown: break;
    }
    return std::make_unique<EmptyAcc>();
  }

  // These two have an empty add, so their finish must be given the group's rows. A new accumulator
  // that reads finish's argument has to be listed here as well.
  bool needs_rows() const noexcept override { return fn_ == Fn::FirstValueBy || fn_ == Fn::Collect; }

 private:
  Fn fn_;
  std::string field_;
  double q_ = 0.5;
  uint64_t size_ = 1;
  SortKeys keys_;
  CollectOptions collect_;
};

}  // namespace

std::unique_ptr<Reducer> compile_reducer(const ReducerClause& clause) { return std::make_unique<Compiled>(clause); }

}  // namespace velmor::search::aggregate
