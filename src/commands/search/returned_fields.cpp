// The fields of a result page's documents, with highlighting.
#include "commands/search/returned_fields.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "commands/search/documents.h"
#include "json_path/json_path.h"
#include "search/text/stem.h"
#include "search/text/tokenize.h"
#include "types/json_text.h"

namespace velmor::commands::search {

namespace {

namespace s = ::velmor::search;
namespace txt = ::velmor::search::text;

// The result points into `f`, so it must not outlive the index definition.
std::string_view attribute_of(const s::SchemaField& f) {
  return f.options.attribute ? std::string_view(*f.options.attribute) : std::string_view(f.identifier);
}

// The name a RETURN entry reads: the schema name of the field it names by
// attribute, else the entry itself.
std::string_view read_name(const s::IndexDef& d, std::string_view field) {
  // With identifier $.title and attribute title, the entry "title" reads "$.title". An entry that
  // matches no attribute is used as it stands, so fields outside the schema can be returned too.
  for (const s::SchemaField& f : d.fields)
    if (attribute_of(f) == field) return f.identifier;
  return field;
}

// `value` as the reply shows it under the schema name `name`.
std::string render(const ReturnSpec& spec, std::string_view name, std::string_view value) {
  // Each test below falls back to the unchanged value; highlighting applies to TEXT fields of the
  // schema.
  const std::optional<Highlight>& h = spec.args.highlight;
  if (!h) return std::string(value);
  const auto f = std::find_if(spec.index.fields.begin(), spec.index.fields.end(),
                              [&](const s::SchemaField& x) { return x.identifier == name; });
  if (f == spec.index.fields.end() || f->type != s::FieldType::Text) return std::string(value);
  // An empty list selects all TEXT fields. The names are compared with the attribute, not with the
  // schema name passed in.
  if (!h->fields.empty() && std::find(h->fields.begin(), h->fields.end(), attribute_of(*f)) == h->fields.end())
    return std::string(value);
  // highlight_text decodes code points, so other bytes are passed through untouched.
  if (!base::is_valid_utf8(value)) return std::string(value);
  return highlight_text(value, spec.terms, spec.index.language.default_language, h->open, h->close);
}

// The text of the first value a path selects in the document: a string as
// its text, anything else as compact JSON; none when it selects nothing or
// does not compile.
std::optional<std::string> json_value(const types::JsonDoc& doc, std::string_view path) {
  std::variant<json_path::Query, std::string> q = json_path::Query::parse(path);
  const json_path::Query* query = std::get_if<json_path::Query>(&q);
  if (!query) return std::nullopt;
  const json_path::Values values = query->values(doc);
  if (values.empty()) return std::nullopt;
  const types::JsonDoc& first = values[0];
  // Taken without JSON quotes, so a string field reads the same as it would from a hash.
  if (first.is_string()) return first.get_ref<const std::string&>();
  return types::json_text::to_compact(first);
}

// With a RETURN list, its order and aliases decide the output, and an entry that finds no value is
// left out. Without one, computed fields come first and then the whole document. The result owns
// its strings, since the views in `doc` serve only during the read.
FieldList build(const ReturnSpec& spec, const FieldList& computed, const FieldViews& doc, const types::JsonDoc* json) {
  FieldList out;
  if (spec.args.return_fields) {
    for (const ReturnField& r : *spec.args.return_fields) {
      // A computed field hides a document field of the same name, and its value is not
      // highlighted.
      const auto c = std::find_if(computed.begin(), computed.end(), [&](const auto& p) { return p.first == r.field; });
      if (c != computed.end()) {
        out.emplace_back(r.alias, c->second);
        continue;
      }
      const std::string_view name = read_name(spec.index, r.field);
      if (json) {
        if (std::optional<std::string> v = json_value(*json, name)) out.emplace_back(r.alias, render(spec, name, *v));
        continue;
      }
      const auto f = std::find_if(doc.begin(), doc.end(), [&](const auto& p) { return p.first == name; });
      if (f != doc.end()) out.emplace_back(r.alias, render(spec, name, f->second));
    }
    return out;
  }
  out = computed;
  if (json) {
    out.emplace_back("$", types::json_text::to_compact(*json));
    return out;
  }
  std::vector<std::pair<std::string_view, std::string_view>> sorted;
  sorted.reserve(doc.size());
  // Names already present as computed fields are skipped, so they do not appear twice.
  for (const auto& p : doc)
    if (std::none_of(computed.begin(), computed.end(), [&](const auto& c) { return c.first == p.first; }))
      sorted.push_back(p);
  // Ordering by name makes the reply independent of the order in which the document yields its
  // fields.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : sorted) out.emplace_back(std::string(name), render(spec, name, value));
  return out;
}

// Compares the word in its tokenized form, so the lookup uses the same kind of term as the set. A
// stem is stored with a leading plus: if the word's stem is "run", "+run" is looked up. A word
// that yields no term does not match.
bool term_matches(std::string_view word, const ::velmor::search::query::TextSet& terms, bool stems,
                  txt::Language language) {
  txt::Words words(word);
  std::string term;
  if (!words.next(term)) return false;
  if (terms.contains(term)) return true;
  if (!stems) return false;
  const std::optional<std::string> stem = txt::index_stem_of(language, term);
  return stem && terms.contains("+" + *stem);
}

}  // namespace

std::string highlight_text(std::string_view value, const ::velmor::search::query::TextSet& terms,
                           txt::Language language, std::string_view open, std::string_view close) {
  // Determined once for the whole value, so that words are not stemmed when the set holds no
  // stems.
  const bool stems = std::any_of(terms.begin(), terms.end(), [](const std::string& t) { return t.starts_with('+'); });
  std::string out;
  out.reserve(value.size() + 16);
  // The current word is value[word_start, i): words are runs between
  // separators, so the word's own bytes are written back as they stood.
  std::size_t word_start = 0;
  std::size_t i = 0;
  // Writes the pending word, marked if it matches. With the term red and the marks [ and ], "big
  // red" is flushed at the space as "big", and at the end as "[red]". An empty run, as between two
  // separators, must write nothing.
  const auto flush = [&] {
    if (i == word_start) return;
    const std::string_view word = value.substr(word_start, i - word_start);
    if (term_matches(word, terms, stems, language)) {
      out.append(open);
      out.append(word);
      out.append(close);
    } else {
      out.append(word);
    }
  };
  while (i < value.size()) {
    const std::size_t at = i;
    std::size_t next = i;
    const char32_t c = base::next_code_point(value, next);
    if (c == U'\\') {
      // The escaped character belongs to the word, whatever it is.
      i = next;
      // A backslash at the very end has nothing to escape, and the loop simply ends. Both
      // characters stay in the output, because the word is copied from the value.
      if (i < value.size()) base::next_code_point(value, i);
      continue;
    }
    if (txt::is_token_separator(c)) {
      // Must run while `i` still marks the separator, because flush takes `i` as the end of the
      // word.
      flush();
      out.append(value.substr(at, next - at));
      i = word_start = next;
      continue;
    }
    i = next;
  }
  // The last word has no separator after it to trigger the flush.
  flush();
  return out;
}

void fill_returned_fields(const store::Store& s, uint64_t db, const ReturnSpec& spec, PageHit& hit) {
  // On entry hit.fields holds the computed fields; on return it holds the finished list. It is
  // cleared first, so it stays empty when no content is wanted or the document is not read.
  FieldList computed = std::move(hit.fields);
  hit.fields.clear();
  if (spec.no_content) return;
  read_document(s, db, spec.index, hit.key,
                [&](const FieldViews& doc, const types::JsonDoc* json) { hit.fields = build(spec, computed, doc, json); });
}

}  // namespace velmor::commands::search
