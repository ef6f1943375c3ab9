// ARGREP: the positions (optionally with values) of the elements of a range
// that satisfy EXACT, MATCH, GLOB and RE predicates, combined with OR or AND.
//
// Regular expressions are RE2's: matching takes time linear in the element,
// which matters because the walk holds the shard and array read locks. They
// are compiled once per command, before any lock, each with a bounded memory
// budget.
#include <algorithm>
#include <memory>
#include <variant>

#include "base/glob.h"
#include "base/text.h"
#include "commands/arrays/arrays_internal.h"
#include "re2/re2.h"
#include "search/text/tokenize.h"

namespace velmor::commands::arrays::detail {

namespace {

namespace w = resp::write;

constexpr std::size_t MAX_PREDICATES = 250;
constexpr std::size_t MAX_RE_BYTES = 2048;
// Memory one compiled expression may use (program and lazy DFA). With at most
// 250 expressions per command this bounds what one ARGREP can take; an
// expression whose DFA would need more falls back to the slower NFA.
constexpr int64_t RE_MAX_MEM = int64_t{1} << 21;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool contains(std::string_view hay, std::string_view needle, bool nocase) {
  if (needle.empty()) return true;
  if (hay.size() < needle.size()) return false;
  if (!nocase) return hay.find(needle) != std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (equal_nocase(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

struct Predicate {
  enum class Kind : uint8_t { Exact, Match, Glob, Re };
  Kind kind;
  std::string text;              // EXACT / MATCH value, GLOB pattern (lower-cased with NOCASE)
  std::unique_ptr<RE2> re;       // RE

  bool matches(std::string_view e, bool nocase) const {
    switch (kind) {
      case Kind::Exact: return nocase ? equal_nocase(e, text) : e == text;
      case Kind::Match: return contains(e, text, nocase);
      case Kind::Glob: {
        if (!base::is_valid_utf8(e)) return false;
        if (text == "*") return true;
        // The full mapping, as for the pattern: a capital sigma at a word's
        // end becomes the final small sigma, and one character may become
        // several (U+0130).
        if (nocase) return base::glob::matches(text, search::text::lower(e));
        return base::glob::matches(text, e);
      }
      case Kind::Re: return base::is_valid_utf8(e) && RE2::PartialMatch(e, *re);
    }
    return false;
  }
};

// A backslash followed by 1-9 that is not itself escaped.
bool has_backreference(std::string_view p) {
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\' || p[i + 1] < '1' || p[i + 1] > '9') continue;
    std::size_t before = 0;
    while (before < i && p[i - 1 - before] == '\\') ++before;
    if (before % 2 == 0) return true;
  }
  return false;
}

// A start or end argument: a position, or "-" / "+" for the lowest / highest
// present position (0 for an array without elements). Nothing when invalid.
std::optional<uint64_t> resolve_end(std::string_view arg, const ArrayInner& a) {
  if (arg == "-") return a.elements.empty() ? 0 : a.elements.first_position();
  if (arg == "+") return a.elements.empty() ? 0 : a.elements.last_position();
  return base::read_unsigned(arg, MAX_POS);
}

}  // namespace

Reply cmd_argrep(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 6) return wrong_args("argrep");
  std::vector<Predicate> preds;
  std::vector<std::string_view> patterns;  // RE, compiled after the options
  bool all = false, nocase = false, with_values = false;
  uint64_t limit = 0;  // 0: none
  for (std::size_t i = 4; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    const bool has_value = i + 1 < argv.size();
    if (is_word(word, "EXACT") || is_word(word, "MATCH") || is_word(word, "GLOB")) {
      if (!has_value) return err(SYNTAX);
      const std::string_view v = argv[++i];
      Predicate::Kind k = is_word(word, "EXACT") ? Predicate::Kind::Exact
                          : is_word(word, "MATCH") ? Predicate::Kind::Match
                                                   : Predicate::Kind::Glob;
      if (k == Predicate::Kind::Glob && !base::is_valid_utf8(v)) return err("ERR GLOB pattern must be valid UTF-8");
      preds.push_back(Predicate{k, std::string(v), nullptr});
    } else if (is_word(word, "RE")) {
      if (!has_value) return err(SYNTAX);
      const std::string_view v = argv[++i];
      if (v.size() > MAX_RE_BYTES) return err("ERR regular expression is too long, maximum is 2048 bytes");
      if (!base::is_valid_utf8(v)) return err("ERR RE pattern must be valid UTF-8");
      patterns.push_back(v);
    } else if (is_word(word, "LIMIT")) {
      if (!has_value) return err(SYNTAX);
      auto n = parse_count(argv[++i]);
      if (!n.ok()) return n.take_error();
      if (n.value() < 1) return err("ERR LIMIT must be positive");
      limit = static_cast<uint64_t>(n.value());
    } else if (is_word(word, "AND")) {
      all = true;
    } else if (is_word(word, "OR")) {
      all = false;
    } else if (is_word(word, "NOCASE")) {
      nocase = true;
    } else if (is_word(word, "WITHVALUES")) {
      with_values = true;
    } else {
      return err(SYNTAX);
    }
    if (preds.size() + patterns.size() > MAX_PREDICATES) return err("ERR too many predicates, maximum is 250");
  }
  if (nocase)
    for (Predicate& p : preds)
      if (p.kind == Predicate::Kind::Glob) p.text = search::text::lower(p.text);
  for (std::string_view p : patterns) {
    if (p.empty()) return err("ERR regular expression is empty");
    if (has_backreference(p)) return err("ERR regular expression backreferences are not supported");
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(RE_MAX_MEM);
    std::string text = nocase ? "(?i)" + std::string(p) : std::string(p);
    auto re = std::make_unique<RE2>(text, options);
    if (!re->ok()) return err("ERR invalid regular expression: " + re->error());
    preds.push_back(Predicate{Predicate::Kind::Re, {}, std::move(re)});
  }
  if (preds.empty()) return err(SYNTAX);

  Reply body;
  uint64_t n = 0;
  bool bad_index = false;  // replied after the locks
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) {
    const std::optional<uint64_t> first = resolve_end(argv[2], a);
    const std::optional<uint64_t> last = first ? resolve_end(argv[3], a) : std::nullopt;
    if (!first || !last) {
      bad_index = true;
      return;
    }
    const uint64_t s = *first, e = *last;
    SpanWalk walk = existing_in_span(a.elements, std::min(s, e), std::max(s, e), s > e);
    while (auto item = walk.next()) {
      if (limit != 0 && n >= limit) break;
      const std::string_view v = item->second;
      bool hit = all;
      for (const Predicate& p : preds) {
        if (p.matches(v, nocase) != all) {
          hit = !all;
          break;
        }
      }
      if (!hit) continue;
      if (with_values) {
        body += "*2\r\n";
        write_unsigned(body, ctx.protocol, item->first);
        w::write_bulk(body, v);
      } else {
        write_unsigned(body, ctx.protocol, item->first);
      }
      ++n;
    }
  });
  if (c == Course::WrongType) return err(WRONGTYPE);
  if (bad_index) return err(INVALID_INDEX);
  Reply out;
  out.reserve(body.size() + 24);
  write_header(out, '*', n);
  out += body;
  return out;
}

}  // namespace velmor::commands::arrays::detail
