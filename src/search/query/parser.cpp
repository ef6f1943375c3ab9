/*
 * Parses a query string by recursive descent into a tree of Filter nodes and, when a "=>[KNN ...]"
 * tail follows, the nearest-neighbour request. Parser::query runs or_expr, which calls and_expr
 * for each alternative; that calls unary_clause for each clause, which picks a reader by the
 * clause's first character and may come back to or_expr through a group. All of them share one
 * cursor, one error message and the counters that bound the size of the tree. A reader returns
 * false once the error is set; true with an empty result means that the clause dropped out, as a
 * lone stopword does.
 */
#include "search/query/parser.h"

#include <unicode/uchar.h>

#include <limits>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "search/text/stopwords.h"
#include "search/text/tokenize.h"
#include "vector/distance.h"

namespace velmor::search::query {

namespace {

using Scope = std::vector<std::string>;
using Attributes = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view TOO_BIG = "Syntax error: the query is too long or nests too deep";

bool is_space(char32_t c) noexcept {
  return c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : base::is_unicode_space(c);
}

// ASCII is decided from a fixed set and the rest by ICU's alphabetic property and number
// categories. Any other character, such as a space, ends a field name unless field_clause sees a
// backslash before it.
bool is_field_name_char(char32_t c) noexcept {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '-' ||
           c == '.' || c == '_';
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The pieces of `text` between runs of white space.
std::vector<std::string_view> split_ws(std::string_view text) {
  // The pieces are views into text and are never empty, so callers may look at a token's first
  // byte without a check. start is npos while the scan is between pieces.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = base::next_code_point(text, i);
    if (is_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// True for empty text as well, which tag_list relies on to accept a quote as the first character
// of a value.
bool only_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_space(base::next_code_point(text, i))) return false;
  }
  return true;
}

Filter or_(Filter a, Filter b) { return Filter{Or{box(std::move(a)), box(std::move(b))}}; }

// Looks a field up by identifier, which is what scopes and filter nodes hold. Names written in a
// query go through field_by_attribute instead.
const SchemaField* field_named(const IndexSchema& index, std::string_view identifier) noexcept {
  for (const SchemaField& f : index.fields) {
    if (f.identifier == identifier) return &f;
  }
  return nullptr;
}

// Serves a single parse: the counters and the error are not reset. A scope argument lists the
// identifiers a clause is limited to; a null one means every indexed text field, whereas an empty
// one means no field at all.
class Parser : public Lexer {
 public:
  Parser(std::string_view text, const Params& params, const IndexSchema& index, ParseOptions options)
      : Lexer(text, params),
        index_(index),
        language_(options.language.value_or(static_cast<text::Language>(index.language))),
        verbatim_(options.verbatim),
        has_params_(!params.empty()) {}

  bool query(Query& out);
  const std::string& error() const noexcept { return err_; }

 private:
  // Returns false so that a caller can record the message and leave in one statement.
  bool fail(std::string message) {
    err_ = std::move(message);
    return false;
  }
  bool fail_at(std::size_t pos) { return fail(syntax_error_at(pos)); }

  bool or_expr(const Scope* scope, Filter& out);
  bool and_expr(const Scope* scope, Filter& out);
  // Runs before each clause and each extra token of a split word. steps_ only grows, so it bounds
  // the whole query, while depth_ bounds the nesting, and with it the recursion of this parser. If
  // MAX_CLAUSES were 3, three calls would pass and the fourth would fail.
  bool guard() {
    if (++steps_ >= MAX_CLAUSES + 1 || depth_ >= MAX_DEPTH) return fail(std::string(TOO_BIG));
    return true;
  }
  bool unary(const Scope* scope, std::optional<Filter>& out);
  bool unary_clause(const Scope* scope, std::optional<Filter>& out);
  bool attributes(Attributes& out);
  bool knn_tail(Knn& knn);

  bool group(const Scope* scope, std::optional<Filter>& out);
  bool field_clause(std::optional<Filter>& out);
  bool bracket_clause(const SchemaField& field, std::optional<Filter>& out);
  bool vector_range(const SchemaField& field, const std::vector<std::string_view>& tokens, std::size_t at,
                    std::optional<Filter>& out);
  bool tag_list(const std::vector<const SchemaField*>& fields, std::optional<Filter>& out);
  bool phrase(const Scope* scope, std::optional<Filter>& out);
  bool bare_word(const Scope* scope, std::optional<Filter>& out);
  bool vector_param(std::string_view name, const SchemaField& field, std::vector<float>& out);

  Scope text_fields(const Scope* scope) const;
  Filter exact(const Scope& fields, const Scope* scope, std::string word, bool expand) const;

  const IndexSchema& index_;
  text::Language language_;
  bool verbatim_;
  bool has_params_;
  uint64_t steps_ = 0;
  // Clauses open at this moment; raised around each unary_clause call and lowered again whether it
  // succeeds or fails.
  uint32_t depth_ = 0;
  std::string err_;
};

// Blank text selects all documents. A tail needs a filter in front of it: "*=>[KNN ...]" parses,
// but text that starts with "=>[" fails because and_expr finds no clause.
bool Parser::query(Query& out) {
  skip_ws();
  if (at_end()) {
    out.filter = Filter{All{}};
  } else if (!or_expr(nullptr, out.filter)) {
    return false;
  }
  skip_ws();
  if (!rest_starts("=>[")) {
    // An unmatched ")" is reported here: and_expr stops at it without consuming it, and at the top
    // level no group is waiting for it.
    if (!at_end()) return fail_at(pos());
    return true;
  }
  set_pos(pos() + 3);
  Knn knn;
  if (!knn_tail(knn)) return false;
  // Checked only after the whole tail is read, because the two settings can come in either order
  // and from either the brackets or the attribute block.
  if (knn.batch_size && knn.hybrid_policy == HybridPolicy::AdhocBf) {
    return fail("Error parsing vector similarity parameters: 'batch size' is irrelevant for 'ADHOC_BF' policy");
  }
  skip_ws();
  if (!at_end()) return fail_at(pos());
  out.knn = std::move(knn);
  return true;
}

// Alternatives nest to the left: "a|b|c" becomes Or(Or(a, b), c). An empty alternative, as in
// "a|", fails in and_expr. Each alternative therefore passes guard at least once, which also
// bounds the length of the Or chain.
bool Parser::or_expr(const Scope* scope, Filter& out) {
  if (!and_expr(scope, out)) return false;
  for (;;) {
    skip_ws();
    if (!eat('|')) return true;
    skip_ws();
    Filter right{All{}};
    if (!and_expr(scope, right)) return false;
    out = or_(std::move(out), std::move(right));
  }
}

bool Parser::and_expr(const Scope* scope, Filter& out) {
  const std::size_t start = pos();
  std::optional<Filter> acc;
  // Tells "every clause dropped out" from "there was no clause". With "the" as a stopword, "the
  // cat" is just cat and "the" alone selects nothing, but "()" is a syntax error.
  bool dropped = false;
  for (;;) {
    skip_ws();
    const std::optional<char32_t> c = peek();
    // These ends are left for the caller to consume. An "=" ends the list only as part of "=>[",
    // since a word may contain a plain one.
    if (!c || *c == '|' || *c == ')' || (*c == '=' && rest_starts("=>["))) break;
    if (!guard()) return false;
    ++depth_;
    std::optional<Filter> clause;
    const bool ok = unary_clause(scope, clause);
    --depth_;
    if (!ok) return false;
    if (!clause) {
      dropped = true;
    } else if (!acc) {
      acc = std::move(clause);
    } else {
      acc = Filter::and_(std::move(*acc), std::move(*clause));
    }
  }
  if (acc) {
    out = std::move(*acc);
  } else if (dropped) {
    out = Filter{Nothing{}};
  } else {
    return fail_at(start);
  }
  return true;
}

// The way in for nested clauses, those after "-", "~" or "@field:". It applies the same guard and
// depth count that and_expr applies to its own clauses.
bool Parser::unary(const Scope* scope, std::optional<Filter>& out) {
  if (!guard()) return false;
  ++depth_;
  const bool ok = unary_clause(scope, out);
  --depth_;
  return ok;
}

bool Parser::unary_clause(const Scope* scope, std::optional<Filter>& out) {
  if (eat('-') || eat('~')) {
    // Both operators are one byte long, so the byte behind the cursor tells which of them was
    // eaten.
    const bool negate = text()[pos() - 1] == '-';
    skip_ws();
    std::optional<Filter> child;
    if (!unary(scope, child)) return false;
    // A dropped child puts no condition on the document, so both operators turn into All: "-the"
    // excludes nothing when "the" is a stopword.
    if (!child) {
      out = Filter{All{}};
    } else if (negate) {
      out = Filter{Not{box(std::move(*child))}};
    } else {
      out = Filter{Optional{box(std::move(*child))}};
    }
    // Returns before the attribute step below, so a "=>{...}" after "-x" has already been read as
    // part of x.
    return true;
  }
  const std::optional<char32_t> c = peek();
  if (!c) return fail_at(pos());
  bool ok = false;
  switch (*c) {
    case '(':
      ok = group(scope, out);
      break;
    case '*': {
      const std::string_view after = rest().substr(1);
      // A star stands for all documents only at the end of the text, before "=>" or before a
      // character that ends a word. In "*foo" it opens a suffix or infix pattern, which bare_word
      // reads from the star onwards.
      bool alone = after.empty() || after.substr(0, 2) == "=>";
      if (!alone) {
        std::size_t i = 0;
        alone = is_word_end(base::next_code_point(after, i));
      }
      if (alone) {
        set_pos(pos() + 1);
        out = Filter{All{}};
        ok = true;
      } else {
        ok = bare_word(scope, out);
      }
      break;
    }
    case '"':
      ok = phrase(scope, out);
      break;
    case '@':
      ok = field_clause(out);
      break;
    default:
      ok = bare_word(scope, out);
  }
  if (!ok) return false;
  if (!out) return true;
  skip_ws();
  if (rest_starts("=>{")) {
    set_pos(pos() + 3);
    Attributes attrs;
    if (!attributes(attrs)) return false;
    // The block is parsed and checked after any kind of clause, but only a vector range uses it,
    // to name its distance. Of several yield_distance_as entries the last one wins.
    if (auto* range = std::get_if<VectorRange>(&out->node)) {
      for (auto& [name, value] : attrs) {
        if (name == "yield_distance_as") range->alias = std::move(value);
      }
    }
  }
  return true;
}

// Expects the cursor on "(". The scope is handed down, so in "@t:(a b)" both words are limited to
// t. No node is made for the parentheses themselves, so attributes placed after a group reach a
// vector range that is its sole content.
bool Parser::group(const Scope* scope, std::optional<Filter>& out) {
  set_pos(pos() + 1);
  skip_ws();
  Filter inner{All{}};
  if (!or_expr(scope, inner)) return false;
  skip_ws();
  if (!eat(')')) return fail_at(pos());
  out = std::move(inner);
  return true;
}

// Starts just after "=>{" and ends after the first "}", even one inside a value. " $EF_RUNTIME:
// 50; " gives the single pair ("ef_runtime", "50"): names lose their "$" and are lower-cased, and
// empty items are skipped, so a final semicolon is allowed. Errors of form point to the start of
// the block.
bool Parser::attributes(Attributes& out) {
  const std::size_t a = pos();
  const std::size_t close = text().find('}', a);
  if (close == std::string_view::npos) return fail_at(a);
  std::string_view block = text().substr(a, close - a);
  set_pos(close + 1);
  while (!block.empty()) {
    const std::size_t semi = block.find(';');
    const std::string_view item = base::trim_unicode_space(block.substr(0, semi));
    block = semi == std::string_view::npos ? std::string_view() : block.substr(semi + 1);
    if (item.empty()) continue;
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return fail_at(a);
    const std::string_view name = base::trim_unicode_space(item.substr(0, colon));
    if (name.empty() || name[0] != '$') return fail_at(a);
    std::string_view value = base::trim_unicode_space(item.substr(colon + 1));
    if (!value.empty() && value[0] == '$') {
      const std::string* v = param_text(value.substr(1), err_);
      if (!v) return false;
      value = *v;
    }
    out.emplace_back(base::ascii_lower(name.substr(1)), std::string(value));
  }
  return true;
}

// Starts just after "=>[". The first four tokens have fixed places: KNN, the count, @field and
// $blob. Option pairs follow up to "]", and then an optional attribute block.
bool Parser::knn_tail(Knn& knn) {
  const std::size_t p = pos();
  const std::size_t close = text().find(']', p);
  if (close == std::string_view::npos) return fail_at(p);
  const std::vector<std::string_view> tokens = split_ws(text().substr(p, close - p));
  set_pos(close + 1);
  if (tokens.size() < 4) return fail_at(p);
  if (!base::ascii_iequal(tokens[0], "KNN")) {
    std::string m = "Syntax error at offset " + std::to_string(p) + " near ";
    m.append(tokens[0]);
    m += ": unsupported vector query";
    return fail(std::move(m));
  }
  const std::optional<uint64_t> k = count(tokens[1], err_);
  if (!k) return false;
  if (tokens[2][0] != '@' || tokens[3][0] != '$') return fail_at(p);
  const std::string_view name = tokens[2].substr(1);
  const SchemaField* field = field_by_attribute(index_, name);
  if (!field) {
    std::string m = "Unknown field at offset " + std::to_string(p) + " near ";
    m.append(name);
    return fail(std::move(m));
  }
  if (field->type != FieldType::Vector) {
    std::string m = "Error parsing vector similarity query: '";
    m.append(name);
    m += "' is not a vector field";
    return fail(std::move(m));
  }
  if (!vector_param(tokens[3].substr(1), *field, knn.vector)) return false;
  knn.k = *k;
  knn.field = field->identifier;
  // The default name of the distance uses the field name as written in the query: "@vec" gives
  // "__vec_score". AS or yield_distance_as replaces it.
  knn.alias = "__";
  knn.alias.append(name);
  knn.alias += "_score";
  // Options come as key and value, so a key without a value is an error, as is an unknown key.
  // EPSILON is accepted, but its value is not looked at.
  for (std::size_t i = 4; i < tokens.size(); i += 2) {
    if (i + 1 >= tokens.size()) return fail_at(p);
    const std::string key = base::ascii_upper(tokens[i]);
    const std::string_view value = tokens[i + 1];
    if (key == "AS") {
      knn.alias = std::string(value);
    } else if (key == "EPSILON") {
    } else if (key == "EF_RUNTIME" || key == "BATCH_SIZE") {
      const std::optional<uint64_t> n = count(value, err_);
      if (!n) return false;
      (key == "EF_RUNTIME" ? knn.ef_runtime : knn.batch_size) = *n;
    } else if (key == "HYBRID_POLICY") {
      auto policy = parse_hybrid_policy(value);
      if (auto* e = std::get_if<std::string>(&policy)) return fail(std::move(*e));
      knn.hybrid_policy = std::get<HybridPolicy>(policy);
    } else {
      return fail_at(p);
    }
  }
  skip_ws();
  if (rest_starts("=>{")) {
    set_pos(pos() + 3);
    Attributes attrs;
    if (!attributes(attrs)) return false;
    // Runs after the bracket options and so overrides them: EF_RUNTIME 10 in the brackets with
    // "$ef_runtime: 50" here leaves 50. Unlike in the brackets, unknown names are ignored.
    for (auto& [name, value] : attrs) {
      if (name == "ef_runtime" || name == "batch_size") {
        const std::optional<uint64_t> n = count(value, err_);
        if (!n) return false;
        (name == "ef_runtime" ? knn.ef_runtime : knn.batch_size) = *n;
      } else if (name == "hybrid_policy") {
        auto policy = parse_hybrid_policy(value);
        if (auto* e = std::get_if<std::string>(&policy)) return fail(std::move(*e));
        knn.hybrid_policy = std::get<HybridPolicy>(policy);
      } else if (name == "yield_distance_as") {
        knn.alias = std::move(value);
      }
    }
  }
  return true;
}

bool Parser::vector_param(std::string_view name, const SchemaField& field, std::vector<float>& out) {
  // Uses param rather than param_text because the blob is raw bytes and need not be UTF-8.
  const std::string* blob = param(name, err_);
  if (!blob) return false;
  const auto type = static_cast<::velmor::vector::VectorType>(field.vector_type);
  std::optional<std::vector<float>> v = ::velmor::vector::decode(type, *blob, field.dim);
  // The message sets the blob's size beside the dimension times the element size: three 4-byte
  // elements call for 12 bytes.
  if (!v) {
    return fail("Error parsing vector similarity query: query vector blob size (" + std::to_string(blob->size()) +
                ") does not match index's expected size (" +
                std::to_string(field.dim * ::velmor::vector::element_size(type)) + ").");
  }
  out = std::move(*v);
  return true;
}

// Expects the cursor on "@". Reads one or more names joined by "|", then either a comparison such
// as "@n>=5" or a colon followed by a range, a tag list or a text clause. The names are looked up
// only after all of them are read, and an unknown one is reported at the "@".
bool Parser::field_clause(std::optional<Filter>& out) {
  const std::size_t at = pos();
  set_pos(at + 1);
  std::vector<std::string> names;
  do {
    std::string name;
    for (;;) {
      const std::optional<char32_t> c = peek();
      if (!c) break;
      // The character after a backslash joins the name whatever it is, so a name can contain
      // spaces or punctuation; the backslash itself is left out.
      if (*c == '\\') {
        bump();
        const std::size_t from = pos();
        if (!bump()) break;
        name.append(text().substr(from, pos() - from));
      } else if (is_field_name_char(*c)) {
        const std::size_t from = pos();
        bump();
        name.append(text().substr(from, pos() - from));
      } else {
        break;
      }
    }
    if (name.empty()) return fail_at(at);
    names.push_back(std::move(name));
  } while (eat('|'));

  std::vector<const SchemaField*> fields;
  fields.reserve(names.size());
  for (const std::string& name : names) {
    const SchemaField* f = field_by_attribute(index_, name);
    if (!f) return fail("Unknown field at offset " + std::to_string(at) + " near " + name);
    fields.push_back(f);
  }

  // The two-character operators come first; otherwise ">=5" would match ">" and leave "=5" to be
  // read as the number.
  static constexpr std::string_view OPS[] = {"==", "!=", ">=", "<=", ">", "<"};
  for (std::string_view op : OPS) {
    if (!rest_starts(op)) continue;
    set_pos(pos() + op.size());
    skip_ws();
    const std::size_t from = pos();
    for (;;) {
      const std::optional<char32_t> c = peek();
      if (!c || is_space(*c) || *c == '(' || *c == ')' || *c == '@' || *c == '|') break;
      bump();
    }
    if (pos() == from) return fail_at(pos());
    const std::optional<double> v = number(text().substr(from, pos() - from), err_);
    if (!v) return false;
    if (fields.size() > 1) return fail_at(at);
    // A comparison on a field of another type is no error, it just selects nothing. The number has
    // been read by then, so a malformed one is still reported.
    if (fields[0]->type != FieldType::Numeric) {
      out = Filter{Nothing{}};
      return true;
    }
    // The open side of a comparison becomes an infinity, and the two flags exclude the lower and
    // the upper bound: "@n>5" gives 5 to infinity with 5 left out, "@n<=5" gives minus infinity to
    // 5 with 5 kept.
    constexpr double INF = std::numeric_limits<double>::infinity();
    const std::string& name = fields[0]->identifier;
    if (op == "!=") {
      out = Filter{NumericNot{name, *v}};
    } else if (op == "==") {
      out = Filter{Numeric{name, *v, *v, false, false}};
    } else if (op == ">=" || op == ">") {
      out = Filter{Numeric{name, *v, INF, op == ">", false}};
    } else {
      out = Filter{Numeric{name, -INF, *v, false, op == "<"}};
    }
    return true;
  }

  if (!eat(':')) return fail_at(pos());
  skip_ws();
  const std::optional<char32_t> c = peek();
  if (c == U'[') {
    bump();
    if (fields.size() > 1) return fail_at(at);
    return bracket_clause(*fields[0], out);
  }
  if (c == U'{') {
    bump();
    return tag_list(fields, out);
  }
  // Only indexed text fields enter the scope, so other fields named beside them contribute nothing
  // to the clause.
  Scope scope;
  for (const SchemaField* f : fields) {
    if (f->type == FieldType::Text && !f->options.noindex) scope.push_back(f->identifier);
  }
  std::optional<Filter> child;
  // Parsed even when the scope is empty, so that the cursor moves past the clause and its syntax
  // errors are still found.
  if (!unary(&scope, child)) return false;
  // A clause that dropped out becomes Nothing here instead of being passed on as empty, so
  // "@t:the" with a stopword selects no document, whereas a plain "the" beside other words is
  // skipped.
  if (scope.empty() || !child) {
    out = Filter{Nothing{}};
  } else {
    out = std::move(child);
  }
  return true;
}

// Starts just after "[". "[1 10]" keeps both ends, "[(1 10]" leaves out 1, and "[5]" means 5 to 5.
bool Parser::bracket_clause(const SchemaField& field, std::optional<Filter>& out) {
  const std::size_t b = pos();
  const std::size_t close = text().find(']', b);
  if (close == std::string_view::npos) return fail_at(b);
  const std::vector<std::string_view> tokens = split_ws(text().substr(b, close - b));
  set_pos(close + 1);
  if (tokens.empty()) return fail_at(b);
  // Comes before the token limit because a vector range has three tokens, one more than a numeric
  // range may have.
  if (base::ascii_iequal(tokens[0], "VECTOR_RANGE")) return vector_range(field, tokens, b, out);
  if (tokens.size() > 2) return fail_at(b);
  bool exclusive[2] = {false, false};
  double bound[2] = {0, 0};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view t = tokens[i];
    if (!t.empty() && t[0] == '(') {
      t.remove_prefix(1);
      // The parenthesis excludes a bound only when there are two. "[(5]" still selects the value
      // 5, since a single point without its ends would be empty.
      exclusive[i] = tokens.size() == 2;
    }
    const std::optional<double> v = number(t, err_);
    if (!v) return false;
    bound[i] = *v;
  }
  if (tokens.size() == 1) bound[1] = bound[0];
  // Tested after the bounds are read, so a malformed bound is an error on any field, while a valid
  // range on a field that is not numeric selects nothing.
  if (field.type != FieldType::Numeric) {
    out = Filter{Nothing{}};
  } else {
    out = Filter{Numeric{field.identifier, bound[0], bound[1], exclusive[0], exclusive[1]}};
  }
  return true;
}

bool Parser::vector_range(const SchemaField& field, const std::vector<std::string_view>& tokens, std::size_t b,
                          std::optional<Filter>& out) {
  if (tokens.size() != 3) return fail_at(b);
  if (field.type != FieldType::Vector) {
    return fail("Error parsing vector similarity query: '" + field.options.attribute.value_or(field.identifier) +
                "' is not a vector field");
  }
  const std::optional<double> radius = number(tokens[1], err_);
  if (!radius) return false;
  // Written as a negated comparison so that NaN is refused together with negative radii; infinity
  // passes.
  if (!(*radius >= 0)) return fail("Error parsing vector similarity query: invalid radius");
  if (tokens[2][0] != '$') return fail_at(b);
  VectorRange node;
  if (!vector_param(tokens[2].substr(1), field, node.vector)) return false;
  node.field = field.identifier;
  node.radius = *radius;
  // The metric and element type are copied from the schema field, so the node holds them next to
  // the decoded vector and the radius.
  node.metric = field.metric;
  node.element_type = static_cast<::velmor::vector::VectorType>(field.vector_type);
  out = Filter{std::move(node)};
  return true;
}

// Starts just after "{". Characters collect in cur until "|" or "}", when finish files the text as
// a value or a prefix. The lists are then turned into one Tag node for each tag field named.
bool Parser::tag_list(const std::vector<const SchemaField*>& fields, std::optional<Filter>& out) {
  const std::size_t b = pos();
  std::vector<std::string> values;
  std::vector<std::string> prefixes;
  std::string cur;
  bool quoted = false;
  bool last_escaped = false;  // the value's last non-space character was escaped
  auto append = [&](std::size_t from, bool escaped) {
    const std::string_view piece = text().substr(from, pos() - from);
    cur.append(piece);
    // White space leaves the flag alone because finish may trim it away. In "{foo\* }" the star
    // was escaped and the space after it changes nothing, so the result is the value "foo*" and
    // not the prefix "foo".
    if (!only_space(piece)) last_escaped = escaped;
  };
  auto finish = [&]() -> bool {
    std::string_view v = cur;
    // Quotes keep outer spaces, unquoted text loses them. Empty text is then skipped, so "{a||b}"
    // yields a and b, and the check after the loop refuses a list with nothing in it.
    if (!quoted) v = base::trim_unicode_space(v);
    bool ok = true;
    if (v.empty()) {
    } else if (v[0] == '$') {
      // The parameter's value is stored as it is: a star at its end stays part of the tag and does
      // not make it a prefix.
      const std::string* p = param_text(v.substr(1), err_);
      if (!p) ok = false;
      else values.push_back(*p);
    } else if (v.back() == '*' && !last_escaped) {
      // A star with nothing before it would be an empty prefix, so it is an error.
      if (v.size() == 1) ok = fail_at(b);
      else prefixes.emplace_back(v.substr(0, v.size() - 1));
    } else {
      values.emplace_back(v);
    }
    cur.clear();
    quoted = false;
    last_escaped = false;
    return ok;
  };
  for (;;) {
    const std::size_t from = pos();
    const std::optional<char32_t> c = bump();
    if (!c) return fail_at(b);
    if (*c == '|' || *c == '}') {
      if (!finish()) return false;
      if (*c == '}') break;
    } else if (*c == '\\') {
      const std::size_t lit = pos();
      if (!bump()) return fail_at(b);
      append(lit, true);
    } else if (*c == '"' && !quoted && only_space(cur)) {
      // Drops the spaces read before the quote. Up to the closing quote "|" and "}" are ordinary
      // characters, so {"a|b"} is one value. A quote later in a value is kept as a character.
      cur.clear();
      quoted = true;
      for (;;) {
        const std::size_t at = pos();
        const std::optional<char32_t> d = bump();
        if (!d) return fail_at(b);
        if (*d == '"') break;
        if (*d == '\\') {
          const std::size_t lit = pos();
          if (!bump()) return fail_at(b);
          append(lit, true);
        } else {
          append(at, false);
        }
      }
    } else {
      append(from, false);
    }
  }
  if (values.empty() && prefixes.empty()) return fail_at(b);

  std::optional<Filter> acc;
  for (const SchemaField* f : fields) {
    // Fields of other types are passed over; if no tag field remains, the clause becomes Nothing.
    if (f->type != FieldType::Tag) continue;
    Tag node;
    node.field = f->identifier;
    node.separator = f->options.separator;
    node.case_sensitive = f->options.case_sensitive;
    // Values and prefixes are lower-cased unless the field is case-sensitive. Each field gets its
    // own copy, since fields named together may differ in this setting.
    if (node.case_sensitive) {
      node.values = values;
      node.prefixes = prefixes;
    } else {
      node.values.reserve(values.size());
      for (const std::string& v : values) node.values.push_back(text::lower(v));
      node.prefixes.reserve(prefixes.size());
      for (const std::string& v : prefixes) node.prefixes.push_back(text::lower(v));
    }
    Filter f2{std::move(node)};
    acc = acc ? or_(std::move(*acc), std::move(f2)) : std::move(f2);
  }
  out = acc ? std::move(*acc) : Filter{Nothing{}};
  return true;
}

// Expects the cursor on the opening quote. The words are matched as written: exact, which adds
// synonyms and stems, is not called, and stopwords are not looked up here.
bool Parser::phrase(const Scope* scope, std::optional<Filter>& out) {
  const std::size_t q = pos();
  bump();
  const std::size_t from = pos();
  std::size_t to = from;
  for (;;) {
    const std::optional<char32_t> c = bump();
    if (!c) return fail_at(q);
    if (*c == '"') {
      // The cursor is already past the closing quote, which is one byte long, so the body ends one
      // byte earlier.
      to = pos() - 1;
      break;
    }
    // Steps over the character after a backslash so that an escaped quote does not close the
    // phrase. The backslash stays in the body handed to the tokenizer.
    if (*c == '\\' && !bump()) return fail_at(q);
  }
  std::string_view body = text().substr(from, to - from);
  if (!body.empty() && body[0] == '$' && has_params_) {
    std::string ignored;
    // A first lookup with a throwaway error decides whether the body is a parameter at all. An
    // unknown name leaves it as ordinary text, so "$5" can be searched for; a known one whose
    // value is not UTF-8 is an error.
    if (param(body.substr(1), ignored)) {
      const std::string* v = param_text(body.substr(1), err_);
      if (!v) return false;
      body = *v;
    }
  }
  std::vector<std::string> words = text::tokens(body);
  Scope fields = text_fields(scope);
  if (words.empty()) {
    out = Filter{Nothing{}};
  } else if (words.size() == 1) {
    out = Filter{Text{std::move(fields), Exact{std::move(words[0])}}};
  } else {
    out = Filter{Phrase{std::move(fields), std::move(words)}};
  }
  return true;
}

// Expects a character at the cursor, which unary_clause has checked. After cutting the word out,
// it picks a reading from the first character and a possible final star: parameter, fuzzy,
// wildcard or plain words. Returning true with out still empty tells the caller that only
// stopwords were found.
bool Parser::bare_word(const Scope* scope, std::optional<Filter>& out) {
  const std::size_t w = pos();
  if (is_word_end(*peek())) return fail_at(w);
  std::size_t end = w;
  for (;;) {
    const std::optional<char32_t> c = peek();
    if (!c || is_word_end(*c) || (*c == '=' && rest_starts("=>"))) break;
    bump();
    if (*c == '\\' && !bump()) break;  // a final lone backslash escapes nothing
    // Set only after a complete character or escape, so a final lone backslash stays out of the
    // word although the cursor has passed it.
    end = pos();
  }
  const std::string_view raw = text().substr(w, end - w);
  if (raw.empty()) return fail_at(w);

  if (raw[0] == '$') {
    const std::string* v = param_text(raw.substr(1), err_);
    if (!v) return false;
    std::string unescaped;
    // Works byte by byte, which cannot split a character: in UTF-8 the backslash byte never occurs
    // inside a longer sequence. The value is then one term, not divided by the tokenizer.
    for (std::size_t i = 0; i < v->size(); ++i) {
      if ((*v)[i] == '\\') {
        if (++i == v->size()) break;
      }
      unescaped += (*v)[i];
    }
    std::string term = text::lower(unescaped);
    if (term.empty() || text::is_stopword(index_.stopwords ? &*index_.stopwords : nullptr, term)) return true;
    // A value that reads as a number gets no stems, so "2024" is looked up as it stands, together
    // with any synonyms.
    const bool expand = !read_number(term).has_value();
    out = exact(text_fields(scope), scope, std::move(term), expand);
    return true;
  }

  if (raw[0] == '%') {
    std::size_t n = 0;
    while (n < raw.size() && raw[n] == '%') ++n;
    std::string_view rest = raw.substr(n);
    std::size_t t = 0;
    while (t < rest.size() && rest[rest.size() - 1 - t] == '%') ++t;
    const std::string_view core = rest.substr(0, rest.size() - t);
    // The leading signs give the distance, from 1 to 3, and at least as many must follow:
    // "%%helo%%" is helo within 2. Extra trailing signs are dropped, but "%%helo%" is an error.
    if (n > 3 || core.empty() || t < n) return fail_at(w);
    std::vector<std::string> toks = text::tokens(core);
    // The tokenizer's form is used when the core is a single token; otherwise the whole core is
    // lower-cased and kept as one word.
    std::string word = toks.size() == 1 ? std::move(toks[0]) : text::lower(core);
    out = Filter{Text{text_fields(scope), Fuzzy{std::move(word), n}}};
    return true;
  }

  const bool leading = raw[0] == '*';
  bool trailing = false;
  if (raw.size() > 1 && raw.back() == '*') {
    // Counts the backslashes just before the final star. An odd number means that the star itself
    // is escaped: one leaves it a literal character, two are an escaped backslash followed by a
    // real wildcard.
    std::size_t slashes = 0;
    while (slashes + 1 < raw.size() && raw[raw.size() - 2 - slashes] == '\\') ++slashes;
    trailing = slashes % 2 == 0;
  }
  if (leading || trailing) {
    std::string_view core = raw;
    if (leading) core.remove_prefix(1);
    if (trailing) core.remove_suffix(1);
    std::vector<std::string> toks = text::tokens(core);
    // A pattern applies to one token, so a core that splits into several is an error, and so is an
    // empty one, as in "**".
    if (toks.size() != 1) return fail_at(w);
    TextMatch term = !leading ? TextMatch{Prefix{std::move(toks[0])}}
                     : trailing ? TextMatch{Infix{std::move(toks[0])}}
                                : TextMatch{Suffix{std::move(toks[0])}};
    out = Filter{Text{text_fields(scope), std::move(term)}};
    return true;
  }

  const std::vector<std::string>* stopwords = index_.stopwords ? &*index_.stopwords : nullptr;
  text::Words words = text::tokenize_for_vocab(raw);
  std::string token;
  // Filled at the first token that is kept, then reused for the rest of the word.
  std::optional<Scope> fields;
  while (words.next(token)) {
    if (text::is_stopword(stopwords, token)) continue;
    // Each further token deepens the AND chain by one node: counted like a
    // clause, so that one long hyphenated word cannot build a tree deep
    // enough to exhaust the stack of whoever walks or frees it.
    if (out && !guard()) return false;
    if (!fields) fields = text_fields(scope);
    Filter term = exact(*fields, scope, token, true);
    out = out ? Filter::and_(std::move(*out), std::move(term)) : std::move(term);
  }
  return true;
}

// A given scope is returned unchanged even when empty. field_clause has already left out the
// unindexed fields, as the loop here does for a null scope.
Scope Parser::text_fields(const Scope* scope) const {
  if (scope) return *scope;
  Scope out;
  for (const SchemaField& f : index_.fields) {
    if (f.type == FieldType::Text && !f.options.noindex) out.push_back(f.identifier);
  }
  return out;
}

// Widens one word into a chain of alternatives: the word itself, then its synonyms, then its stem.
// fields limits the exact terms; scope is passed as well because naming a field changes how its
// nostem option is treated.
Filter Parser::exact(const Scope& fields, const Scope* scope, std::string word, bool expand) const {
  Filter out{Text{fields, Exact{word}}};
  if (!index_.synonyms.empty()) {
    // Starts with the word so that a group never adds it again, and collects each alternative
    // added: for "car", the terms car, auto and Auto give car or auto. Groups are compared with
    // the original word only, so synonyms of synonyms are not followed.
    std::vector<std::string> seen{word};
    for (const auto& [id, terms] : index_.synonyms) {
      bool holds = false;
      for (const std::string& t : terms) holds = holds || base::ascii_iequal(t, word);
      if (!holds) continue;
      for (const std::string& t : terms) {
        std::string alt = text::lower(t);
        bool dup = false;
        for (const std::string& s : seen) dup = dup || s == alt;
        if (dup) continue;
        seen.push_back(alt);
        out = or_(std::move(out), Filter{Text{fields, Exact{std::move(alt)}}});
      }
    }
  }
  // Verbatim queries stop here, with their synonyms but without stems.
  if (!expand || verbatim_) return out;
  Scope stem_fields;
  // Fields named in the query are filtered by nostem at once. Without a scope all fields stay in
  // the list, and the loop further down records the nostem ones in unstemmed_fields.
  if (scope) {
    for (const std::string& name : *scope) {
      const SchemaField* f = field_named(index_, name);
      if (!f || !f->options.nostem) stem_fields.push_back(name);
    }
  } else {
    stem_fields = fields;
  }
  if (stem_fields.empty()) return out;
  // The stem is made in the query's language, which an option may have set, while the node below
  // records the index's own language.
  std::optional<std::string> stem = text::stem_of(language_, word);
  if (!stem) return out;
  Stemmed stemmed;
  stemmed.stem = *stem;
  for (const std::string& name : stem_fields) {
    const SchemaField* f = field_named(index_, name);
    if (f && f->options.nostem) stemmed.unstemmed_fields.push_back(name);
  }
  stemmed.language_field = index_.language_field;
  stemmed.language = static_cast<text::Language>(index_.language);
  // When the stem differs, as "run" does from "running", it is added as a term of its own too.
  // When both are the same, the exact term above already holds that string. The field list is
  // copied into the first node and moved only into the last.
  const bool differs = *stem != word;
  if (differs) {
    out = or_(std::move(out), Filter{Text{stem_fields, std::move(stemmed)}});
    out = or_(std::move(out), Filter{Text{std::move(stem_fields), Stem{std::move(*stem)}}});
  } else {
    out = or_(std::move(out), Filter{Text{std::move(stem_fields), std::move(stemmed)}});
  }
  return out;
}

}  // namespace

// An attribute, when set, replaces the identifier as the name to use: a field "$.price" with the
// attribute "price" is found as "price" only. The first match in schema order wins.
const SchemaField* field_by_attribute(const IndexSchema& index, std::string_view name) noexcept {
  for (const SchemaField& f : index.fields) {
    if (f.options.attribute ? *f.options.attribute == name : f.identifier == name) return &f;
  }
  return nullptr;
}

std::variant<HybridPolicy, std::string> parse_hybrid_policy(std::string_view text) {
  if (base::ascii_iequal(text, "ADHOC_BF")) return HybridPolicy::AdhocBf;
  if (base::ascii_iequal(text, "BATCHES")) return HybridPolicy::Batches;
  std::string m = "Error parsing vector similarity parameters: invalid hybrid policy `";
  m.append(text);
  m += '`';
  return m;
}

std::variant<Query, std::string> parse_query(std::string_view text, const Params& params, const IndexSchema& index,
                                             ParseOptions options) {
  Parser parser(text, params, index, options);
  Query q;
  // On failure the partly filled Query is discarded and only the message is returned.
  if (!parser.query(q)) return parser.error();
  return q;
}

}  // namespace velmor::search::query
