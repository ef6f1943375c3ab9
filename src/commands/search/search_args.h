// commands::search (search_args): the option words of FT.SEARCH read into
// one record, and the two option readers every query command shares.
//
// FT.SEARCH is the command name, the index, the query and then options in any
// order. `parse_search_args` reads the options that follow the query; it
// touches neither the index nor the keyspace and checks nothing about the
// index: unknown fields, missing sort fields and the like are judged later by
// the search itself. Besides the record it lists where each option word
// stood, so that a caller that rewrites the command (the cluster request
// builder) drops or replaces an option only where it is an option, never a
// RETURN field, PARAMS value or key that happens to be spelt like one.
//
// `query_options` and `params_of` read VERBATIM, LANGUAGE and PARAMS the way
// FT.EXPLAIN and FT.PROFILE need them: a plain scan of the arguments, without
// the option grammar.
//
// Errors are the system's own texts without a code word; the handlers send
// them unchanged.
//
// Concurrency: pure, except that `parse_search_args` reads the
// MAXSEARCHRESULTS search setting (the settings table locks itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "search/query/lexer.h"
#include "search/query/plan.h"
#include "search/score/score.h"
#include "search/text/stem.h"

namespace velmor::commands::search {

using Words = std::span<const std::string_view>;

// One option as it stood in the command: its name upper-cased ("LIMIT",
// "WITHSCORES", ...), the position of the option word (the command name is
// position 0) and how many words it took, the option word included.
struct OptionAt {
  std::string name;
  std::size_t at = 0;
  std::size_t words = 1;
};

struct Highlight {
  std::vector<std::string> fields;  // empty: every TEXT field
  std::string open = "<b>";
  std::string close = "</b>";
};

struct SortBy {
  std::string field;  // leading "@" run removed
  bool ascending = true;
};

// A FILTER clause, bounds as written; the search parses them.
struct FilterClause {
  std::string field;
  std::string min;
  std::string max;
};

// A RETURN entry: the field (leading "@" run removed) and its reply name.
struct ReturnField {
  std::string field;
  std::string alias;
};

struct SearchArgs {
  std::optional<uint64_t> timeout_ms;  // none: the TIMEOUT setting applies
  std::vector<FilterClause> filters;
  std::optional<std::vector<ReturnField>> return_fields;  // present and empty after RETURN 0
  std::optional<SortBy> sort_by;
  std::optional<Highlight> highlight;
  ::velmor::search::query::Params params;
  uint64_t offset = 0;
  uint64_t limit = 10;
  std::optional<::velmor::search::query::InKeys> in_keys;  // key texts (key_bytes::text_of)
  bool verbatim = false;
  std::optional<::velmor::search::text::Language> language;  // none: the index's default
  bool no_content = false;
  bool with_scores = false;
  bool with_payloads = false;
  bool with_sort_keys = false;
  std::optional<::velmor::search::score::Scorer> scorer;  // none: the DEFAULT_SCORER setting

  // Every option read, in command order.
  std::vector<OptionAt> options;
};

// The options of FT.SEARCH from words[3] on (words[0] the command name, [1]
// the index, [2] the query), or the error text. The first error ends the
// parse; nothing partial is returned.
std::variant<SearchArgs, std::string> parse_search_args(Words words);

// VERBATIM and LANGUAGE as a query command gives them.
struct QueryOptions {
  bool verbatim = false;
  std::optional<::velmor::search::text::Language> language;
};

// VERBATIM anywhere from argument 3 on; the language after the first
// LANGUAGE from argument 3 on. Error "No such language" when that LANGUAGE
// ends the command or names no language. Arguments 0 to 2 are never read.
std::variant<QueryOptions, std::string> query_options(Words args);

// The pairs of the first PARAMS from argument 0 on (its count read as an
// unsigned decimal; a malformed count reads as 0, an unpaired last word is
// ignored, a name that is not UTF-8 becomes the empty name, a later pair of
// the same name wins). Empty without PARAMS; never fails. With
// `lossy_names` a name that is not UTF-8 is kept with each invalid sequence
// replaced by U+FFFD instead.
::velmor::search::query::Params params_of(Words args, bool lossy_names = false);

}  // namespace velmor::commands::search
