/*
 * Decides whether one document passes a filter tree by reading its field values directly, without
 * the postings. `eval` walks the And, Or and Not nodes and hands every other node to `leaf`, which
 * picks the test for that node type. Text tests cut the field into tokens and stop at the first
 * match, while numbers and vectors are first decoded by `numeric_value` and `range_distance`. A
 * missing or unreadable field makes such a test false, and a Not above it turns that into a match.
 */
#include "search/query/eval.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "search/dicts/edit_distance.h"
#include "search/postings/numeric_postings.h"
#include "search/postings/tag_postings.h"
#include "search/text/stem.h"
#include "search/text/tokenize.h"
#include "vector/distance.h"

namespace velmor::search::query {

namespace {
namespace eval_impl {

// The field's text when present and valid UTF-8; anything else counts as
// missing for text, tag and number tests.
std::optional<std::string_view> text_field(const DocFields& fields, std::string_view name) {
  std::optional<std::string_view> v = fields.value(name);
  if (!v || !base::utf8::valid(*v)) return std::nullopt;
  return v;
}

// `substr` clamps to the length of `s`, so a shorter `s` simply compares unequal; an empty `p`
// matches everything.
bool starts_with(std::string_view s, std::string_view p) noexcept { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) noexcept {
  // The size test must come first: without it the unsigned subtraction would wrap and `substr`
  // would throw inside a noexcept function.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// One matching piece is enough. Pieces are folded here but the filter's values and prefixes are
// not, so for a field that ignores case they must arrive lower-cased: "Red" would never equal the
// piece "red".
bool tag_matches(const Tag& t, const DocFields& fields) {
  const std::optional<std::string_view> v = text_field(fields, t.field);
  if (!v) return false;
  // The same split, trim and case fold the TAG postings apply when indexing.
  for (const std::string& piece : postings::TagPostings::pieces(*v, t.separator, t.case_sensitive)) {
    for (const std::string& value : t.values)
      if (piece == value) return true;
    for (const std::string& prefix : t.prefixes)
      if (starts_with(piece, prefix)) return true;
  }
  return false;
}

// Calls `test(token)` for each token of each listed field until one says yes.
template <class Test>
bool any_token(const std::vector<std::string>& names, const DocFields& fields, Test&& test) {
  // The buffer is reused for each token, so `test` must not keep the view it is given.
  std::string token;
  for (const std::string& name : names) {
    const std::optional<std::string_view> v = text_field(fields, name);
    if (!v) continue;
    text::Words words(*v);
    while (words.next(token))
      if (test(std::string_view(token))) return true;
  }
  return false;
}

// Kept apart from `matches` because it needs the whole document: a field of the document may name
// the language, and some fields are left out of stemming.
bool stemmed_matches(const Text& t, const Stemmed& s, const DocFields& fields) {
  text::Language language = s.language;
  if (s.language_field) {
    if (const std::optional<std::string_view> v = text_field(fields, *s.language_field))
      if (const std::optional<text::Language> l = text::parse_language(*v)) language = *l;
  }
  std::string token;
  for (const std::string& name : t.fields) {
    bool unstemmed = false;
    for (const std::string& u : s.unstemmed_fields) unstemmed = unstemmed || u == name;
    if (unstemmed) continue;
    const std::optional<std::string_view> v = text_field(fields, name);
    if (!v) continue;
    text::Words words(*v);
    while (words.next(token)) {
      const std::optional<std::string> stem = text::index_stem_of(language, token);
      if (stem && *stem == s.stem) return true;
    }
  }
  return false;
}

bool text_matches(const Text& t, const DocFields& fields) {
  if (const auto* s = std::get_if<Stemmed>(&t.term)) return stemmed_matches(t, *s, fields);
  if (const auto* f = std::get_if<Fuzzy>(&t.term)) {
    // Built once for all tokens of the document; going through `matches` would build it again for
    // each word.
    dicts::NearWords near(f->word, f->distance);
    return any_token(t.fields, fields, [&](std::string_view w) { return near.near(w); });
  }
  return any_token(t.fields, fields, [&](std::string_view w) { return matches(t.term, w); });
}

bool phrase_matches(const Phrase& p, const DocFields& fields) {
  // Without this test an empty phrase would match at the first position of any readable field.
  if (p.words.empty()) return false;
  for (const std::string& name : p.fields) {
    const std::optional<std::string_view> v = text_field(fields, name);
    if (!v) continue;
    const std::vector<std::string> tokens = text::tokens(*v);
    if (tokens.size() < p.words.size()) continue;
    // The words must be adjacent, in order and within one field. For tokens a b a c and the phrase
    // a c, start 0 fails at b, start 1 fails at once and start 2 matches.
    for (std::size_t start = 0; start + p.words.size() <= tokens.size(); ++start) {
      std::size_t i = 0;
      while (i < p.words.size() && tokens[start + i] == p.words[i]) ++i;
      if (i == p.words.size()) return true;
    }
  }
  return false;
}

// A leaf's own answer (And, Or and Not are folded by `eval`).
bool leaf(const Filter& f, const DocFields& fields) {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Tag>) {
          return tag_matches(n, fields);
        } else if constexpr (std::is_same_v<T, Numeric>) {
          const std::optional<double> v = numeric_value(fields, n.field);
          if (!v) return false;
          // Each bound is open or closed on its own: with an exclusive min of 10 and an inclusive
          // max of 20, 10 fails and 20 passes. A NaN value fails both comparisons.
          const bool above = n.min_exclusive ? *v > n.min : *v >= n.min;
          const bool below = n.max_exclusive ? *v < n.max : *v <= n.max;
          return above && below;
        } else if constexpr (std::is_same_v<T, NumericNot>) {
          const std::optional<double> v = numeric_value(fields, n.field);
          // Unlike a Not around a Numeric node, this needs the field to hold a number: a document
          // without it is refused here but accepted there.
          return v && !(*v == n.value);  // NaN differs from every value
        } else if constexpr (std::is_same_v<T, Text>) {
          return text_matches(n, fields);
        } else if constexpr (std::is_same_v<T, Phrase>) {
          return phrase_matches(n, fields);
        } else if constexpr (std::is_same_v<T, VectorRange>) {
          const std::optional<float> d = range_distance(n, fields);
          return d && static_cast<double>(*d) <= n.radius;  // NaN never matches
        } else if constexpr (std::is_same_v<T, Optional> || std::is_same_v<T, All>) {
          // An optional part does not restrict the result, so its child is not looked at.
          return true;
        } else {
          return false;  // Nothing; And, Or, Not never reach here
        }
      },
      f.node);
}

}  // namespace eval_impl
}  // namespace

bool eval(const Filter& filter, const DocFields& fields) {
  // Not flips a running flag and And/Or continue with their right side in
  // this loop, so only left children recurse: the depth is bounded by the
  // parser's nesting limit, whatever the length of a chain.
  bool negate = false;
  const Filter* f = &filter;
  for (;;) {
    if (const auto* a = f->as<And>()) {
      // A false left side settles the And, and false under the running flag is `negate` itself.
      // For Not(And(A, B)) with A false, the flag is true and so is the answer; B is not
      // evaluated.
      if (!eval(*a->left, fields)) return negate;
      f = a->right.get();
    } else if (const auto* o = f->as<Or>()) {
      // The mirror case: a true left side settles the Or, and true under the flag is `!negate`.
      // The left call starts with its own flag, so the outer negation is applied just once.
      if (eval(*o->left, fields)) return !negate;
      f = o->right.get();
    } else if (const auto* n = f->as<Not>()) {
      negate = !negate;
      f = n->child.get();
    } else {
      return eval_impl::leaf(*f, fields) != negate;
    }
  }
}

// Tests one word with no document at hand. Comparisons are by exact bytes, so the word and the
// term must already be in the same normal form.
bool matches(const TextMatch& term, std::string_view word) {
  return std::visit(
      [&](const auto& t) -> bool {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Exact>) {
          return word == t.word;
        } else if constexpr (std::is_same_v<T, Stem>) {
          return word == t.stem;
        } else if constexpr (std::is_same_v<T, Prefix>) {
          return eval_impl::starts_with(word, t.word);
        } else if constexpr (std::is_same_v<T, Suffix>) {
          return eval_impl::ends_with(word, t.word);
        } else if constexpr (std::is_same_v<T, Infix>) {
          return word.find(t.word) != std::string_view::npos;
        } else if constexpr (std::is_same_v<T, Fuzzy>) {
          return dicts::NearWords(t.word, t.distance).near(word);
        } else {
          // Uses the term's own language; the language field and the unstemmed fields are honoured
          // only by `stemmed_matches`.
          const std::optional<std::string> stem = text::index_stem_of(t.language, word);
          return stem && *stem == t.stem;
        }
      },
      term);
}

std::optional<double> numeric_value(const DocFields& fields, std::string_view field) {
  const std::optional<std::string_view> v = fields.value(field);
  if (!v) return std::nullopt;
  // The parse the NUMERIC postings index with (it refuses non-UTF-8 bytes).
  return postings::parse_number(*v);
}

std::optional<float> range_distance(const VectorRange& node, const DocFields& fields) {
  // Read without the UTF-8 check of `text_field`, since a vector is raw binary data.
  const std::optional<std::string_view> blob = fields.value(node.field);
  if (!blob) return std::nullopt;
  // The query vector's length is passed as the expected dimension; a blob that does not decode
  // gives no distance rather than an error.
  const std::optional<std::vector<float>> v = ::velmor::vector::decode(node.element_type, *blob, node.vector.size());
  if (!v) return std::nullopt;
  return ::velmor::vector::distance(node.metric, node.vector, *v);
}

// Looks at this node only and does not descend: an And that holds a VectorRange gives none.
std::optional<float> range_distance(const Filter& node, const DocFields& fields) {
  const auto* r = node.as<VectorRange>();
  if (!r) return std::nullopt;
  return range_distance(*r, fields);
}

}  // namespace velmor::search::query
