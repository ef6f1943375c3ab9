// FT.PROFILE.
#include "commands/search/profile.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/names.h"
#include "base/text.h"
#include "commands/search/explain.h"
#include "commands/search/search.h"
#include "commands/search/search_args.h"
#include "pipeline/handler.h"
#include "search/catalogue/catalogue.h"
#include "search/query/parser.h"

namespace velmor::commands::search {

namespace {

namespace q = ::velmor::search::query;
namespace rw = resp::write;

// ---- reading the inner reply's total -------------------------------------------------

// A cursor over one encoded reply. Every step checks its bounds: the reply is
// our own, but a misreading must end in "no total", never in a bad read.
struct Cursor {
  // Borrowed, not owned: the reply buffer must outlive the cursor and also the Scalars read
  // through it, whose text points into the same bytes.
  std::string_view bytes;
  std::size_t pos = 0;

  // The line after the type byte at the cursor, and that byte; the cursor
  // moves past the line's CRLF.
  std::optional<std::pair<char, std::string_view>> line() {
    // A failed read leaves the cursor where it was. On success with ":12\r\n" at position 0, the
    // CRLF is found at 3, the rest is "12" and the cursor moves to 5, the start of the next
    // element.
    if (pos >= bytes.size()) return std::nullopt;
    const std::size_t end = bytes.find("\r\n", pos);
    if (end == std::string_view::npos) return std::nullopt;
    const char type = bytes[pos];
    const std::string_view rest = bytes.substr(pos + 1, end - pos - 1);
    pos = end + 2;
    return std::pair{type, rest};
  }
};

// Bounds the recursion of element(). total_of reads top-level elements at depth 1, so a reply
// nested beyond this limit ends with a total of 0 instead of using up the stack.
constexpr uint32_t MAX_NESTING = 64;

// One element: an integer's value, a bulk or simple string's bytes, or
// nothing for anything else (skipped whole). `ok` turns false on bytes that
// do not read as RESP.
struct Scalar {
  // The three length-prefixed types are all stored as '$', so callers tell an integer (':') from
  // text and need no further cases.
  char type = 0;
  std::string_view text;
  int64_t integer = 0;
};

// Two outcomes return nothing and only `ok` tells them apart: an element that was skipped whole,
// after which reading may go on, and bytes that could not be read, after which the cursor position
// means nothing. Callers must test `ok` before they use the cursor again.
std::optional<Scalar> element(Cursor& c, uint32_t depth, bool& ok) {
  const auto head = c.line();
  if (!head || depth > MAX_NESTING) {
    ok = false;
    return std::nullopt;
  }
  const auto [type, rest] = *head;
  switch (type) {
    case ':': {
      const std::optional<int64_t> v = base::read_signed(rest);
      // Leaving the switch by break is the failure path: it reaches the line that clears `ok`.
      if (!v) break;
      return Scalar{type, rest, *v};
    }
    case '+': return Scalar{type, rest, 0};
    case '$': case '=': case '!': {
      const std::optional<int64_t> n = base::read_signed(rest);
      if (!n) break;
      // A negative length is the null string, which has a header line and no payload, so the
      // cursor already stands on the next element.
      if (*n < 0) return std::nullopt;
      // The payload and its closing CRLF must both be present. For "$5\r\nhello\r\n" the cursor
      // stands on the h and 7 bytes must remain; it then moves by those same 7. The payload is
      // taken by length and not by searching, because it may itself contain CRLF.
      if (c.bytes.size() - c.pos < static_cast<uint64_t>(*n) + 2) break;
      const std::string_view payload = c.bytes.substr(c.pos, static_cast<std::size_t>(*n));
      c.pos += static_cast<std::size_t>(*n) + 2;
      return Scalar{'$', payload, 0};
    }
    case '*': case '~': case '>': case '%': case '|': {
      const std::optional<int64_t> n = base::read_signed(rest);
      if (!n) break;
      // Maps and attributes count pairs, so a header of %3 is followed by 6 elements. A null array
      // has a negative count and no elements.
      const int64_t count = *n < 0 ? 0 : (type == '%' || type == '|' ? 2 * *n : *n);
      // The children's values are dropped; the calls serve to move the cursor past them. The loop
      // stops at the first child that clears `ok`.
      for (int64_t i = 0; i < count && ok; ++i) element(c, depth + 1, ok);
      return std::nullopt;
    }
    // These types fit on the line already consumed, so there is nothing more to skip.
    case '-': case ',': case '#': case '(': case '_': return std::nullopt;
    default: break;
  }
  ok = false;
  return std::nullopt;
}

// One link of the processor chain. Its time is a fixed "0", since no stage is timed on its own.
rw::Frame processor(std::string_view name, int64_t count) {
  return rw::resp_array({rw::resp_bulk("Type"), rw::resp_bulk(name), rw::resp_bulk("Time"), rw::resp_bulk("0"),
                         rw::resp_bulk("Results processed"), rw::resp_integer(count)});
}

// Bytes that are not UTF-8 become the empty string for the profile's own parse. The inner command
// still gets the words as the client sent them.
std::string text(std::string_view bytes) { return base::is_valid_utf8(bytes) ? std::string(bytes) : std::string(); }

// Nanoseconds since `start`, on the steady clock so that a change of the wall clock cannot make a
// duration negative.
int64_t since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string millis(int64_t ns) {
  char buf[64];
  // 42000 ns is divided to 0.042 and printed as "0.042".
  const int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ns) / 1e6);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Walks the top-level elements with one cursor and stops at the first total found. An error, a
// null, an empty reply or a type other than array or map yields 0, so a caller cannot tell "no
// total" from a total of zero.
int64_t total_of(std::string_view reply) {
  Cursor c{reply};
  const auto head = c.line();
  if (!head) return 0;
  const auto [type, rest] = *head;
  const std::optional<int64_t> n = base::read_signed(rest);
  if (!n || *n <= 0) return 0;
  bool ok = true;
  if (type == '*') {
    std::optional<Scalar> previous;
    for (int64_t i = 0; i < *n && ok; ++i) {
      // Remembered so that the element's own bytes can be cut out if it turns out to be a nested
      // page.
      const std::size_t start = c.pos;
      const std::optional<Scalar> e = element(c, 1, ok);
      if (!ok) return 0;
      if (i == 0 && e && e->type == ':') return e->integer;
      // A cursor reply: the page first, then the cursor id.
      if (i == 0 && !e && start < reply.size() && (reply[start] == '*' || reply[start] == '%'))
        return total_of(reply.substr(start, c.pos - start));
      // A flat array carries its keys as plain elements, so a key is recognised by remembering the
      // element before. A skipped element clears `previous`, so a match needs the two to be direct
      // neighbours.
      if (e && e->type == ':' && previous && previous->type != ':' && previous->text == "total_results")
        return e->integer;
      previous = e;
    }
    return 0;
  }
  if (type != '%') return 0;
  for (int64_t i = 0; i < *n && ok; ++i) {
    // Key and value are read as a pair even when the key is not the one sought, which keeps the
    // cursor aligned on keys.
    const std::optional<Scalar> key = element(c, 1, ok);
    const std::optional<Scalar> value = ok ? element(c, 1, ok) : std::nullopt;
    if (!ok) return 0;
    if (key && key->type != ':' && key->text == "total_results" && value && value->type == ':') return value->integer;
  }
  return 0;
}

// Builds the description depth first from the parsed tree, not from the execution: the same
// `count` is handed down unchanged to each child. Node kinds that leave `term` unset get no Term
// entry in the output.
rw::Frame iterator_profile(const q::Filter& node, int64_t count) {
  std::string type;
  std::optional<std::string> term;
  std::vector<const q::Filter*> children;
  if (const auto* t = node.as<q::Tag>()) {
    type = "TAG";
    std::string joined;
    // Values come first, then prefixes with a star: values red and blue with prefix gr give "red |
    // blue | gr*".
    auto add = [&](const std::string& piece) {
      if (!joined.empty()) joined += " | ";
      joined += piece;
    };
    for (const std::string& v : t->values) add(v);
    for (const std::string& p : t->prefixes) add(p + "*");
    term = std::move(joined);
  } else if (const auto* n = node.as<q::Numeric>()) {
    type = "NUMERIC";
    term = bound(n->min) + " - " + bound(n->max);
  } else if (const auto* nn = node.as<q::NumericNot>()) {
    type = "NUMERIC";
    term = "!= " + bound(nn->value);
  } else if (const auto* tx = node.as<q::Text>()) {
    type = "TEXT";
    term = term_text(tx->term);
  } else if (const auto* ph = node.as<q::Phrase>()) {
    type = "TEXT";
    std::string joined;
    for (const std::string& w : ph->words) joined += (joined.empty() ? "" : " ") + w;
    term = std::move(joined);
  } else if (node.is<q::VectorRange>()) {
    type = "VECTOR";
  } else if (node.is<q::And>()) {
    type = "INTERSECT";
    children = group_operands(node);
  } else if (node.is<q::Or>()) {
    type = "UNION";
    children = group_operands(node);
  } else if (const auto* no = node.as<q::Not>()) {
    type = "NOT";
    children.push_back(no->child.get());
  } else if (const auto* op = node.as<q::Optional>()) {
    type = "OPTIONAL";
    children.push_back(op->child.get());
  } else if (node.is<q::All>()) {
    type = "WILDCARD";
  } else {
    // Reached by a node that none of the kinds above matches.
    type = "EMPTY";
  }
  std::vector<rw::Frame> out{rw::resp_bulk("Type"), rw::resp_bulk(type)};
  if (term) {
    out.push_back(rw::resp_bulk("Term"));
    out.push_back(rw::resp_bulk(*term));
  }
  out.push_back(rw::resp_bulk("Time"));
  out.push_back(rw::resp_bulk("0"));
  out.push_back(rw::resp_bulk("Number of reading operations"));
  out.push_back(rw::resp_integer(count));
  if (!children.empty()) {
    std::vector<rw::Frame> described;
    described.reserve(children.size());
    for (const q::Filter* child : children) described.push_back(iterator_profile(*child, count));
    out.push_back(rw::resp_bulk("Child iterators"));
    out.push_back(rw::resp_array(std::move(described)));
  }
  return rw::resp_array(std::move(out));
}

MaybeReply ft_profile(CommandContext& ctx, const NamedIndex& index) {
  const Argv argv = ctx.argv;
  // Five words is the minimum that makes argv[4] readable below, where LIMITED shifts the QUERY
  // word from index 3 to 4.
  if (argv.size() < 5) return rw::resp_error("ERR wrong number of arguments for 'FT.PROFILE' command");
  std::string_view sub;
  for (std::string_view known : {"SEARCH", "AGGREGATE", "HYBRID"})
    if (base::is_word(argv[2], known)) sub = known;
  if (sub.empty()) return rw::resp_error("No `SEARCH`, `HYBRID` or `AGGREGATE` provided");
  // LIMITED is accepted and stepped over; it is not passed on and does not change the profile.
  const std::size_t p = base::is_word(argv[3], "LIMITED") ? 4 : 3;
  if (!base::is_word(argv[p], "QUERY") || p + 1 >= argv.size())
    return rw::resp_error("The QUERY keyword is expected");

  // `inner` holds a view of this string, so it must live until the inner command has returned.
  // FT.PROFILE idx SEARCH LIMITED QUERY hello LIMIT 0 5 becomes FT.SEARCH idx hello LIMIT 0 5.
  const std::string inner_name = "FT." + std::string(sub);
  std::vector<std::string_view> inner{inner_name, argv[1]};
  inner.insert(inner.end(), argv.begin() + static_cast<std::ptrdiff_t>(p + 1), argv.end());

  // The profile's own reading of the query; its failures are the inner
  // command's to report.
  const auto parse_start = std::chrono::steady_clock::now();
  std::optional<q::Query> query;
  // Stays empty for HYBRID, for an absent index and for a query that does not parse. The profile
  // then has an empty iterator list and leaves out the processors that depend on the query.
  if (sub != "HYBRID" && index.def != nullptr) {
    auto options = query_options(inner);
    const QueryOptions chosen =
        std::holds_alternative<QueryOptions>(options) ? std::get<QueryOptions>(options) : QueryOptions{};
    auto parsed = q::parse_query(text(argv[p + 1]), params_of(argv), index.def->schema(),
                                 {chosen.verbatim, chosen.language});
    if (auto* ok = std::get_if<q::Query>(&parsed)) query = std::move(*ok);
  }
  const int64_t parse_ns = since(parse_start);

  // The inner command runs on the index this profile was judged on.
  const auto run_start = std::chrono::steady_clock::now();
  const Argv saved = ctx.argv;
  ctx.argv = inner;
  MaybeReply result = run_on_index(ctx, inner_name, index);
  // Put back before any of the returns below, so that the caller finds its own words in the
  // context whatever the inner command answered.
  ctx.argv = saved;
  const int64_t run_ns = since(run_start);

  if (!result) return std::nullopt;
  // A held inner command (a fan-out under way) holds FT.PROFILE: the re-run
  // profiles it again.
  if (*result == pipeline::HELD_MARKER) return result;
  // An error is returned bare, not wrapped in a profile, so that clients still see it as an error.
  if (!result->empty() && (*result)[0] == '-') return result;
  // Must be read before the reply is moved into the result at the end.
  const int64_t count = result->empty() ? 0 : total_of(*result);

  std::vector<rw::Frame> processors;
  // The order of these calls is the order of the chain in the reply.
  processors.push_back(processor("Index", count));
  if (query && query->knn) processors.push_back(processor("Metrics Applier", count));
  if (query && query->filter.has_text()) processors.push_back(processor("Scorer", count));
  processors.push_back(processor("Sorter", count));
  if (sub != "SEARCH") processors.push_back(processor("Pager/Limiter", count));
  processors.push_back(processor("Loader", count));

  rw::Frame iterators;
  if (!query) {
    iterators = rw::resp_array({});
  } else if (!query->knn) {
    iterators = iterator_profile(query->filter, count);
  } else {
    // A KNN query is described as one vector node, without its filter's tree. The mode is derived
    // from the parsed filter alone: match-all gives STANDARD_KNN, anything else HYBRID_ADHOC_BF.
    iterators = rw::resp_array({rw::resp_bulk("Type"), rw::resp_bulk("VECTOR"), rw::resp_bulk("Time"),
                                rw::resp_bulk("0"), rw::resp_bulk("Number of reading operations"),
                                rw::resp_integer(count), rw::resp_bulk("Vector search mode"),
                                rw::resp_bulk(query->filter.is<q::All>() ? "STANDARD_KNN" : "HYBRID_ADHOC_BF")});
  }

  const rw::Protocol proto = ctx.protocol;
  std::vector<rw::Frame> shard_pairs;
  auto pair = [&](std::string_view key, rw::Frame value) {
    shard_pairs.push_back(rw::resp_bulk(key));
    shard_pairs.push_back(std::move(value));
  };
  pair("Total profile time", rw::resp_bulk(millis(parse_ns + run_ns)));
  pair("Parsing time", rw::resp_bulk(millis(parse_ns)));
  pair("Pipeline creation time", rw::resp_bulk("0"));
  pair("Total GIL time", rw::resp_bulk(millis(run_ns)));
  pair("Warning", rw::resp_bulk("None"));
  pair("Iterators profile", std::move(iterators));
  pair("Result processors profile", rw::resp_array(std::move(processors)));
  rw::Frame profile = rw::resp_map_for(proto, {rw::resp_bulk("Shards"),
                                               rw::resp_array({rw::resp_map_for(proto, std::move(shard_pairs))}),
                                               rw::resp_bulk("Coordinator"), rw::resp_array({})});
  // From protocol 3 on the two parts are named in a map; before that they are told apart by
  // position, reply first. The inner reply is embedded already encoded.
  if (proto >= 3)
    return rw::resp_map({rw::resp_bulk("Results"), std::move(*result), rw::resp_bulk("Profile"), std::move(profile)});
  return rw::resp_array({std::move(*result), std::move(profile)});
}

}  // namespace velmor::commands::search
