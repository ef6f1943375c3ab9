// FT.EXPLAIN, FT.EXPLAINCLI and the textual forms of query-tree nodes.
#include "commands/search/explain.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "commands/search/search_args.h"
#include "resp/write.h"
#include "search/catalogue/catalogue.h"
#include "search/query/parser.h"
#include "search/score/score.h"

namespace velmor::commands::search {

namespace {

namespace q = ::velmor::search::query;
namespace rw = resp::write;

constexpr std::string_view BACKTICK = "`";

// group_operands() asks this of the right side of an OR: a Stemmed or Stem term there marks the
// node as a word together with its expansions. Any other node kind, or a plain word, gives false.
bool is_expansion(const q::Filter& f) noexcept {
  const auto* t = f.as<q::Text>();
  return t && (std::holds_alternative<q::Stemmed>(t->term) || std::holds_alternative<q::Stem>(t->term));
}

std::string indent(std::size_t depth) { return std::string(2 * depth, ' '); }

// Recurses with explain_filter(), which calls this for an AND and gets each operand printed one
// level deeper. An OR does not come here because its title may need a field scope in front.
void group(const q::Filter& node, std::string_view title, std::size_t text_fields, std::size_t depth,
           std::vector<std::string>& lines) {
  const std::string in = indent(depth);
  lines.push_back(in + std::string(title) + " {");
  for (const q::Filter* op : group_operands(node)) explain_filter(*op, text_fields, depth + 1, lines);
  lines.push_back(in + "}");
}

// Prints the title right against its brace, as in "NOT{", whereas group() puts a space before it.
// Clients that compare the text see the difference.
void wrapped(const q::Filter& child, std::string_view title, std::size_t text_fields, std::size_t depth,
             std::vector<std::string>& lines) {
  const std::string in = indent(depth);
  lines.push_back(in + std::string(title) + "{");
  explain_filter(child, text_fields, depth + 1, lines);
  lines.push_back(in + "}");
}

std::string knn_text(const q::Knn& knn) {
  return "{K=" + std::to_string(knn.k) +
         " nearest vectors to the query vector in vector index associated with field @" + knn.field +
         ", yields distance as " + std::string(BACKTICK) + knn.alias + std::string(BACKTICK) + "}";
}

// What the handler needs of the index, copied under the catalogue's lock.
struct IndexView {
  ::velmor::search::IndexSchema schema;
  // Counts the schema's TEXT fields; scope() compares a node's field list with it to decide
  // whether to print the names.
  std::size_t text_fields = 0;
};

}  // namespace

std::string term_text(const q::TextMatch& term) {
  struct Visit {
    std::string operator()(const q::Exact& t) const { return t.word; }
    std::string operator()(const q::Prefix& t) const { return "PREFIX{" + t.word + "*}"; }
    std::string operator()(const q::Suffix& t) const { return "SUFFIX{*" + t.word + "}"; }
    std::string operator()(const q::Infix& t) const { return "INFIX{*" + t.word + "*}"; }
    std::string operator()(const q::Fuzzy& t) const { return "FUZZY{" + t.word + "}"; }
    std::string operator()(const q::Stemmed& t) const { return "+" + t.stem + "(expanded)"; }
    std::string operator()(const q::Stem& t) const { return t.stem + "(expanded)"; }
  };
  // Visit has one overload for each kind of term, so a new alternative in TextMatch needs its own
  // spelling here.
  return std::visit(Visit{}, term);
}

std::string scope(const std::vector<std::string>& fields, std::size_t text_fields) {
  // With three TEXT fields in the index, {a, b} gives "@a|b:" while {a, b, c} gives the empty
  // text. In an index with a single TEXT field, naming that field therefore prints no scope.
  if (fields.empty() || fields.size() >= text_fields) return {};
  std::string out = "@";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '|';
    out += fields[i];
  }
  out += ':';
  return out;
}

std::string bound(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The longest finite double in this format takes 309 integer digits, a sign, a point and 6
  // decimals, 317 characters in all, so the text fits with its terminator and n is its real
  // length.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// `expansion` may be null, as when group() calls this. A node that is neither an AND nor an OR
// gives an empty list and sets the flag to false.
std::vector<const q::Filter*> group_operands(const q::Filter& node, bool* expansion) {
  namespace ops = ::velmor::search::score::operands;
  std::vector<const q::Filter*> out;
  bool expanded = false;
  if (node.is<q::And>()) {
    ops::walk(node, true, false, out);
  } else if (const auto* o = node.as<q::Or>()) {
    // Only the right side of the topmost OR is looked at, and the answer decides whether the walk
    // also descends into right sides.
    expanded = is_expansion(*o->right);
    ops::walk(node, false, expanded, out);
  }
  if (expansion) *expansion = expanded;
  return out;
}

// Tests the node's kind branch by branch and appends to `lines` in print order; group nodes
// recurse with depth + 1. A kind with no branch of its own ends as "<empty>".
void explain_filter(const q::Filter& node, std::size_t text_fields, std::size_t depth,
                    std::vector<std::string>& lines) {
  const std::string in = indent(depth);
  if (const auto* t = node.as<q::Tag>()) {
    lines.push_back(in + "TAG:@" + t->field + " {");
    // The two literal spaces equal one indent() level, so values and prefixes line up as children
    // would.
    for (const std::string& v : t->values) lines.push_back(in + "  " + v);
    for (const std::string& p : t->prefixes) lines.push_back(in + "  PREFIX{" + p + "*}");
    lines.push_back(in + "}");
  } else if (const auto* n = node.as<q::Numeric>()) {
    // Each end picks its own sign: a minimum of 5 that is exclusive with an open maximum prints
    // "NUMERIC {5.000000 < @price <= inf}" for a field named price.
    auto op = [](bool exclusive) { return exclusive ? "<" : "<="; };
    lines.push_back(in + "NUMERIC {" + bound(n->min) + " " + op(n->min_exclusive) + " @" + n->field + " " +
                    op(n->max_exclusive) + " " + bound(n->max) + "}");
  } else if (const auto* nn = node.as<q::NumericNot>()) {
    // An excluded value is shown as the negation of a range closed on both ends: for 5 the inner
    // line reads "NUMERIC {5.000000 <= @" and so on up to "<= 5.000000}".
    lines.push_back(in + "NOT{");
    lines.push_back(in + "  NUMERIC {" + bound(nn->value) + " <= @" + nn->field + " <= " + bound(nn->value) + "}");
    lines.push_back(in + "}");
  } else if (const auto* tx = node.as<q::Text>()) {
    lines.push_back(in + scope(tx->fields, text_fields) + term_text(tx->term));
  } else if (const auto* ph = node.as<q::Phrase>()) {
    lines.push_back(in + scope(ph->fields, text_fields) + "EXACT {");
    for (const std::string& w : ph->words) lines.push_back(in + "  " + w);
    lines.push_back(in + "}");
  } else if (const auto* vr = node.as<q::VectorRange>()) {
    std::string yields;
    if (vr->alias)
      yields = ", yields distance as " + std::string(BACKTICK) + *vr->alias + std::string(BACKTICK);
    lines.push_back(in + "VECTOR {Vectors that are within " + rw::format_redis_double(vr->radius) +
                    " distance radius from the query vector in vector index associated with field @" + vr->field +
                    yields + "}");
  } else if (node.is<q::And>()) {
    group(node, "INTERSECT", text_fields, depth, lines);
  } else if (node.is<q::Or>()) {
    bool expanded = false;
    const std::vector<const q::Filter*> operands = group_operands(node, &expanded);
    std::string title = "UNION";
    // For a word with its expansions the scope of the first operand is also put on the title,
    // giving for example "@a:UNION {". The empty check must come before front().
    if (expanded && !operands.empty())
      if (const auto* first = operands.front()->as<q::Text>()) title = scope(first->fields, text_fields) + title;
    lines.push_back(in + title + " {");
    for (const q::Filter* op : operands) explain_filter(*op, text_fields, depth + 1, lines);
    lines.push_back(in + "}");
  } else if (const auto* no = node.as<q::Not>()) {
    wrapped(*no->child, "NOT", text_fields, depth, lines);
  } else if (const auto* opt = node.as<q::Optional>()) {
    wrapped(*opt->child, "OPTIONAL", text_fields, depth, lines);
  } else if (node.is<q::All>()) {
    lines.push_back(in + "<WILDCARD>");
  } else {
    lines.push_back(in + "<empty>");
  }
}

// There are three shapes: the bare filter without KNN, a single "VECTOR {K=..." line when KNN runs
// over everything, and otherwise the filter between "VECTOR {" and "} => {K=...". In the last the
// filter starts at depth 1 because it sits inside those braces.
std::vector<std::string> explain_lines(const q::Query& query, std::size_t text_fields) {
  std::vector<std::string> lines;
  if (!query.knn) {
    explain_filter(query.filter, text_fields, 0, lines);
  } else if (query.filter.is<q::All>()) {
    lines.push_back("VECTOR " + knn_text(*query.knn));
  } else {
    lines.push_back("VECTOR {");
    explain_filter(query.filter, text_fields, 1, lines);
    lines.push_back("} => " + knn_text(*query.knn));
  }
  return lines;
}

// Errors are answered in a fixed order: argument count, index, options, query. Everything after
// the read() call works on the IndexView copy, so parsing and printing do not hold up the
// catalogue.
MaybeReply ft_explain(CommandContext& ctx, bool as_lines) {
  const Argv& argv = ctx.argv;
  // Text that is not valid UTF-8 is replaced as a whole, not repaired byte by byte, so raw bytes
  // do not reach the error replies.
  auto text = [](std::string_view bytes) { return base::is_valid_utf8(bytes) ? std::string(bytes) : std::string(); };
  if (argv.size() < 3) return rw::resp_error("ERR wrong number of arguments for '" + text(argv[0]) + "' command");

  const std::string name = text(argv[1]);
  std::optional<IndexView> index = ctx.services.search->read([&](const ::velmor::search::IndexMap& map) {
    std::optional<IndexView> out;
    const auto it = map.find(name);
    // An index that belongs to another database is answered just like a missing one.
    if (it == map.end() || !::velmor::search::is_index_entry(it->first, it->second) || it->second.db != ctx.db)
      return out;
    out.emplace();
    out->schema = it->second.schema();
    for (const auto& f : it->second.fields)
      if (f.type == ::velmor::search::FieldType::Text) ++out->text_fields;
    return out;
  });
  if (!index) return rw::resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + name);

  auto options = query_options(argv);
  if (const auto* error = std::get_if<std::string>(&options)) return rw::resp_error(*error);
  const QueryOptions& chosen = std::get<QueryOptions>(options);
  const q::Params params = params_of(argv);
  // The parser gets the same verbatim and language choices the options carry, since the printed
  // tree must reflect them.
  auto parsed = q::parse_query(text(argv[2]), params, index->schema, {chosen.verbatim, chosen.language});
  if (const auto* error = std::get_if<std::string>(&parsed)) return rw::resp_error(*error);

  std::vector<std::string> lines = explain_lines(std::get<q::Query>(parsed), index->text_fields);
  if (!as_lines) {
    std::string joined;
    for (const std::string& l : lines) {
      // Every line is closed by a newline, the last one too, so the bulk string ends with one.
      joined += l;
      joined += '\n';
    }
    return rw::resp_bulk(joined);
  }
  std::vector<rw::Frame> out;
  out.reserve(lines.size() + 1);
  for (const std::string& l : lines) out.push_back(rw::resp_bulk(l));
  out.push_back(rw::resp_bulk(""));
  return rw::resp_array(std::move(out));
}

}  // namespace velmor::commands::search
