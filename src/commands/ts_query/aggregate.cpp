// The 15 aggregations over a bucket or a plain list of values, the neighbours
// TWA and an empty bucket's LAST look at, and the bucket a compaction rule
// writes. Sums run in sample order from -0.0; this file is compiled without
// floating-point contraction or reassociation (src/CMakeLists.txt) so that a
// value does not depend on how the compiler arranged the arithmetic.
#include <cmath>
#include <limits>

#include "commands/ts_query/ts_query.h"

namespace velmor::commands::ts_query {

namespace {

// Reduces the samples of one time bucket to a single number. bucket_value gathers a bucket's
// samples and hands them to aggregate_bucket, which sends TWA to its own routine, settles empty
// buckets and passes the rest to reduce; reduce_values reaches the same loop for plain lists.
// Bounds are i128, because a bucket can start below 0 or end past the largest u64 timestamp. The
// functions take no lock, so a caller must keep the series from changing while they read it.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

using Tag = types::TsAggregation::Tag;

// reduce over n values read through get(i).
template <class Get>
double reduce(types::TsAggregation a, std::size_t total, Get&& get, bool empty_sum_is_nan) {
  std::size_t n = 0;
  // Negative zero is the neutral start: -0.0 plus -0.0 stays -0.0, whereas a start at 0.0 would
  // turn it into 0.0.
  double sum = -0.0;
  double first = NaN, last = NaN, lo = NaN, hi = NaN;
  for (std::size_t i = 0; i < total; ++i) {
    const double x = get(i);
    if (std::isnan(x)) continue;
    if (n == 0) {
      first = lo = hi = x;
    } else {
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    last = x;
    sum += x;
    ++n;
  }
  // These come before the empty test because they are defined without any number: for 1, NaN, 3
  // they give 2, 1 and 3.
  switch (a.tag) {
    case Tag::COUNT: return static_cast<double>(n);
    case Tag::COUNTNAN: return static_cast<double>(total - n);
    case Tag::COUNTALL: return static_cast<double>(total);
    default: break;
  }
  if (n == 0) return a.tag == Tag::SUM && !empty_sum_is_nan ? 0.0 : NaN;
  const double dn = static_cast<double>(n);
  switch (a.tag) {
    case Tag::AVG: return sum / dn;
    case Tag::FIRST: return first;
    case Tag::LAST: return last;
    case Tag::MIN: return lo;
    case Tag::MAX: return hi;
    case Tag::SUM: return sum;
    case Tag::RANGE: return hi - lo;
    case Tag::STD_P:
    case Tag::STD_S:
    case Tag::VAR_P:
    case Tag::VAR_S: {
      // A second pass, since the mean must be known first: 1 and 3 have mean 2 and q = 2, so the
      // population variance is 1 and the sample variance 2.
      const double m = sum / dn;
      double q = -0.0;
      for (std::size_t i = 0; i < total; ++i) {
        const double x = get(i);
        if (std::isnan(x)) continue;
        const double d = x - m;
        q += d * d;
      }
      const bool sample = a.tag == Tag::STD_S || a.tag == Tag::VAR_S;
      // A single value would divide 0 by 0 below.
      if (sample && n == 1) return 0.0;
      const double var = q / (sample ? dn - 1.0 : dn);
      return (a.tag == Tag::STD_P || a.tag == Tag::STD_S) ? std::sqrt(var) : var;
    }
    default: return NaN;  // TWA needs times; never reduced as a plain list
  }
}

// The oldest stored non-NaN sample at or after e; none past the u64 range.
std::optional<Sample> sample_from(const types::TsInner& series, i128 e) {
  if (e > static_cast<i128>(U64_MAX)) return std::nullopt;
  const uint64_t q = e < 0 ? 0 : static_cast<uint64_t>(e);
  for (auto it = series.samples.lower_bound(q); it != series.samples.end(); ++it)
    if (!std::isnan(it->second)) return Sample{it->first, it->second};
  return std::nullopt;
}

double twa(std::span<const Sample> samples, const types::TsInner& series, i128 s, i128 e) {
  const std::optional<Sample> before = sample_before(series, s);
  const std::optional<Sample> after = sample_from(series, e);
  const double ds = static_cast<double>(s);
  const double de = static_cast<double>(e);
  std::size_t first = 0;
  while (first < samples.size() && std::isnan(samples[first].v)) ++first;
  // With no number in the bucket, the value is read off the line between the neighbours, whose
  // mean is that of its two ends. With 0 at time 0 and 10 at time 100, the bucket from 20 to 40
  // gives (2 + 4) / 2 = 3.
  if (first == samples.size()) {
    if (!before || !after) return NaN;
    const double tb = static_cast<double>(before->t), vb = before->v;
    const double ta = static_cast<double>(after->t), va = after->v;
    auto f = [&](double t) { return vb + (t - tb) * (va - vb) / (ta - tb); };
    return (f(ds) + f(de)) * 0.5;
  }
  // The backward walk needs no lower bound, as samples[first] is known to be a number.
  std::size_t last = samples.size() - 1;
  while (std::isnan(samples[last].v)) --last;
  const double tf = static_cast<double>(samples[first].t), vf = samples[first].v;
  const double tl = static_cast<double>(samples[last].t), vl = samples[last].v;

  // The point list: an interpolated point at s, the bucket's points, one at e.
  double area = -0.0;
  bool have_prev = false;
  double pt = 0, pv = 0;
  double t0 = 0;
  auto add = [&](double t, double v) {
    if (have_prev) {
      // The trapezoid between two points: going from 1 at time 0 to 3 at time 10 adds 10 * 2 = 20.
      area += (t - pt) * ((pv + v) * 0.5);
    } else {
      t0 = t;
      have_prev = true;
    }
    pt = t;
    pv = v;
  };
  // A sample exactly at s already marks that edge, so no point is interpolated there.
  if (before && s < static_cast<i128>(samples[first].t)) {
    const double tb = static_cast<double>(before->t), vb = before->v;
    add(ds, vb + (ds - tb) * (vf - vb) / (tf - tb));
  }
  for (std::size_t i = first; i <= last; ++i)
    if (!std::isnan(samples[i].v)) add(static_cast<double>(samples[i].t), samples[i].v);
  if (after && static_cast<i128>(samples[last].t) < e) {
    const double ta = static_cast<double>(after->t), va = after->v;
    add(de, vl + (de - tl) * (va - vl) / (ta - tl));
  }
  // The divisor is the time the points cover, not the bucket's length, so an edge without a
  // neighbour is left out instead of counted as 0.
  const double span = pt - t0;
  // A lone sample with no neighbours spans no time, and its own value is the average.
  if (span <= 0) return vf;
  return area / span;
}

}  // namespace

i128 bucket_start(i128 x, i128 align, i128 d) noexcept {
  // The remainder takes the dividend's sign, so a negative one is shifted up to round down: x = 3,
  // align = 5, d = 10 gives -2, then 8, and a start of -5. d must be above 0.
  i128 r = (x - align) % d;
  if (r < 0) r += d;
  return x - r;
}

double reduce_values(types::TsAggregation a, std::span<const double> values, bool empty_sum_is_nan) {
  return reduce(a, values.size(), [&](std::size_t i) { return values[i]; }, empty_sum_is_nan);
}

double aggregate_bucket(types::TsAggregation a, std::span<const Sample> samples, const types::TsInner& series,
                        i128 s, i128 e) {
  if (a.tag == Tag::TWA) return twa(samples, series, s, e);
  if (samples.empty()) {
    switch (a.tag) {
      case Tag::COUNT:
      case Tag::COUNTNAN:
      case Tag::COUNTALL:
      case Tag::SUM: return 0.0;
      // The previous value carries into an empty bucket. A bucket holding just NaN is not empty
      // and goes to reduce, which gives NaN.
      case Tag::LAST: {
        std::optional<Sample> b = sample_before(series, s);
        return b ? b->v : NaN;
      }
      default: return NaN;
    }
  }
  return reduce(a, samples.size(), [&](std::size_t i) { return samples[i].v; }, false);
}

std::optional<Sample> sample_before(const types::TsInner& series, i128 t) {
  // The result lies strictly before t, and timestamps are unsigned, so nothing qualifies for 0 or
  // below.
  if (t <= 0) return std::nullopt;
  const uint64_t q = t > static_cast<i128>(U64_MAX) ? U64_MAX : static_cast<uint64_t>(t);
  auto it = series.samples.lower_bound(q);
  while (it != series.samples.begin()) {
    --it;
    if (!std::isnan(it->second)) return Sample{it->first, it->second};
  }
  return std::nullopt;
}

Sample bucket_value(const types::TsInner& series, uint64_t duration, types::TsAggregation a, i128 s) {
  const uint64_t lo = s < 0 ? 0 : static_cast<uint64_t>(s);
  // The last timestamp is inclusive, hence the minus 1. With s = -5 and duration 10 the samples
  // from 0 to 4 are read and the result is stamped 0, while the aggregation still gets the real
  // bounds -5 and 5.
  const i128 end = s + static_cast<i128>(duration) - 1;
  std::vector<Sample> in;
  if (end >= 0) {
    const uint64_t hi = end > static_cast<i128>(U64_MAX) ? U64_MAX : static_cast<uint64_t>(end);
    for (auto it = series.samples.lower_bound(lo); it != series.samples.end() && it->first <= hi; ++it)
      in.push_back(Sample{it->first, it->second});
  }
  return Sample{lo, aggregate_bucket(a, in, series, s, s + static_cast<i128>(duration))};
}

}  // namespace velmor::commands::ts_query
