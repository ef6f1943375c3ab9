// FT.SEARCH's option parser and the shared VERBATIM/LANGUAGE/PARAMS readers.
#include "commands/search/search_args.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/names.h"
#include "base/text.h"
#include "search/settings/settings.h"
#include "types/key_bytes.h"

namespace velmor::commands::search {

namespace {

namespace txt = ::velmor::search::text;

// The word as text: words that are not UTF-8 count as the empty text.
std::string_view word_text(std::string_view w) { return base::is_valid_utf8(w) ? w : std::string_view(); }

std::string no_argument(std::string_view option) {
  return "Bad arguments for " + std::string(option) + ": expected an argument, but none provided";
}
std::string not_a_number(std::string_view option) {
  return "Bad arguments for " + std::string(option) + ": expected a non-negative integer";
}

// Strips every leading '@', so "@@price" and "price" name the same field. The result is a view
// into the caller's word, not a copy.
std::string_view cut_ats(std::string_view field) {
  while (!field.empty() && field.front() == '@') field.remove_prefix(1);
  return field;
}

// Reads the options left to right; `pos` always points at the next unread
// word.
class ArgReader {
 public:
  explicit ArgReader(Words words) : w_(words) {}

  std::optional<std::string> run(SearchArgs& a);

 private:
  bool more() const noexcept { return pos_ < w_.size(); }

  // The next word, or the missing-argument error naming `option`.
  std::optional<std::string_view> take(std::string_view option, std::string& err) {
    if (!more()) {
      err = no_argument(option);
      return std::nullopt;
    }
    // Hands back the raw bytes. Callers that need text pass the word through word_text themselves,
    // so that binary arguments can also travel this way.
    return w_[pos_++];
  }
  // A non-negative integer argument.
  std::optional<uint64_t> number(std::string_view option, std::string& err) {
    const std::optional<std::string_view> w = take(option, err);
    if (!w) return std::nullopt;
    const std::optional<uint64_t> v = base::read_unsigned(word_text(*w), std::numeric_limits<uint64_t>::max());
    if (!v) err = not_a_number(option);
    return v;
  }
  // A count followed by at least that many words; `short_error` when fewer
  // follow. The words stay unread.
  std::optional<uint64_t> counted(std::string_view option, std::string_view short_error, std::string& err) {
    const std::optional<uint64_t> n = number(option, err);
    if (!n) return std::nullopt;
    // Compared by subtraction because pos_ + *n could wrap for a huge count and slip past the
    // check. pos_ never exceeds the number of words, so the subtraction itself cannot wrap.
    if (*n > w_.size() - pos_) {
      err = std::string(short_error);
      return std::nullopt;
    }
    return n;
  }

  bool highlight(SearchArgs& a, std::string& err);
  bool summarize(std::string& err);
  bool return_list(SearchArgs& a, std::string& err);

  Words w_;
  // Options begin at the fourth word. parse_search_args makes a reader only when there are at
  // least four words, so pos_ starts within range.
  std::size_t pos_ = 3;
};

// The count covers every word of the list, AS and the new names included: "RETURN 3 title AS t"
// gives one field, title shown as t.
bool ArgReader::return_list(SearchArgs& a, std::string& err) {
  const std::optional<uint64_t> n = counted("RETURN", "Bad arguments for RETURN: not enough fields", err);
  if (!n) return false;
  const std::size_t end = pos_ + static_cast<std::size_t>(*n);
  std::vector<ReturnField> fields;
  for (std::size_t i = pos_; i < end;) {
    const std::string field(cut_ats(word_text(w_[i])));
    ++i;
    // AS is looked for only after a field, so "RETURN 1 AS" asks for a field called AS. The new
    // name must lie inside the count too: "RETURN 2 title AS t" is refused although a word
    // follows.
    if (i < end && base::ascii_iequal(w_[i], "AS")) {
      if (i + 1 >= end) {
        err = "Bad arguments for RETURN: AS needs a name";
        return false;
      }
      fields.push_back({field, std::string(word_text(w_[i + 1]))});
      i += 2;
    } else {
      fields.push_back({field, field});
    }
  }
  // The position and the list are set only once the whole list has been read. A later RETURN
  // replaces an earlier one.
  pos_ = end;
  a.return_fields = std::move(fields);
  return true;
}

// Takes FIELDS and TAGS in either order and stops at the first other word, leaving it for run to
// read as the next option. Starting from a fresh Highlight means a second HIGHLIGHT drops
// everything the first one set.
bool ArgReader::highlight(SearchArgs& a, std::string& err) {
  Highlight h;
  while (more()) {
    const std::string_view sub = word_text(w_[pos_]);
    if (base::is_word(sub, "FIELDS")) {
      ++pos_;
      const std::optional<uint64_t> n =
          counted("HIGHLIGHT FIELDS", "Bad arguments for HIGHLIGHT: not enough fields", err);
      if (!n) return false;
      // A repeated FIELDS replaces the earlier names instead of adding to them.
      h.fields.clear();
      for (uint64_t i = 0; i < *n; ++i) h.fields.emplace_back(word_text(w_[pos_++]));
    } else if (base::is_word(sub, "TAGS")) {
      ++pos_;
      const std::optional<std::string_view> open = take("HIGHLIGHT TAGS", err);
      if (!open) return false;
      const std::optional<std::string_view> close = take("HIGHLIGHT TAGS", err);
      if (!close) return false;
      h.open = std::string(word_text(*open));
      h.close = std::string(word_text(*close));
    } else {
      break;
    }
  }
  a.highlight = std::move(h);
  return true;
}

// Reads its words only to find where the next option starts; nothing reaches SearchArgs.
bool ArgReader::summarize(std::string& err) {
  while (more()) {
    const std::string_view sub = word_text(w_[pos_]);
    if (base::is_word(sub, "FIELDS")) {
      ++pos_;
      const std::optional<uint64_t> n = number("SUMMARIZE FIELDS", err);
      if (!n) return false;
      // Summaries are never cut, so the names are skipped unread, even past
      // the end of the command.
      pos_ = *n >= w_.size() - pos_ ? w_.size() : pos_ + static_cast<std::size_t>(*n);
    } else if (base::is_word(sub, "FRAGS") || base::is_word(sub, "LEN") || base::is_word(sub, "SEPARATOR")) {
      ++pos_;
      // The value is dropped, but it must be present: a command that ends right after LEN is an
      // error.
      if (!take("SUMMARIZE", err)) return false;
    } else {
      break;
    }
  }
  return true;
}

// Reads one option per turn and stops at the first error, so `a` may be half filled by then;
// parse_search_args returns the error and discards it. Among repeated options the last value wins,
// except that FILTER adds a further filter and PARAMS merges its names.
std::optional<std::string> ArgReader::run(SearchArgs& a) {
  std::string err;
  while (more()) {
    // Kept from before the option's own word is consumed, since both the unknown-argument error
    // and the recorded span count from it.
    const std::size_t at = pos_;
    const std::string_view word = word_text(w_[pos_]);
    const std::string opt = base::ascii_upper(word);
    ++pos_;
    bool ok = true;
    if (opt == "NOCONTENT") {
      a.no_content = true;
    } else if (opt == "VERBATIM") {
      a.verbatim = true;
    } else if (opt == "WITHSCORES") {
      a.with_scores = true;
    } else if (opt == "WITHPAYLOADS") {
      a.with_payloads = true;
    } else if (opt == "WITHSORTKEYS") {
      a.with_sort_keys = true;
    } else if (opt == "NOSTOPWORDS" || opt == "INORDER") {
    } else if (opt == "SLOP" || opt == "PAYLOAD" || opt == "EXPANDER") {
      // These options are accepted and their value skipped, so that it is not taken for an option
      // itself.
      ok = take(opt, err).has_value();
    } else if (opt == "TIMEOUT") {
      const std::optional<uint64_t> ms = number("TIMEOUT", err);
      if ((ok = ms.has_value())) a.timeout_ms = ms;
    } else if (opt == "LIMIT") {
      const std::optional<uint64_t> offset = number("LIMIT", err);
      std::optional<uint64_t> count;
      // The count is read only if the offset was good; otherwise a second failure would overwrite
      // the first error.
      if (offset) count = number("LIMIT", err);
      ok = count.has_value();
      if (ok) {
        const uint64_t max = ::velmor::search::settings::config_number("MAXSEARCHRESULTS", 1000000);
        // Only the count is bounded, and a count equal to the maximum passes. The offset may be
        // any unsigned number.
        if (*count > max) {
          err = "LIMIT exceeds maximum of " + std::to_string(max);
          ok = false;
        } else {
          a.offset = *offset;
          a.limit = *count;
        }
      }
    } else if (opt == "DIALECT") {
      // The number is checked to be from 1 to 4 and then not stored; beyond the check it shows
      // only in the recorded span.
      const std::optional<uint64_t> n = number("DIALECT", err);
      ok = n.has_value();
      if (ok && (*n < 1 || *n > 4)) {
        err = "DIALECT requires a non negative integer >=1 and <= 4";
        ok = false;
      }
    } else if (opt == "LANGUAGE") {
      const std::optional<std::string_view> name = take("LANGUAGE", err);
      ok = name.has_value();
      if (ok) {
        a.language = txt::parse_language(word_text(*name));
        if (!a.language) {
          err = "No such language";
          ok = false;
        }
      }
    } else if (opt == "SCORER") {
      const std::optional<std::string_view> name = take("SCORER", err);
      ok = name.has_value();
      if (ok) {
        a.scorer = ::velmor::search::score::parse_scorer(word_text(*name));
        if (!a.scorer) {
          err = "No such scorer " + std::string(word_text(*name));
          ok = false;
        }
      }
    } else if (opt == "SORTBY") {
      const std::optional<std::string_view> field = take("SORTBY", err);
      ok = field.has_value();
      if (ok) {
        SortBy s{std::string(cut_ats(word_text(*field))), true};
        // The direction is optional, so the next word is only peeked at. Anything but ASC or DESC
        // stays unread and is parsed as the next option, with ascending order kept.
        if (more() && base::ascii_iequal(w_[pos_], "ASC")) {
          ++pos_;
        } else if (more() && base::ascii_iequal(w_[pos_], "DESC")) {
          s.ascending = false;
          ++pos_;
        }
        a.sort_by = std::move(s);
      }
    } else if (opt == "RETURN") {
      ok = return_list(a, err);
    } else if (opt == "FILTER") {
      std::optional<std::string_view> field, min, max;
      // The chain stops at the first missing word. The bounds are kept as text here, so a
      // malformed bound does not fail in this parser.
      ok = (field = take("FILTER", err)) && (min = take("FILTER", err)) && (max = take("FILTER", err));
      if (ok)
        a.filters.push_back({std::string(word_text(*field)), std::string(word_text(*min)), std::string(word_text(*max))});
    } else if (opt == "INKEYS") {
      const std::optional<uint64_t> n = counted("INKEYS", "Bad arguments for INKEYS: not enough keys", err);
      ok = n.has_value();
      if (ok) {
        ::velmor::search::query::InKeys keys;
        // Keys are converted to key text, the form in which the walk names documents, rather than
        // passed through word_text. "INKEYS 0" still stores an empty collection instead of leaving
        // in_keys as it was.
        for (uint64_t i = 0; i < *n; ++i) keys.insert(types::key_bytes::text_of(w_[pos_++]).into_string());
        a.in_keys = std::move(keys);
      }
    } else if (opt == "PARAMS") {
      // Uses number rather than counted so that an odd count is reported first: "PARAMS 3 a 1"
      // gets the pairs error, not the one about missing values.
      const std::optional<uint64_t> n = number("PARAMS", err);
      ok = n.has_value();
      if (ok && *n % 2 != 0) {
        err = "Parameters must be specified in PARAM VALUE pairs";
        ok = false;
      } else if (ok && *n > w_.size() - pos_) {
        err = "Bad arguments for PARAMS: not enough values";
        ok = false;
      } else if (ok) {
        // Names are read as text but values keep their exact bytes, because a value can be binary,
        // such as a vector. The even count, already known to fit, makes pos_ + 1 readable for each
        // pair. A repeated name keeps its last value.
        for (uint64_t i = 0; i < *n; i += 2, pos_ += 2)
          a.params.insert_or_assign(std::string(word_text(w_[pos_])), std::string(w_[pos_ + 1]));
      }
    } else if (opt == "HIGHLIGHT") {
      ok = highlight(a, err);
    } else if (opt == "SUMMARIZE") {
      ok = summarize(err);
    } else if (opt == "INFIELDS" || opt == "GEOFILTER" || opt == "EXPLAINSCORE") {
      // Refused outright, unlike the options above that are accepted without effect.
      err = opt + " is not supported";
      ok = false;
    } else {
      // Shows the word as the client spelled it, not in upper case. Positions count from zero at
      // the command name, so a bad fourth word is reported at position 3.
      return "Unknown argument `" + std::string(word) + "` at position " + std::to_string(at) + " for <main>";
    }
    if (!ok) return err;
    // Records where each accepted option stood and how many words it took, itself included: "LIMIT
    // 0 10" at word 3 gives start 3 and length 3.
    a.options.push_back({opt, at, pos_ - at});
  }
  return std::nullopt;
}

}  // namespace

// With fewer than four words there are no options, and the defaults are a valid result.
std::variant<SearchArgs, std::string> parse_search_args(Words words) {
  SearchArgs a;
  if (words.size() < 4) return a;
  ArgReader r(words);
  if (std::optional<std::string> err = r.run(a)) return std::move(*err);
  return a;
}

// Looks through the words for just these two options without parsing the others, so it does not
// report their mistakes. It fails only on the language.
std::variant<QueryOptions, std::string> query_options(Words args) {
  QueryOptions o;
  if (args.size() < 4) return o;
  bool language_read = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (base::ascii_iequal(args[i], "VERBATIM")) o.verbatim = true;
    // Only the first LANGUAGE counts, whereas ArgReader keeps the last. The loop goes on after it
    // because VERBATIM may still follow.
    if (language_read || !base::ascii_iequal(args[i], "LANGUAGE")) continue;
    language_read = true;
    if (i + 1 >= args.size() || !base::is_valid_utf8(args[i + 1])) return std::string("No such language");
    o.language = txt::parse_language(args[i + 1]);
    if (!o.language) return std::string("No such language");
  }
  return o;
}

::velmor::search::query::Params params_of(Words args, bool lossy_names) {
  ::velmor::search::query::Params out;
  // Searches from the very first word and uses only the first PARAMS found. This reader never
  // fails: a missing or unreadable count leaves n at 0 and gives no pairs.
  std::size_t i = 0;
  while (i < args.size() && !base::ascii_iequal(args[i], "PARAMS")) ++i;
  if (i >= args.size()) return out;
  ++i;
  uint64_t n = 0;
  if (i < args.size() && base::is_valid_utf8(args[i]))
    n = base::read_unsigned(args[i], std::numeric_limits<uint64_t>::max()).value_or(0);
  // This may step past the end when PARAMS is the last word, which is why the number of words left
  // is worked out with a check before subtracting.
  ++i;
  // The pairs end with the count or with the command, whichever comes first.
  const std::size_t left = i < args.size() ? args.size() - i : 0;
  // Limiting the count before adding keeps a huge number from wrapping. With "PARAMS 6 a 1 b 2" at
  // the end of a command, four words are left, so two pairs are read.
  const std::size_t end = i + static_cast<std::size_t>(std::min<uint64_t>(n, left));
  // A name without its value is ignored: a count of 3 reads one pair and leaves the third word
  // out.
  for (; i + 2 <= end; i += 2) {
    // Without lossy_names, all names that are not UTF-8 become the empty name, so they share one
    // entry and the last value wins.
    std::string name = base::is_valid_utf8(args[i]) ? std::string(args[i])
                       : lossy_names                ? base::to_utf8_lossy(args[i])
                                                    : std::string();
    out.insert_or_assign(std::move(name), std::string(args[i + 1]));
  }
  return out;
}

}  // namespace velmor::commands::search
