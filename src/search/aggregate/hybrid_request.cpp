/*
 * Parses an FT.HYBRID command line in one forward pass, with a single cursor, `at_`, shared by the
 * reader's methods. `run` takes the index name, then looks at one clause word at a time and hands
 * over to the method for that clause, which moves the cursor past its arguments and writes into
 * the caller's `HybridQuery`. A returned text is an error and ends the pass; an empty optional
 * means carry on. `parse_hybrid` checks the argument count before the pass, since `run` indexes
 * the first arguments without a test, and afterwards checks what only the complete line can show.
 */
#include "search/aggregate/hybrid_request.h"

#include <limits>
#include <utility>

#include "base/names.h"
#include "base/text.h"
#include "numbers/numbers.h"

namespace velmor::search::aggregate {

namespace {

constexpr std::string_view NOT_UTF8 = "ERR argument must be valid UTF-8";

// Drops at most one "@": "@price" gives "price", "@@price" gives "@price". The result is a view
// into the argument, so callers copy it before storing it.
std::string_view without_at(std::string_view name) { return name.starts_with('@') ? name.substr(1) : name; }

// Reads the line left to right. Each step returns the error reply text, or
// nothing and leaves `at` on the first word it did not take.
class HybridReader {
 public:
  // Borrows both the arguments and the query, so neither may go away before `run` returns.
  HybridReader(std::span<const std::string_view> args, HybridQuery& q) : args_(args), q_(q) {}

  std::optional<std::string> run() {
    if (!base::is_valid_utf8(args_[1])) return std::string(NOT_UTF8);
    q_.index = std::string(args_[1]);
    at_ = 2;
    while (at_ < args_.size()) {
      const std::string_view word = args_[at_];
      if (!base::is_valid_utf8(word)) return std::string(NOT_UTF8);
      std::optional<std::string> err;
      // Clause methods are entered with `at_` still on their own keyword and step over it
      // themselves; a new clause method has to do the same, or its keyword would be read as its
      // first argument.
      if (base::is_word(word, "SEARCH")) {
        err = search();
      } else if (base::is_word(word, "VSIM")) {
        err = vsim();
      } else if (base::is_word(word, "COMBINE")) {
        err = combine();
      } else if (base::is_word(word, "LIMIT")) {
        err = limit();
      } else if (base::is_word(word, "LOAD")) {
        err = load();
      } else if (base::is_word(word, "SORTBY")) {
        err = sortby();
      } else if (base::is_word(word, "NOSORT")) {
        q_.sort = NoSort{};
        ++at_;
      } else if (base::is_word(word, "PARAMS")) {
        err = params();
      } else if (base::is_word(word, "GROUPBY") || base::is_word(word, "APPLY") || base::is_word(word, "FILTER")) {
        // Ends the pass instead of looping: words after this point are not clause words, and the
        // dispatch above would reject them as unknown tokens.
        return tail();
      } else {
        return "ERR unknown FT.HYBRID token '" + base::ascii_upper(word) + "'";
      }
      if (err) return err;
    }
    return std::nullopt;
  }

 private:
  bool more() const noexcept { return at_ < args_.size(); }
  bool next_is(std::string_view upper_word) const noexcept { return more() && base::is_word(args_[at_], upper_word); }

  // The argument at `at_` as text, moving past it; nothing when it is not
  // UTF-8 (the caller answers NOT_UTF8).
  std::optional<std::string_view> text() {
    // There is no bounds test here, so each caller must first know that an argument is left,
    // through `more()` or a size check.
    const std::string_view w = args_[at_];
    if (!base::is_valid_utf8(w)) return std::nullopt;
    ++at_;
    return w;
  }

  // An unsigned count at `at_` (missing counts as malformed), moving past it.
  std::variant<uint64_t, std::string> unsigned_at(std::string_view error) {
    if (!more()) return std::string(error);
    if (!base::is_valid_utf8(args_[at_])) return std::string(NOT_UTF8);
    const std::optional<uint64_t> v = base::read_unsigned(args_[at_], std::numeric_limits<uint64_t>::max());
    if (!v) return std::string(error);
    // The cursor moves only on success. A missing word, bad UTF-8 and a malformed number are told
    // apart in that order, so bytes that are not UTF-8 get the UTF-8 error rather than `error`.
    ++at_;
    return *v;
  }
  std::variant<double, std::string> number_at(std::string_view error) {
    if (!more()) return std::string(error);
    if (!base::is_valid_utf8(args_[at_])) return std::string(NOT_UTF8);
    const std::optional<double> v = numbers::parse_float_text(args_[at_]);
    if (!v) return std::string(error);
    ++at_;
    return *v;
  }

  // YIELD_SCORE_AS name, as often as it comes.
  std::optional<std::string> yields(std::optional<std::string>& name) {
    // With repeats the last name wins: "YIELD_SCORE_AS a YIELD_SCORE_AS b" leaves "b". With none,
    // `name` keeps its earlier value.
    while (next_is("YIELD_SCORE_AS")) {
      ++at_;
      if (!more()) return "ERR YIELD_SCORE_AS requires a name";
      const auto t = text();
      if (!t) return std::string(NOT_UTF8);
      name = std::string(*t);
    }
    return std::nullopt;
  }

  std::optional<std::string> search() {
    ++at_;
    if (!more()) return "ERR SEARCH requires a query";
    const auto t = text();
    if (!t) return std::string(NOT_UTF8);
    q_.query = std::string(*t);
    return yields(q_.text_score_name);
  }

  std::optional<std::string> vsim() {
    ++at_;
    // The subtraction cannot wrap: `at_` was below the size before the step above, so it is at
    // most equal to it now. The check covers both `text()` calls that follow.
    if (args_.size() - at_ < 2) return "ERR VSIM requires field and param";
    const auto field = text();
    if (!field) return std::string(NOT_UTF8);
    const auto param = text();
    if (!param) return std::string(NOT_UTF8);
    if (!param->starts_with('$')) return "ERR VSIM param must start with $";
    q_.vector_field = std::string(without_at(*field));
    // Stored without the "$" so that it matches the PARAMS names, which are given bare: "$vec"
    // here pairs with "vec" there.
    q_.vector_param = std::string(param->substr(1));
    if (next_is("KNN")) {
      ++at_;
      auto count = unsigned_at("ERR KNN count must be an integer");
      if (auto* e = std::get_if<std::string>(&count)) return std::move(*e);
      // The count after KNN only has to be a number; it does not limit this loop. The options end
      // at the first word that is neither K nor EF_RUNTIME, and that word is left for `yields` or
      // `run`. For "KNN 2 K 5 LIMIT", `k` becomes 5 and the cursor rests on LIMIT.
      for (;;) {
        if (next_is("K")) {
          ++at_;
          auto k = unsigned_at("ERR K must be an integer");
          if (auto* e = std::get_if<std::string>(&k)) return std::move(*e);
          q_.k = std::get<uint64_t>(k);
        } else if (next_is("EF_RUNTIME")) {
          ++at_;
          auto ef = unsigned_at("ERR EF_RUNTIME must be integer");
          if (auto* e = std::get_if<std::string>(&ef)) return std::move(*e);
          q_.ef_runtime = std::get<uint64_t>(ef);
        } else {
          break;
        }
      }
    }
    return yields(q_.vector_score_name);
  }

  std::optional<std::string> combine() {
    ++at_;
    if (!more()) return "ERR COMBINE requires a method";
    const auto m = text();
    if (!m) return std::string(NOT_UTF8);
    const std::string method = base::ascii_upper(*m);
    // Read before the method name is judged, so an unknown method followed by a bad count reports
    // the count. As with KNN, the value does not decide how many option words are taken.
    auto count = unsigned_at("ERR COMBINE count must be an integer");
    if (auto* e = std::get_if<std::string>(&count)) return std::move(*e);
    if (method == "RRF") {
      // Starts from the defaults, so a second COMBINE does not inherit the window or constant of
      // the first. The fused score name is written straight to the query, and an earlier one stays
      // unless it is named again.
      RrfFusion f;
      for (;;) {
        if (next_is("WINDOW")) {
          ++at_;
          auto w = unsigned_at("ERR WINDOW must be integer");
          if (auto* e = std::get_if<std::string>(&w)) return std::move(*e);
          f.window = std::get<uint64_t>(w);
        } else if (next_is("CONSTANT")) {
          ++at_;
          auto c = number_at("ERR CONSTANT must be a number");
          if (auto* e = std::get_if<std::string>(&c)) return std::move(*e);
          f.constant = std::get<double>(c);
        } else if (next_is("YIELD_SCORE_AS")) {
          if (auto e = yield_once(q_.fused_score_name)) return e;
        } else {
          break;
        }
      }
      q_.fusion = f;
      return std::nullopt;
    }
    if (method == "LINEAR") {
      LinearFusion f;
      for (;;) {
        if (next_is("ALPHA")) {
          ++at_;
          auto a = number_at("ERR ALPHA must be a number");
          if (auto* e = std::get_if<std::string>(&a)) return std::move(*e);
          f.alpha = std::get<double>(a);
        } else if (next_is("BETA")) {
          ++at_;
          auto b = number_at("ERR BETA must be a number");
          if (auto* e = std::get_if<std::string>(&b)) return std::move(*e);
          f.beta = std::get<double>(b);
        } else if (next_is("WINDOW")) {
          ++at_;
          auto w = unsigned_at("ERR WINDOW must be integer");
          if (auto* e = std::get_if<std::string>(&w)) return std::move(*e);
          f.window = std::get<uint64_t>(w);
        } else if (next_is("YIELD_SCORE_AS")) {
          if (auto e = yield_once(q_.fused_score_name)) return e;
        } else {
          break;
        }
      }
      q_.fusion = f;
      return std::nullopt;
    }
    return "ERR unknown COMBINE method '" + method + "'";
  }

  // One YIELD_SCORE_AS name pair among a method's options.
  std::optional<std::string> yield_once(std::optional<std::string>& name) {
    // Steps over the keyword the caller has just matched. Only one pair is taken, so the caller's
    // loop can accept further options in any order after it.
    ++at_;
    if (!more()) return "ERR YIELD_SCORE_AS requires a name";
    const auto t = text();
    if (!t) return std::string(NOT_UTF8);
    name = std::string(*t);
    return std::nullopt;
  }

  std::optional<std::string> limit() {
    ++at_;
    auto offset = unsigned_at("ERR LIMIT offset must be integer");
    if (auto* e = std::get_if<std::string>(&offset)) return std::move(*e);
    auto count = unsigned_at("ERR LIMIT count must be integer");
    if (auto* e = std::get_if<std::string>(&count)) return std::move(*e);
    q_.offset = std::get<uint64_t>(offset);
    q_.count = std::get<uint64_t>(count);
    return std::nullopt;
  }

  std::optional<std::string> load() {
    ++at_;
    if (!more()) return "ERR LOAD requires count or *";
    // Tested before the count, since "*" is not a number and would end in the count error.
    if (args_[at_] == "*") {
      ++at_;
      q_.load = LoadAll{};
      return std::nullopt;
    }
    auto count = unsigned_at("ERR LOAD count must be * or integer");
    if (auto* e = std::get_if<std::string>(&count)) return std::move(*e);
    std::vector<std::string> names;
    // Nothing is reserved from the count, which comes from the client: a huge value costs no
    // memory up front and ends in the truncated error as soon as the words run out.
    for (uint64_t n = std::get<uint64_t>(count); n > 0; --n) {
      if (!more()) return "ERR LOAD truncated";
      const auto t = text();
      if (!t) return std::string(NOT_UTF8);
      names.emplace_back(without_at(*t));
    }
    q_.load = std::move(names);
    return std::nullopt;
  }

  std::optional<std::string> sortby() {
    ++at_;
    auto count = unsigned_at("ERR SORTBY count must be integer");
    if (auto* e = std::get_if<std::string>(&count)) return std::move(*e);
    if (!more()) return "ERR SORTBY requires a field";
    const auto field = text();
    if (!field) return std::string(NOT_UTF8);
    // One field is read whatever the count says. In "SORTBY 2 @price DESC" the direction is
    // recognised by its word, and anything after it goes back to `run` as a clause word.
    HybridSort s{std::string(without_at(*field)), false};
    if (next_is("DESC")) {
      s.descending = true;
      ++at_;
    } else if (next_is("ASC")) {
      ++at_;
    }
    q_.sort = std::move(s);
    return std::nullopt;
  }

  std::optional<std::string> params() {
    ++at_;
    auto nargs = unsigned_at("ERR PARAMS nargs must be integer");
    if (auto* e = std::get_if<std::string>(&nargs)) return std::move(*e);
    const uint64_t n = std::get<uint64_t>(nargs);
    // The count covers names and values together, so 4 means two pairs; an odd count would leave a
    // name without its value.
    if (n % 2 != 0) return "ERR PARAMS nargs must be even";
    for (uint64_t pair = 0; pair < n / 2; ++pair) {
      if (!more()) return "ERR PARAMS truncated";
      const auto name = text();
      if (!name) return std::string(NOT_UTF8);
      if (!more()) return "ERR PARAMS truncated";
      // The value is taken directly and not through `text()`, which would refuse a binary vector.
      q_.params.insert_or_assign(std::string(*name), std::string(args_[at_]));
      ++at_;
    }
    return std::nullopt;
  }

  // From the first GROUPBY, APPLY or FILTER on, the words belong to the
  // aggregation pipeline; only the first PARAMS among them is read here.
  std::optional<std::string> tail() {
    // Recorded before the scan moves `at_`, which by the end may be far past the start of the
    // tail.
    q_.pipeline_start = at_;
    for (; at_ < args_.size(); ++at_) {
      if (!base::is_valid_utf8(args_[at_])) return std::string(NOT_UTF8);
      // The match is on the word alone, wherever it stands in the tail. Words up to it are tested
      // for UTF-8; words after its pairs are not looked at here.
      if (base::is_word(args_[at_], "PARAMS")) return params();
    }
    return std::nullopt;
  }

  std::span<const std::string_view> args_;
  HybridQuery& q_;
  // Never exceeds `args_.size()`: a step is taken only after an argument is known to be there.
  std::size_t at_ = 0;
};

}  // namespace

std::variant<HybridQuery, std::string> parse_hybrid(std::span<const std::string_view> args) {
  // A lower bound only; a line of six words can pass it and still fail one of the later checks.
  if (args.size() < 6) return std::string("ERR wrong number of arguments for 'ft.hybrid' command");
  HybridQuery q;
  // On error the partly filled `q` is dropped, so clause methods may write fields before a later
  // word fails.
  if (std::optional<std::string> err = HybridReader(args, q).run()) return std::move(*err);
  // Emptiness stands for absence, so a SEARCH with an empty text gets this same reply, as does a
  // VSIM field of just "@" in the next check.
  if (q.query.empty()) return std::string("ERR FT.HYBRID requires SEARCH");
  if (q.vector_field.empty()) return std::string("ERR FT.HYBRID requires VSIM");
  // Has to wait for the whole line, because PARAMS may follow VSIM or sit in the aggregation tail.
  if (!q.params.contains(q.vector_param))
    return "ERR PARAMS does not contain VSIM param '" + q.vector_param + "'";
  return q;
}

}  // namespace velmor::search::aggregate
