// TS.READ: the samples of one series from a start point on, oldest first.
//
// With BLOCK the command waits for enough samples by parking in the
// connection's blocking slot: it registers a signal on its key, keeps its
// start, deadline and whether the series existed, and runs again when the key
// is written or the time is over. Contexts that cannot block refuse BLOCK.
#include <limits>
#include <utility>

#include "base/clock.h"
#include "commands/blocking_wait/blocking_wait.h"
#include "commands/ts_series/series.h"
#include "commands/ts_query/ts_query.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::ts_query {

namespace w = resp::write;

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

Reply arity() { return w::resp_error(resp::errors::wrong_arity("TS.READ")); }

// Whether the connection can park a blocking read.
bool can_park(const CommandContext& ctx) { return ctx.blocking != nullptr && ctx.blocking->armed; }

}  // namespace

Reply ts_read(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 3) return arity();
  std::optional<std::pair<uint64_t, uint64_t>> block;  // (milliseconds, min count)
  std::optional<uint64_t> max_count;
  for (std::size_t i = 3; i < a.size();) {
    if (helpers::eq_nocase(a[i], "BLOCK")) {
      if (i + 2 >= a.size()) return arity();
      const std::optional<uint64_t> ms = ts_series::option_number(a[i + 1]);
      if (!ms) return w::resp_error("TSDB: invalid BLOCK milliseconds");
      const std::optional<uint64_t> min = ts_series::option_number(a[i + 2]);
      if (!min || *min == 0) return w::resp_error("TSDB: min_count must be a positive integer");
      block = std::pair(*ms, *min);
      i += 3;
    } else if (helpers::eq_nocase(a[i], "MAX_COUNT")) {
      if (i + 1 >= a.size()) return arity();
      const std::optional<uint64_t> m = ts_series::option_number(a[i + 1]);
      if (!m || *m == 0) return w::resp_error("TSDB: max_count must be a positive integer");
      max_count = *m;
      i += 2;
    } else {
      return arity();
    }
  }
  if (block && max_count && block->second > *max_count)
    return w::resp_error("TSDB: min_count cannot be greater than max_count");
  if (block && !can_park(ctx)) return w::resp_error("ERR TS.READ with BLOCK is not allowed in this context");

  // A run after a wait keeps the first run's start and deadline.
  namespace bl = ::velmor::blocking;
  blocking_wait::ReadResume resume;
  if (block) {
    const uint64_t ms = block->first;
    const int64_t deadline =
        ms == 0 ? bl::NO_DEADLINE : bl::deadline_after(base::clock::mono_us(), ms > U64_MAX / 1000 ? U64_MAX : ms * 1000);
    const std::string_view key[] = {a[1]};
    resume = blocking_wait::resume_read(ctx, key, bl::Kind::kSeries, deadline);
  }
  const bool later = resume.resumed && resume.saved.size() == 2;

  auto found = series_at(ctx.services.store, ctx.db, a[1]);
  if (!found.ok()) return found.take_error();
  const std::optional<Series>& series = found.value();
  // The series it waited on was deleted.
  if (later && resume.saved[1] == "1" && !series) return "*0\r\n";

  uint64_t start = 0;
  const std::string_view arg = a[2];
  std::vector<Sample> samples;
  if (series) {
    auto& obj = ts_series::object_of(*series);
    types::ReadGuard g(obj.lock);
    const types::TsInner& s = std::as_const(obj.value);
    if (later) {
      start = ts_series::option_number(resume.saved[0]).value_or(0);
    } else if (arg == "$") {
      start = s.samples.empty() ? 0 : (s.samples.rbegin()->first == U64_MAX ? U64_MAX : s.samples.rbegin()->first + 1);
    } else if (arg == "+") {
      start = s.samples.empty() ? 0 : s.samples.rbegin()->first;
    } else if (arg == "-") {
      start = s.samples.empty() ? 0 : s.samples.begin()->first;
    } else if (std::optional<uint64_t> t = ts_series::option_number(arg)) {
      start = *t;
    } else {
      return w::resp_error("TSDB: invalid timestamp");
    }
    for (auto it = s.samples.lower_bound(start); it != s.samples.end(); ++it) {
      if (max_count && samples.size() >= *max_count) break;
      samples.push_back(Sample{it->first, it->second});
    }
  } else if (!later && arg != "$" && arg != "+" && arg != "-" && !ts_series::option_number(arg)) {
    return w::resp_error("TSDB: invalid timestamp");
  } else if (later) {
    start = ts_series::option_number(resume.saved[0]).value_or(0);
  } else if (std::optional<uint64_t> t = ts_series::option_number(arg)) {
    start = *t;
  }
  if (block && !resume.answer_now && samples.size() < block->second) {
    std::vector<std::string> kept{std::to_string(start), later ? resume.saved[1] : std::string(series ? "1" : "0")};
    const std::string_view key[] = {a[1]};
    if (blocking_wait::park_read(ctx, key, bl::Kind::kSeries, resume.deadline_us, std::move(kept))) return Reply();
  }
  std::string out;
  out.push_back('*');
  w::push_decimal(out, samples.size());
  out.append("\r\n", 2);
  for (const Sample& s : samples) out += sample_reply(ctx.protocol, s.t, s.v);
  return out;
}

}  // namespace velmor::commands::ts_query
