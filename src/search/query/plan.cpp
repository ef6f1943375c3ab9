/*
 * Turns a filter tree into a set of document ids by set arithmetic, so a caller can avoid
 * evaluating the tree on every document. plan() drives it: resolve() walks the tree under the
 * postings read guard, asks the tag and numeric postings for their leaves and candidates() for
 * text leaves, and joins the answers with and_of() and or_of(). Each answer carries its trust
 * level, and a join may lower that level but must not overstate it. Once the guard is released,
 * plan() corrects the set for hashes whose fields can expire. The functions at the end map ids
 * back to keys, test key prefixes and collect the terms of a tree.
 */
#include "search/query/plan.h"

#include <algorithm>
#include <string>
#include <utility>

#include "keyspace/field_expiry.h"
#include "search/catalogue/catalogue.h"
#include "search/query/eval.h"
#include "search/query/stored_doc.h"
#include "search/text/stopwords.h"
#include "types/key_bytes.h"

namespace velmor::search::query {

namespace {
namespace plan_impl {

using postings::Bits;

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal instead
// of reading past its end: "ab" does not start with "abc". An empty prefix matches every text.
bool starts_with(std::string_view s, std::string_view p) noexcept { return s.substr(0, p.size()) == p; }

// Postings split with another separator or case rule hold different values than the clause means,
// so both settings must agree with the node. Otherwise the result is null and the caller treats
// the node as not narrowable.
const postings::TagPostings* tag_postings(const postings::Postings& p, const Tag& t) {
  for (const postings::FieldPostings& f : p.fields()) {
    const postings::TagPostings* tp = f.tag();
    if (tp && f.name == t.field && tp->separator() == t.separator && tp->case_sensitive() == t.case_sensitive)
      return tp;
  }
  return nullptr;
}

const postings::NumericPostings* numeric_postings(const postings::Postings& p, std::string_view field) {
  for (const postings::FieldPostings& f : p.fields())
    if (f.name == field && f.numeric()) return f.numeric();
  return nullptr;
}

// Builds a separate set from the words of `b`, so a result can be handed on and changed while the
// postings keep their own bits.
Bits copy_of(const Bits& b) {
  Bits out;
  out.or_with(b.words());
  return out;
}

// Unions the documents of each listed value and of each stored value under a listed prefix. A
// value the postings do not hold adds nothing, so an unknown tag gives an exact empty set, while
// missing postings give Any.
Cand tag_cand(const postings::Postings& p, const Tag& t) {
  const postings::TagPostings* tp = tag_postings(p, t);
  if (!tp) return Cand::any();
  Bits ids;
  for (const std::string& value : t.values)
    if (const std::optional<uint32_t> i = tp->find(value)) tp->values()[*i].docs.or_into(ids);
  if (!t.prefixes.empty()) {
    // Prefixes are tested against every distinct value, so the cost grows with the number of
    // values and not with the number of documents.
    for (const auto& [value, index] : tp->value_ids()) {
      for (const std::string& prefix : t.prefixes) {
        if (starts_with(value, prefix)) {
          tp->values()[index].docs.or_into(ids);
          // One matching prefix is enough; the value's documents are already in `ids`.
          break;
        }
      }
    }
  }
  return Cand::exact(std::move(ids));
}

// A side that is Any still lets the other side bound the result, but only as a superset, because
// the unknown side may reject some of its ids. Exact {1,2,3} with Any gives superset {1,2,3};
// exact {1,2,3} with exact {2,3,4} gives exact {2,3}.
Cand and_of(Cand l, Cand r) {
  using K = Cand::Kind;
  if (l.kind == K::Any && r.kind == K::Any) return Cand::any();
  if (l.kind == K::Any) return Cand::superset(std::move(r.ids));
  if (r.kind == K::Any) return Cand::superset(std::move(l.ids));
  Bits both = intersect(l.ids, r.ids);
  if (l.kind == K::Exact && r.kind == K::Exact) return Cand::exact(std::move(both));
  return Cand::superset(std::move(both));
}

Cand or_of(Cand l, Cand r) {
  using K = Cand::Kind;
  // Unlike in and_of, one Any side spoils the whole result: it may match documents that the other
  // side's ids do not include.
  if (l.kind == K::Any || r.kind == K::Any) return Cand::any();
  Bits either = unite(l.ids, r.ids);
  if (l.kind == K::Exact && r.kind == K::Exact) return Cand::exact(std::move(either));
  return Cand::superset(std::move(either));
}

// ---- text candidates ----

// The ordinals of the searchable TEXT fields named in `names`, ascending.
std::vector<uint16_t> text_ordinals(const IndexDef& index, const std::vector<std::string>& names) {
  std::vector<uint16_t> out;
  uint16_t ordinal = 0;
  for (const SchemaField& f : index.fields) {
    // The ordinal counts searchable TEXT fields only, so skipped fields must not advance it. With
    // title TEXT, tags TAG, notes TEXT NOINDEX and body TEXT, title is 0 and body is 1.
    if (f.type != FieldType::Text || f.options.noindex) continue;
    if (std::find(names.begin(), names.end(), f.identifier) != names.end()) out.push_back(ordinal);
    ++ordinal;
  }
  return out;
}

// ORs the term's document sets of the listed fields into `out`.
void or_term(const text::Term& term, const std::vector<uint16_t>& ordinals, Bits& out) {
  for (const auto& [field, set] : term.field_sets) {
    if (std::find(ordinals.begin(), ordinals.end(), field) == ordinals.end()) continue;
    set.for_each([&](uint32_t id) { out.set(id); });
  }
}

// The documents holding `word` in the listed fields.
Bits word_lookup(const IndexDef& index, std::string_view word, const std::vector<uint16_t>& ordinals) {
  Bits out;
  if (!index.text || ordinals.empty()) return out;
  const text::LockedTextIndex& t = *index.text;
  types::ReadGuard g(t.lock);
  // The term id is looked up and used under the same guard, so it still points at the same entry
  // of terms().
  if (const std::optional<uint32_t> id = t.index.term(word)) or_term(t.index.terms()[*id], ordinals, out);
  return out;
}

// The documents holding, in the listed fields, any plain term some document
// still holds that `accept` takes.
template <class Accept>
Bits expand(const IndexDef& index, const std::vector<uint16_t>& ordinals, Accept&& accept) {
  Bits out;
  if (!index.text || ordinals.empty()) return out;
  const text::LockedTextIndex& t = *index.text;
  types::ReadGuard g(t.lock);
  for (const text::Term& term : t.index.terms()) {
    // Stem entries are passed over because they are not words of a document; a prefix, suffix or
    // infix must be compared with plain words only.
    if (term.doc_count == 0 || term.is_stem()) continue;
    if (accept(std::string_view(term.word))) or_term(term, ordinals, out);
  }
  return out;
}

bool stopword(const IndexDef& index, std::string_view word) { return text::is_stopword(index.stopwords.get(), word); }

// Word and stem forms cost one dictionary lookup, while prefix, suffix and infix forms walk all
// terms. A word on the index's stopword list is reported as inexact.
std::optional<TextCandidates> text_candidates(const Text& t, const IndexDef& index) {
  const std::vector<uint16_t> ordinals = text_ordinals(index, t.fields);
  return std::visit(
      [&](const auto& m) -> std::optional<TextCandidates> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Exact>) {
          return TextCandidates{word_lookup(index, m.word, ordinals), !stopword(index, m.word)};
        } else if constexpr (std::is_same_v<T, Stem>) {
          return TextCandidates{word_lookup(index, m.stem, ordinals), !stopword(index, m.stem)};
        } else if constexpr (std::is_same_v<T, Stemmed>) {
          // Stems are stored in the same dictionary as plain words, set apart by a leading "+", so
          // the lookup key must carry it.
          return TextCandidates{word_lookup(index, "+" + m.stem, ordinals), true};
        } else if constexpr (std::is_same_v<T, Prefix>) {
          return TextCandidates{expand(index, ordinals, [&](std::string_view w) { return starts_with(w, m.word); }),
                                true};
        } else if constexpr (std::is_same_v<T, Suffix>) {
          return TextCandidates{expand(index, ordinals,
                                       [&](std::string_view w) {
                                         // The size test must come first: the subtraction is
                                         // unsigned and would wrap for a term shorter than the
                                         // suffix, and substr would then throw.
                                         return w.size() >= m.word.size() &&
                                                w.substr(w.size() - m.word.size()) == m.word;
                                       }),
                                true};
        } else if constexpr (std::is_same_v<T, Infix>) {
          return TextCandidates{
              expand(index, ordinals, [&](std::string_view w) { return w.find(m.word) != std::string_view::npos; }),
              true};
        } else {
          return std::nullopt;  // Fuzzy: the dictionary is not searched by distance here
        }
      },
      t.term);
}

// Intersects the document sets of the phrase's words. Stopwords are left out of the cut, and a
// phrase made only of stopwords narrows nothing, so it gives none and not an empty set.
std::optional<TextCandidates> phrase_candidates(const Phrase& p, const IndexDef& index) {
  const std::vector<uint16_t> ordinals = text_ordinals(index, p.fields);
  std::optional<Bits> acc;
  for (const std::string& w : p.words) {
    if (stopword(index, w)) continue;
    Bits ids = word_lookup(index, w, ordinals);
    // The first word seeds the set and later ones cut it. Starting from an empty set instead would
    // make every intersection empty.
    acc = acc ? intersect(*acc, ids) : std::move(ids);
  }
  if (!acc) return std::nullopt;
  return TextCandidates{std::move(*acc), false};  // word order is not checked here
}

// The documents of the watched hashes to re-check, as (key text, id).
struct Watched {
  std::string key;
  uint32_t id;
};

}  // namespace plan_impl
}  // namespace

// ---- bitmap arithmetic ----

postings::Bits intersect(const postings::Bits& a, const postings::Bits& b) {
  const auto x = a.words(), y = b.words();
  // Ids beyond the shorter operand are absent from it, so they cannot be in the intersection and
  // their words need not be visited.
  const std::size_t n = std::min(x.size(), y.size());
  std::vector<uint64_t> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = x[i] & y[i];
  postings::Bits out;
  out.or_with(w);
  return out;
}

postings::Bits unite(const postings::Bits& a, const postings::Bits& b) {
  postings::Bits out;
  out.or_with(a.words());
  out.or_with(b.words());
  return out;
}

postings::Bits subtract(const postings::Bits& all, const postings::Bits& minus) {
  const auto x = all.words(), y = minus.words();
  std::vector<uint64_t> w(x.begin(), x.end());
  // Words of `all` past the end of `minus` stay as they are. As an example, {1,2,3} is word 0b1110
  // and {1,2} is 0b0110, which leaves 0b1000, the set {3}.
  for (std::size_t i = 0; i < w.size() && i < y.size(); ++i) w[i] &= ~y[i];
  postings::Bits out;
  out.or_with(w);
  return out;
}

// ---- resolving ----

Cand resolve(const Filter& filter, const IndexDef& index, const postings::Postings& p) {
  using namespace plan_impl;
  return std::visit(
      [&](const auto& n) -> Cand {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Tag>) {
          return tag_cand(p, n);
        } else if constexpr (std::is_same_v<T, Numeric>) {
          const postings::NumericPostings* np = numeric_postings(p, n.field);
          // No numeric postings for the field means nothing is known about it, which differs from
          // a range that holds no document: that one is an exact empty set.
          if (!np) return Cand::any();
          Bits ids;
          np->range(n.min_exclusive, n.max_exclusive, ids, n.min, n.max);
          return Cand::exact(std::move(ids));
        } else if constexpr (std::is_same_v<T, NumericNot>) {
          const postings::NumericPostings* np = numeric_postings(p, n.field);
          if (!np) return Cand::any();
          Bits equal;
          np->range(false, false, equal, n.value, n.value);
          // Subtracts from the documents present in this field's postings and not from all live
          // ones, so a document without the field does not match an inequality.
          return Cand::exact(subtract(np->present_bits(), equal));
        } else if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, Phrase>) {
          std::optional<TextCandidates> t = candidates(filter, index);
          if (!t) return Cand::any();
          return t->exact ? Cand::exact(std::move(t->ids)) : Cand::superset(std::move(t->ids));
        } else if constexpr (std::is_same_v<T, And>) {
          // The right side is resolved even when the left is Any, because it may still narrow the
          // result by itself.
          Cand l = resolve(*n.left, index, p);
          return and_of(std::move(l), resolve(*n.right, index, p));
        } else if constexpr (std::is_same_v<T, Or>) {
          Cand l = resolve(*n.left, index, p);
          // An Any on the left already decides the union, so the right side's lookups are skipped.
          if (l.kind == Cand::Kind::Any) return Cand::any();
          return or_of(std::move(l), resolve(*n.right, index, p));
        } else if constexpr (std::is_same_v<T, Not>) {
          Cand c = resolve(*n.child, index, p);
          // Only an exact child can be complemented. If the live ids are {1,2,3} and the child is
          // a superset {1,2} of which only 1 matches, subtracting would leave {3} and lose
          // document 2.
          if (c.kind != Cand::Kind::Exact) return Cand::any();
          return Cand::exact(subtract(p.live(), c.ids));
        } else if constexpr (std::is_same_v<T, Optional> || std::is_same_v<T, All>) {
          // An Optional clause does not filter, so its child is not resolved and every live
          // document matches.
          return Cand::exact(copy_of(p.live()));
        } else if constexpr (std::is_same_v<T, Nothing>) {
          return Cand::exact(Bits{});
        } else {
          return Cand::any();  // VectorRange: the postings know nothing of distances
        }
      },
      filter.node);
}

// Answers from the text dictionary alone, without the postings. Node kinds not handled here, Not
// and Optional among them, give none, meaning "cannot narrow", which a caller must keep apart from
// an empty set.
std::optional<TextCandidates> candidates(const Filter& filter, const IndexDef& index) {
  using namespace plan_impl;
  if (const auto* t = filter.as<Text>()) return text_candidates(*t, index);
  if (const auto* p = filter.as<Phrase>()) return phrase_candidates(*p, index);
  if (const auto* a = filter.as<And>()) {
    std::optional<TextCandidates> l = candidates(*a->left, index);
    std::optional<TextCandidates> r = candidates(*a->right, index);
    if (!l && !r) return std::nullopt;
    // The side without an answer may still reject documents, so the other side's ids lose their
    // exactness.
    if (!l) return TextCandidates{std::move(r->ids), false};
    if (!r) return TextCandidates{std::move(l->ids), false};
    return TextCandidates{intersect(l->ids, r->ids), l->exact && r->exact};
  }
  if (const auto* o = filter.as<Or>()) {
    std::optional<TextCandidates> l = candidates(*o->left, index);
    // A union needs both sides; with one unknown, any document might match.
    if (!l) return std::nullopt;
    std::optional<TextCandidates> r = candidates(*o->right, index);
    if (!r) return std::nullopt;
    return TextCandidates{unite(l->ids, r->ids), l->exact && r->exact};
  }
  if (filter.is<Nothing>()) return TextCandidates{postings::Bits{}, true};
  return std::nullopt;
}

// ---- planning ----

std::optional<QueryPlan> plan(const store::Store& store, uint64_t db, const IndexDef& index, const Filter& filter,
                              const InKeys* in_keys) {
  using namespace plan_impl;
  const bool has_tag_or_numeric = std::any_of(index.fields.begin(), index.fields.end(), [](const SchemaField& f) {
    return f.type == FieldType::Tag || f.type == FieldType::Numeric;
  });
  if (!has_tag_or_numeric || index.db != db || !index.postings || db >= store->size()) return std::nullopt;

  // Hashes with field deadlines: a field that expired since indexing is still
  // in the postings, so these documents cannot be trusted to them.
  std::vector<std::string> watched_keys;
  // The keys are copied as key text because both the INKEYS set and the postings' key ids are
  // looked up by that form.
  for (const types::key_bytes::KeyBytes& k : keyspace::field_expiry::watched_keys(store, db))
    watched_keys.emplace_back(types::key_bytes::text_of(k.view()).view());

  QueryPlan out;
  std::vector<Watched> watched;
  {
    postings::PostingsLock::ReadGuard g = index.postings->read();
    const postings::Postings& p = *g;
    if (p.fields().empty() || p.postings_off) return std::nullopt;
    Cand c = resolve(filter, index, p);
    if (c.kind == Cand::Kind::Any) return std::nullopt;
    out.exact = c.kind == Cand::Kind::Exact;
    out.ids = std::move(c.ids);
    if (in_keys) {
      Bits named;
      for (const std::string& k : *in_keys)
        if (const std::optional<uint32_t> id = p.key_ids().get(k)) named.set(*id);
      // The cut keeps the trust level: it only removes documents the command did not name.
      out.ids = intersect(out.ids, named);
    }
    // A weak superset of more than half the documents is no cheaper than a
    // scan; an exact set never needs evaluating, so its size does not matter.
    if (!out.exact && 2 * out.ids.count() > p.key_count()) return std::nullopt;
    for (std::string& k : watched_keys) {
      // Watched ids are added to the result further down, so a key outside INKEYS must be dropped
      // here or it would come back into the answer.
      if (in_keys && !in_keys->contains(k)) continue;
      if (const std::optional<uint32_t> id = p.key_ids().get(k)) watched.push_back({std::move(k), *id});
    }
  }
  out.watched = !watched.empty();
  if (!out.exact) {
    // An expired field can also turn a non-match into a match, for instance under a negation.
    // Adding every watched id keeps the set a true superset, and the caller's evaluation decides.
    for (const Watched& w : watched) out.ids.set(w.id);
    return out;
  }
  // Exact: each watched document is tested now, as it is, outside the
  // postings lock (a newer state than the postings read wins).
  for (const Watched& w : watched) {
    // Stays false when the key has no live value or the callback does not run, so such a document
    // leaves the set.
    bool match = false;
    // The owner is a named local because `bytes.view()` is used in the next statement and must not
    // outlive it.
    const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(w.key);
    if (std::optional<types::VelmorValue> v = stored_doc::live_value(store, db, bytes.view())) {
      stored_doc::with_document(*v, index.key_type, index.fields,
                                [&](const DocFields& fields, const auto*) { match = eval(filter, fields); });
    }
    if (match) {
      out.ids.set(w.id);
    } else {
      // The id may come from postings that still hold the expired field, so a failed test has to
      // remove it for `exact` to remain true.
      out.ids.clear(w.id);
    }
  }
  return out;
}

// ---- small services ----

bool covers(std::span<const std::string> prefixes, std::string_view key_text) {
  if (prefixes.empty()) return true;
  // Prefixes are compared with the key's bytes and not its text form, so the key is converted once
  // before the loop.
  const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(key_text);
  const std::string_view key = bytes.view();
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return key.substr(0, p.size()) == p; });
}

std::vector<types::shared_bytes::SharedBytes> keys_of(const IndexDef& index, const postings::Bits& ids) {
  std::vector<types::shared_bytes::SharedBytes> out;
  if (!index.postings) return out;
  postings::PostingsLock::ReadGuard g = index.postings->read_plain();
  const std::span<const types::shared_bytes::SharedBytes> keys = g->keys();
  for (uint32_t id : ids.iter()) {
    // Ids come in ascending order, so the first one beyond the key table ends the walk: with 3
    // keys, id 3 stops it.
    if (id >= keys.size()) break;
    if (keys[id]) out.push_back(keys[id]);
  }
  return out;
}

// Follows the right branch in a loop and recurses only into left branches, so a long chain nested
// to the right does not deepen the stack. Any other node ends the loop, and only Text and Phrase
// nodes add terms; prefix, suffix, infix and fuzzy terms add none.
void query_terms(const Filter& filter, TextSet& terms) {
  const Filter* f = &filter;
  for (;;) {
    if (const auto* a = f->as<And>()) {
      query_terms(*a->left, terms);
      f = a->right.get();
    } else if (const auto* o = f->as<Or>()) {
      query_terms(*o->left, terms);
      f = o->right.get();
    } else if (const auto* op = f->as<Optional>()) {
      f = op->child.get();
    } else {
      break;
    }
  }
  if (const auto* t = f->as<Text>()) {
    if (const auto* e = std::get_if<Exact>(&t->term)) terms.insert(e->word);
    if (const auto* s = std::get_if<Stem>(&t->term)) terms.insert(s->stem);
    // The "+" matches the form text_candidates() looks up, so a stem entry and a plain word of the
    // same spelling stay distinct in the set.
    if (const auto* s = std::get_if<Stemmed>(&t->term)) terms.insert("+" + s->stem);
  } else if (const auto* p = f->as<Phrase>()) {
    for (const std::string& w : p->words) terms.insert(w);
  }
}

}  // namespace velmor::search::query
