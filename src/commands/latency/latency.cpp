/*
 * Answers LATENCY by comparing an upper-cased copy of the first argument with the subcommands in
 * turn, and returns nothing for other command names. LATEST, HISTORY, GRAPH, RESET and DOCTOR work
 * on the latency tracker from the command context, while HISTOGRAM reads the command totals of
 * cmdstats instead. Replies are built from the inside out: elements are encoded first, then
 * wrapped in an array or map. Event names are converted to UTF-8 lossily for lookups, but RESET
 * drops invalid names so that a converted one cannot match an event by accident.
 */
#include "commands/latency/latency.h"

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "stats/cmdstats/cmdstats.h"

namespace velmor::commands::latency {

namespace {

namespace w = resp::write;

// Each entry is sent as a RESP simple string, so none may contain a carriage return or line feed.
constexpr std::string_view HELP[] = {
    "LATENCY <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "DOCTOR",
    "    Return a human readable latency analysis report.",
    "GRAPH <event>",
    "    Return an ASCII latency graph for the <event> class.",
    "HISTORY <event>",
    "    Return time-latency samples for the <event> class.",
    "LATEST",
    "    Return the latest latency samples for all events.",
    "RESET [<event> ...]",
    "    Reset latency data of one or more <event> classes.",
    "    (default: reset all data for all event classes)",
    "HISTOGRAM [COMMAND ...]",
    "    Return a cumulative distribution of latencies in the format of a histogram for the specified command names.",
    "    If no commands are specified then all histograms are replied.",
    "HELP",
    "    Print this help.",
};

constexpr std::string_view NO_PROBLEM = "I have observed the system for some time and I have no problem to report.";
constexpr std::string_view CLOSING =
    "Refer to the latency monitoring guide of the Velmor documentation (docs/latency.md) for more information.";

// Only the ASCII letters a to z change; the bytes of multibyte characters pass through untouched.
std::string upper(std::string_view bytes) {
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Judges each event by its latest latency, not by its maximum, so an old spike is not reported
// once a quick sample follows it.
std::string doctor(const stats::latency::LatencyTracker& tracker) {
  std::string lines;
  for (const stats::latency::Latest& l : tracker.latest()) {
    // The higher limit must be tested first, or the 100 ms branch would catch everything: 99 is
    // not reported, 100 to 499 is a warning, 500 and up is critical.
    if (l.latency_ms >= 500) {
      lines += "- Event '" + l.event + "': latency is " + std::to_string(l.latency_ms) +
               "ms \u2014 CRITICAL. This is severely impacting response times. Check for blocking operations or "
               "system resource contention.\n";
    } else if (l.latency_ms >= 100) {
      lines += "- Event '" + l.event + "': latency is " + std::to_string(l.latency_ms) +
               "ms \u2014 WARNING. This may indicate slow commands, memory pressure, or OS scheduling delays.\n";
    }
  }
  if (lines.empty()) return w::resp_bulk(NO_PROBLEM);
  std::string text = "I detected the following latency issues:\n\n";
  text += lines;
  text += '\n';
  text += CLOSING;
  return w::resp_bulk(text);
}

// The record `name` is selected by `filters` (lower case): equal to one, or its
// part before the first "|" equal to one. No filters select everything.
bool selected(std::string_view name, const std::vector<std::string>& filters) {
  if (filters.empty()) return true;
  const std::size_t bar = name.find('|');
  for (const std::string& f : filters) {
    if (name == f) return true;
    // The filter "config" selects "config|get", but the filter "config|get" does not select plain
    // "config".
    if (bar != std::string_view::npos && name.substr(0, bar) == f) return true;
  }
  return false;
}

// Builds a map from command name to its call count and duration histogram. Filters are lowered
// here because selected() compares exactly, and one that matches no command simply adds no entry.
std::string histogram(Argv argv, uint8_t protocol) {
  std::vector<std::string> filters;
  for (std::size_t i = 2; i < argv.size(); ++i) filters.push_back(base::ascii_lower(base::to_utf8_lossy(argv[i])));
  std::vector<std::string> out;
  for (const auto& [name, t] : stats::cmdstats::totals()) {
    if (!selected(name, filters)) continue;
    std::vector<std::string> buckets;
    // Counts are cumulative. With 3 calls in bucket 0, none in bucket 1 and 2 in bucket 2, the
    // pairs are 1 with 3 and 4 with 5; the empty bucket is left out without affecting the sum.
    uint64_t running = 0;
    for (std::size_t i = 0; i < stats::cmdstats::BUCKETS; ++i) {
      running += t.histogram[i];
      if (t.histogram[i] == 0) continue;
      // The key is 2 to the power of the bucket number. BUCKETS must not exceed 63, since bucket
      // 63 would turn negative in the signed reply and a shift by 64 is undefined.
      buckets.push_back(w::resp_integer(static_cast<int64_t>(uint64_t{1} << i)));
      buckets.push_back(w::resp_integer(static_cast<int64_t>(running)));
    }
    // Maps are handed over as flat lists in which keys and values alternate, so each key push
    // needs its value right behind it.
    std::vector<std::string> details;
    details.push_back(w::resp_bulk("calls"));
    details.push_back(w::resp_integer(static_cast<int64_t>(t.calls)));
    details.push_back(w::resp_bulk("histogram_usec"));
    details.push_back(w::resp_map_for(protocol, std::move(buckets)));
    out.push_back(w::resp_bulk(name));
    out.push_back(w::resp_map_for(protocol, std::move(details)));
  }
  return w::resp_map_for(protocol, std::move(out));
}

}  // namespace

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  // The comparison is exact, so the name has to arrive in upper case.
  if (name != "LATENCY") return std::nullopt;
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return w::resp_error(resp::errors::wrong_arity("latency"));
  stats::latency::LatencyTracker& tracker = *ctx.services.latency;
  const std::string sub = upper(argv[1]);

  if (sub == "LATEST") {
    std::vector<std::string> events;
    for (const stats::latency::Latest& l : tracker.latest()) {
      events.push_back(w::resp_array({w::resp_bulk(l.event), w::resp_integer(static_cast<int64_t>(l.time)),
                                      w::resp_integer(l.latency_ms), w::resp_integer(l.max_ms)}));
    }
    return w::resp_array(std::move(events));
  }
  if (sub == "HISTORY") {
    // Only a missing event name is refused; after this argv[2] is known to exist.
    if (argv.size() == 2) return w::resp_error(resp::errors::wrong_arity("latency|history"));
    std::vector<std::string> samples;
    for (const stats::latency::LatencySample& s : tracker.history(base::to_utf8_lossy(argv[2])))
      samples.push_back(w::resp_array({w::resp_integer(static_cast<int64_t>(s.time)), w::resp_integer(s.latency_ms)}));
    return w::resp_array(std::move(samples));
  }
  if (sub == "GRAPH") {
    if (argv.size() == 2) return w::resp_error(resp::errors::wrong_arity("latency|graph"));
    const std::string event = base::to_utf8_lossy(argv[2]);
    const std::vector<stats::latency::LatencySample> samples = tracker.history(event);
    // graph() requires at least one sample, so this check must stay ahead of the call. Both use
    // the same copy of the history, so it cannot become empty in between.
    if (samples.empty()) return w::resp_error("ERR No samples for event '" + event + "'");
    // The clock is in milliseconds and graph() labels ages in seconds, hence the division.
    return w::resp_bulk(graph(event, samples, base::clock::real_ms() / 1000));
  }
  if (sub == "RESET") {
    std::vector<std::string> names;
    for (std::size_t i = 2; i < argv.size(); ++i)
      names.push_back(base::is_valid_utf8(argv[i]) ? std::string(argv[i]) : std::string());
    // An invalid name becomes the empty name, which matches no event; with
    // every name invalid nothing may be removed, not everything.
    if (!names.empty()) {
      // An empty argument from the client is dropped here in the same way as an invalid one.
      std::vector<std::string> real;
      for (std::string& n : names)
        if (!n.empty()) real.push_back(std::move(n));
      if (real.empty()) return w::resp_integer(0);
      names = std::move(real);
    }
    // The list is empty here only when the client gave no names, which asks for a reset of all
    // events.
    return w::resp_integer(static_cast<int64_t>(tracker.reset(names)));
  }
  if (sub == "DOCTOR") return doctor(tracker);
  if (sub == "HISTOGRAM") return histogram(argv, ctx.protocol);
  if (sub == "HELP") {
    std::vector<std::string> lines;
    for (std::string_view l : HELP) lines.push_back(w::resp_simple(l));
    return w::resp_array(std::move(lines));
  }
  return w::resp_error("ERR unknown subcommand '" + base::to_utf8_lossy(argv[1]) + "'. Try LATENCY HELP.");
}

}  // namespace velmor::commands::latency
