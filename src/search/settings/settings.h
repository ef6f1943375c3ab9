// search::settings: the search engine's named settings, one process-wide
// table of 23 rows (name, current value text), created with the defaults on
// first use and kept until the process ends. FT.CONFIG shows and changes
// them; CONFIG GET/SET search-timeout, search-on-timeout and
// search-min-stem-len reach TIMEOUT, ON_TIMEOUT and MINSTEMLEN; the search,
// scoring and stemming code read the few they act on (DEFAULT_SCORER,
// BM25STD_TANH_FACTOR, TIMEOUT, ...). Most rows are only validated, stored
// and reported.
//
// Rows are never added or removed and keep their order, which is the order
// of every listing. Names are upper case and matched byte for byte: callers
// that take a name from a client upper-case it first.
//
// Setting MINSTEMLEN to a number v also stores max(v, 2) in the stemmer's
// minimum (search::text::MIN_STEM_LEN), at once, so later indexing and
// queries use it; stems already stored stay as they are.
//
// Concurrency: one mutex guards the values; every function here holds it for
// one lookup or one update, and `visit` holds it while its callback runs (so
// FT.CONFIG builds its reply from one consistent table). The stemmer minimum
// is written under that mutex and read by the stemmer without it. Nothing
// else is locked while the mutex is held, except what a `visit` callback
// takes (the error counter of the RESP error writer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"

namespace velmor::search::settings {

// The scorers' names, in the order of search::score::Scorer (ASCII case is
// ignored where a name is read).
inline constexpr std::array<std::string_view, 8> SCORER_NAMES = {
    "BM25STD", "BM25STD.TANH", "BM25", "TFIDF", "TFIDF.DOCNORM", "DISMAX", "DOCSCORE", "HAMMING"};

struct Setting {
  std::string_view name;
  std::string_view default_value;
  std::string_view help;  // FT.CONFIG HELP's description
};

inline constexpr std::size_t COUNT = 23;
// The fixed part of the table, in table order.
const std::array<Setting, COUNT>& table() noexcept;

// The current text of the setting; empty for a name that is not in the table.
std::string config_value(std::string_view name);
// The setting read as an unsigned decimal; `fallback` when the name is not in
// the table or its value is no such number ("unlimited", "true", "-1", "").
uint64_t config_number(std::string_view name, uint64_t fallback);
// Whether the value is acceptable for that setting (the name as stored).
bool config_value_ok(std::string_view name, std::string_view value);
// What accepting the value does beyond storing it: for MINSTEMLEN holding an
// unsigned decimal v, the stemmer minimum becomes max(v, 2).
void config_applied(std::string_view name, std::string_view value);
// Stores the value when the name is in the table (exactly) and the value is
// acceptable, applying it first; false, changing nothing, otherwise. The text
// is stored as given (CONFIG SET's own paths fold case where they must).
bool set_config(std::string_view name, std::string_view value);

// FT.CONFIG SET's change: the name as the client gave it, upper-cased.
enum class SetOutcome : uint8_t {
  Ok,
  NoSuchSetting,    // "Invalid option"
  StemLenTooSmall,  // MINSTEMLEN below 2
  BadValue,         // the value rules refuse it
};
// Like set_config, with FT.CONFIG's distinctions and its one fold: an
// ON_TIMEOUT value is stored lower-cased. `reply` runs with the outcome before
// the mutex is released, so FT.CONFIG SET answers (its errors included) from
// the table as it changed it.
SetOutcome set_from_command(std::string_view name, std::string_view value,
                            absl::FunctionRef<void(SetOutcome)> reply);
SetOutcome set_from_command(std::string_view name, std::string_view value);

// Calls f(setting, current value) for every row in table order, under the
// table's mutex.
void visit(absl::FunctionRef<void(const Setting&, const std::string&)> f);

// Test support: every value back to its default (and the stemmer minimum to
// the MINSTEMLEN default).
void reset_for_tests();

}  // namespace velmor::search::settings
