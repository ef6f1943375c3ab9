/*
 * Keeps a constant table of names, defaults and help texts beside a mutex-guarded array of current
 * values, the two joined by row index. A change finds its row, passes the value rules, takes any
 * effect it has outside the table, and then has its text stored. Values are held as text, and a
 * numeric read parses that text again each time. Both setters share the same rules and the same
 * storing step; the command path adds finer outcomes and a reply given before the lock is
 * released.
 */
#include "search/settings/settings.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/thread_annotations.h"
#include "search/text/stem.h"

namespace velmor::search::settings {

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// The help texts go out byte for byte as clients have always seen them,
// run-together words included.
constexpr std::array<Setting, COUNT> TABLE = {{
    {"CURSOR_MAX_IDLE", "300000",
     "max idle time allowed to be set for cursor, setting it height might cause high memory consumption."},
    {"TIMEOUT", "0", "Query (search) timeout"},
    {"ON_TIMEOUT", "return", "Action to perform when search timeout is exceeded (choose RETURN or FAIL)"},
    {"MAXSEARCHRESULTS", "1000000", "Maximum number of results from ft.search command"},
    {"MAXAGGREGATERESULTS", "unlimited", "Maximum number of results from ft.aggregate command"},
    {"DEFAULT_DIALECT", "1", "Set default dialect version through the lifetime of the server."},
    {"MINPREFIX", "2", "Set the minimum prefix for expansions (`*`)"},
    {"MINSTEMLEN", "4", "Set the minimum word length to stem (default 4)"},
    {"MAXPREFIXEXPANSIONS", "200", "Maximum prefix expansions to be used in a query"},
    {"MAXEXPANSIONS", "200", "Maximum prefix expansions to be used in a query"},
    {"MAXDOCTABLESIZE", "1000000", "Maximum runtime document table size (for this process)"},
    {"MIN_PHONETIC_TERM_LEN", "3", "Minimum length of term to be considered for phonetic matching"},
    {"DEFAULT_SCORER", "BM25STD", "Default scorer to use when no scorer is specified in queries"},
    {"WORKERS", "0",
     "Number of worker threads to use for query processing and background tasks. Default is 0. This "
     "configuration also affects the number of connections per shard. See CONN_PER_SHARD."},
    {"NOGC", "false", "Disable garbage collection (for this process)"},
    {"FORK_GC_RUN_INTERVAL", "30",
     "interval (in seconds) in which to run the fork gc (relevant only when fork gc is used)"},
    {"FORK_GC_CLEAN_THRESHOLD", "100",
     "the fork gc will only start to clean when the number of not cleaned document will exceed this threshold"},
    {"PARTIAL_INDEXED_DOCS", "false", "Enable commands filter which optimize indexing on partial hash updates"},
    {"UNION_ITERATOR_HEAP", "20",
     "minimum number of iterators in a union from which the iterator willswitch to heap based implementation."},
    {"VSS_MAX_RESIZE", "0", "Set vector indexes max resize (in bytes)."},
    {"INDEX_CURSOR_LIMIT", "128",
     "Max number of cursors for a given index that can be opened inside of a shard. Default is 128"},
    {"MULTI_TEXT_SLOP", "100",
     "Set delta used to increase positional offsets between array slots for multi text values.Can control the "
     "level of separation between phrases in different array slots (related to the SLOP parameter of ft.search "
     "command)"},
    {"BM25STD_TANH_FACTOR", "4",
     "Set the BM25STD.TANH stretch factor. This is an integer value that divides the argument of the tanh "
     "function that is used to normalize the score computed by the BM25STD scorer.The default value is 4."},
}};

// Scans for an exact, case-sensitive match. The index found serves both TABLE and Values::text,
// and no lock is needed because TABLE is constant.
std::optional<std::size_t> row_of(std::string_view name) {
  for (std::size_t i = 0; i < TABLE.size(); ++i)
    if (TABLE[i].name == name) return i;
  return std::nullopt;
}

struct Values {
  base::Mutex mu;
  std::array<std::string, COUNT> text VELMOR_GUARDED_BY(mu);

  // Fills in the defaults without calling config_applied. The stemmer minimum starts at 4 by its
  // own initialiser, which matches the MINSTEMLEN default of "4"; if one changes, the other has to
  // follow.
  Values() {
    base::MutexLock g(mu);
    for (std::size_t i = 0; i < COUNT; ++i) text[i] = std::string(TABLE[i].default_value);
  }
};

// A function-local static is built once, on the first call, even when several threads arrive
// together, so the defaults are in place before a caller can lock the mutex.
Values& values() {
  static Values v;
  return v;
}

std::optional<uint64_t> unsigned_decimal(std::string_view v) { return base::read_unsigned(v, U64_MAX); }

bool one_of_ignoring_case(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return base::ascii_iequal(v, w); });
}

// Applies and stores; the caller holds the mutex and has checked the value.
void store(Values& vs, std::size_t row, std::string_view name, std::string_view value) VELMOR_REQUIRES(vs.mu) {
  // Both steps run under one hold of the mutex, so two concurrent changes of MINSTEMLEN cannot
  // leave the stemmer with one number and the table with the other.
  config_applied(name, value);
  vs.text[row] = std::string(value);
}

SetOutcome change_from_command(Values& vs, std::string_view name, std::string_view value) VELMOR_REQUIRES(vs.mu) {
  const std::optional<std::size_t> row = row_of(name);
  if (!row) return SetOutcome::NoSuchSetting;
  // Tested ahead of the general rules, which would refuse the same value as BadValue: "1" gives
  // StemLenTooSmall, while "abc" has no number to compare and goes on to BadValue.
  if (name == "MINSTEMLEN") {
    const std::optional<uint64_t> n = unsigned_decimal(value);
    if (n && *n < 2) return SetOutcome::StemLenTooSmall;
  }
  if (!config_value_ok(name, value)) return SetOutcome::BadValue;
  // A client's "FAIL" is stored as "fail" here, whereas set_config would keep "FAIL".
  store(vs, *row, name, name == "ON_TIMEOUT" ? base::ascii_lower(value) : std::string(value));
  return SetOutcome::Ok;
}

}  // namespace

const std::array<Setting, COUNT>& table() noexcept { return TABLE; }

std::string config_value(std::string_view name) {
  const std::optional<std::size_t> row = row_of(name);
  if (!row) return {};
  Values& vs = values();
  base::MutexLock g(vs.mu);
  // The copy is made while the lock is held, since a later change may replace the string.
  return vs.text[*row];
}

uint64_t config_number(std::string_view name, uint64_t fallback) {
  const std::optional<std::size_t> row = row_of(name);
  if (!row) return fallback;
  Values& vs = values();
  base::MutexLock g(vs.mu);
  return unsigned_decimal(vs.text[*row]).value_or(fallback);
}

// Judges by its arguments and constant tables alone, so it can run with or without the mutex. A
// name without a rule of its own, even one not in the table, ends at the unsigned-number test, so
// callers look up the row separately.
bool config_value_ok(std::string_view name, std::string_view value) {
  if (name == "TIMEOUT") {
    // Read as signed, so the upper limit is that of int64_t rather than the uint64_t range the
    // plain numeric rows accept.
    const std::optional<int64_t> t = base::read_signed(value);
    return t && *t >= 0;
  }
  if (name == "ON_TIMEOUT") return one_of_ignoring_case(value, {"return", "fail", "return_strict"});
  if (name == "MINSTEMLEN") {
    const std::optional<uint64_t> n = unsigned_decimal(value);
    return n && *n >= 2;
  }
  // The length test comes first, so an empty value never reaches value[0], and "02" is refused.
  if (name == "DEFAULT_DIALECT") return value.size() == 1 && value[0] >= '1' && value[0] <= '4';
  if (name == "MAXAGGREGATERESULTS") return value == "unlimited" || unsigned_decimal(value).has_value();
  if (name == "NOGC" || name == "PARTIAL_INDEXED_DOCS") return one_of_ignoring_case(value, {"true", "false"});
  if (name == "DEFAULT_SCORER")
    return std::any_of(SCORER_NAMES.begin(), SCORER_NAMES.end(),
                       [&](std::string_view s) { return base::ascii_iequal(value, s); });
  return unsigned_decimal(value).has_value();
}

void config_applied(std::string_view name, std::string_view value) {
  if (name != "MINSTEMLEN") return;
  if (const std::optional<uint64_t> v = unsigned_decimal(value)) text::set_min_stem_len(*v);
}

bool set_config(std::string_view name, std::string_view value) {
  const std::optional<std::size_t> row = row_of(name);
  if (!row || !config_value_ok(name, value)) return false;
  Values& vs = values();
  base::MutexLock g(vs.mu);
  store(vs, *row, name, value);
  return true;
}

SetOutcome set_from_command(std::string_view name, std::string_view value,
                            absl::FunctionRef<void(SetOutcome)> reply) {
  Values& vs = values();
  base::MutexLock g(vs.mu);
  // The callback below runs with the mutex held, so it must not call config_value, visit or
  // another function here that locks it again.
  const SetOutcome outcome = change_from_command(vs, name, value);
  reply(outcome);
  return outcome;
}

SetOutcome set_from_command(std::string_view name, std::string_view value) {
  return set_from_command(name, value, [](SetOutcome) {});
}

void visit(absl::FunctionRef<void(const Setting&, const std::string&)> f) {
  Values& vs = values();
  base::MutexLock g(vs.mu);
  // f gets a reference to the live string, which is protected only while the lock is held; it has
  // to copy any text it wants to keep.
  for (std::size_t i = 0; i < COUNT; ++i) f(TABLE[i], vs.text[i]);
}

void reset_for_tests() {
  Values& vs = values();
  base::MutexLock g(vs.mu);
  for (std::size_t i = 0; i < COUNT; ++i) vs.text[i] = std::string(TABLE[i].default_value);
  // The loop writes the texts directly instead of going through store, so the stemmer minimum has
  // to be put back separately.
  config_applied("MINSTEMLEN", TABLE[*row_of("MINSTEMLEN")].default_value);
}

}  // namespace velmor::search::settings
