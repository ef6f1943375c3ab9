/*
 * Turns a catalogue and a dictionary table into a list of runnable commands, and checks such a
 * list against another catalogue. `schema_commands` puts indexes first, then synonym groups,
 * aliases and dictionaries, so that a command run in list order finds the index it names already
 * made. `compare_schema` classifies every item with `kind_of`, compares all but the dictionaries
 * inside one catalogue read, compares the dictionaries after that read has ended, and finally
 * sorts both results back into item order.
 */
#include "search/catalogue/schema_handover.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "search/catalogue.h"
#include "search/text/tokenize.h"

namespace velmor::search {

namespace {

enum class Item : uint8_t { create, synonyms, alias, dictionary, other };

// The word counts tested here are the bounds check for `compare_schema`, which reads w[1] and w[2]
// without looking at the size again. An FT.ALIASADD must have exactly three words, so one with a
// fourth is `other` and gets the whole list refused.
Item kind_of(std::span<const std::string_view> words) {
  if (words.empty()) return Item::other;
  const std::string_view name = words[0];
  if (base::ascii_iequal(name, "FT.CREATE")) return words.size() >= 2 ? Item::create : Item::other;
  if (base::ascii_iequal(name, "FT.SYNUPDATE")) return words.size() >= 4 ? Item::synonyms : Item::other;
  if (base::ascii_iequal(name, "FT.ALIASADD")) return words.size() == 3 ? Item::alias : Item::other;
  if (base::ascii_iequal(name, "FT.DICTADD")) return words.size() >= 3 ? Item::dictionary : Item::other;
  return Item::other;
}

// The terms from `from` on as FT.SYNUPDATE (`synonyms`) or FT.DICTADD keeps
// them: lower-cased, words that are not UTF-8 left out, and for a group the
// word SKIPINITIALSCAN too.
std::set<std::string> kept_terms(std::span<const std::string_view> words, std::size_t from, bool synonyms) {
  // A set drops both order and repeats, so two lists compare equal when they hold the same terms
  // after lower-casing: "Foo", "foo", "bar" become {bar, foo}.
  std::set<std::string> out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!base::is_valid_utf8(words[i])) continue;
    if (synonyms && base::ascii_iequal(words[i], "SKIPINITIALSCAN")) continue;
    out.insert(text::lower(words[i]));
  }
  return out;
}

// Whether `words` are the FT.CREATE words of `def`, its fields listed in any
// order: two masters given fields at once by separate FT.ALTERs keep both,
// each in the order the ALTERs reached it, and index every document alike.
// A field's words start with its identifier and no field's are a prefix of
// another's (attributes are unique), so at most one unused field matches at
// each place.
bool same_definition(const IndexDef& def, std::span<const std::string_view> words) {
  // The head must match word for word and in place; only the field blocks that follow it may be
  // permuted.
  const std::vector<std::string> head_words = def.head_args();
  std::vector<std::vector<std::string>> fields;
  fields.reserve(def.fields.size());
  std::size_t all = head_words.size();
  for (const SchemaField& f : def.fields) {
    fields.push_back(field_create_args(f));
    all += fields.back().size();
  }
  // Equal totals do two jobs. They keep the comparison of the head below within `words`, and they
  // mean that matching blocks up to the last word uses every field: a head of 5 words with fields
  // of 3 and 4 needs exactly 12.
  if (words.size() != all) return false;
  const std::size_t head = head_words.size();
  if (!std::equal(head_words.begin(), head_words.end(), words.begin())) return false;
  std::vector<bool> used(fields.size(), false);
  for (std::size_t at = head; at < words.size();) {
    std::size_t i = 0;
    // The size test has to come before std::equal, which would otherwise read past the end of
    // `words` when a long field is tried near the end.
    while (i < fields.size() &&
           (used[i] || fields[i].size() > words.size() - at ||
            !std::equal(fields[i].begin(), fields[i].end(), words.begin() + static_cast<std::ptrdiff_t>(at))))
      ++i;
    if (i == fields.size()) return false;
    // A field matches only once, so a list that repeats one field in place of another of the same
    // length is still told apart.
    used[i] = true;
    at += fields[i].size();
  }
  return true;
}

// The name may hold arbitrary bytes, so it is converted before it goes into a message.
std::string in_quotes(std::string_view name) { return "'" + base::to_utf8_lossy(name) + "'"; }

// The word FT.DICTADD leaves out (not UTF-8): the one term of a dictionary
// that has none.
constexpr std::string_view NO_TERM = "\xff";

}  // namespace

std::vector<std::vector<std::string>> schema_commands(const Indexes& catalogue, const dicts::Table& dictionaries) {
  std::vector<std::vector<std::string>> out = catalogue.read([](const IndexMap& m) {
    std::vector<const IndexDef*> defs;
    // These views and the pointers in `defs` point into the map and hold only inside this
    // callback; the items returned from it are owned strings.
    std::vector<std::pair<std::string_view, std::string_view>> aliases;
    for (const auto& [key, def] : m) {
      // Indexes and aliases are entries of the same map, and an alias entry carries the definition
      // whose name is its target.
      if (is_index_entry(key, def)) {
        defs.push_back(&def);
      } else if (m.contains(def.name)) {
        // An alias is listed only when its target's name is itself a key here; otherwise the
        // FT.ALIASADD would name an index that none of the commands makes.
        aliases.emplace_back(key, def.name);
      }
    }
    std::sort(defs.begin(), defs.end(), [](const IndexDef* a, const IndexDef* b) { return a->order < b->order; });
    std::sort(aliases.begin(), aliases.end());
    std::vector<std::vector<std::string>> items;
    items.reserve(defs.size() + aliases.size());
    for (const IndexDef* d : defs) items.push_back(d->create_args());
    for (const IndexDef* d : defs)
      for (const auto& [id, terms] : d->synonyms) {
        std::vector<std::string> w{"FT.SYNUPDATE", d->name, id};
        w.insert(w.end(), terms.begin(), terms.end());
        items.push_back(std::move(w));
      }
    for (const auto& [alias, target] : aliases) items.push_back({"FT.ALIASADD", std::string(alias), std::string(target)});
    return items;
  });
  for (auto& [name, terms] : dictionaries.contents()) {
    std::vector<std::string> w{"FT.DICTADD", name};
    // Without this filler the command would have two words, and `kind_of` would call it `other`.
    // `kept_terms` drops it again, so the item compares equal to an empty dictionary.
    if (terms.empty()) w.emplace_back(NO_TERM);
    w.insert(w.end(), terms.begin(), terms.end());
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::vector<std::string>> schema_to_give(const store::Store& store, const Indexes& catalogue) {
  return schema_commands(catalogue, catalogue_of(store)->dictionaries());
}

SchemaComparison compare_schema(const Indexes& catalogue, const dicts::Table& dictionaries,
                                std::span<const std::span<const std::string_view>> items) {
  SchemaComparison out;
  std::vector<Item> kinds;
  kinds.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    kinds.push_back(kind_of(items[i]));
    if (kinds.back() == Item::other) {
      // The message counts from 1 while `missing` counts from 0: a bad item at position 2 is
      // reported as "schema item 3".
      out.refusal = "schema item " + std::to_string(i + 1) +
                    " is not FT.CREATE, FT.SYNUPDATE, FT.ALIASADD or FT.DICTADD with its words";
      return out;
    }
  }
  std::vector<std::pair<std::size_t, std::string>> differences;
  catalogue.read([&](const IndexMap& m) {
    // The indexes these items make here, and those they define otherwise
    // (whose groups then tell nothing more).
    std::set<std::string_view> made;
    std::set<std::string_view> other;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::span<const std::string_view> w = items[i];
      // Dictionary names are a separate namespace, so they are not looked up among the indexes.
      const auto it = kinds[i] == Item::dictionary ? m.end() : m.find(w[1]);
      switch (kinds[i]) {
        case Item::create:
          if (it == m.end()) {
            out.missing.push_back(i);
            made.insert(w[1]);
          } else if (!is_index_entry(it->first, it->second)) {
            differences.emplace_back(i, in_quotes(w[1]) + " is an alias here and an index on the source");
            other.insert(w[1]);
          } else if (!same_definition(it->second, w)) {
            differences.emplace_back(i, "index " + in_quotes(w[1]) + " is defined otherwise here");
            other.insert(w[1]);
          }
          break;
        case Item::synonyms: {
          // This comes before the lookup result is tested, since an index still to be made is not
          // in the map. It relies on item order: `made` knows only the FT.CREATE items already
          // passed, so a group must follow its index.
          if (made.contains(w[1])) {
            out.missing.push_back(i);
            break;
          }
          if (other.contains(w[1])) break;
          // An alias does not count as the owner of a group, even when the index it points to has
          // one with the same id.
          if (it == m.end() || !is_index_entry(it->first, it->second)) {
            differences.emplace_back(i, "synonym group " + in_quotes(w[2]) + " belongs to " + in_quotes(w[1]) +
                                            ", which is no index here");
            break;
          }
          // Only the incoming terms go through `kept_terms`; those held here are compared as
          // stored.
          const auto group = it->second.synonyms.find(std::string(w[2]));
          if (group == it->second.synonyms.end()) {
            out.missing.push_back(i);
          } else if (std::set<std::string>(group->second.begin(), group->second.end()) != kept_terms(w, 3, true)) {
            differences.emplace_back(i, "synonym group " + in_quotes(w[2]) + " of index " + in_quotes(w[1]) +
                                            " holds other terms here");
          }
          break;
        }
        case Item::alias:
          // An unknown alias is missing whatever its target is; the target is compared only when
          // the name is an alias here too.
          if (it == m.end()) {
            out.missing.push_back(i);
          } else if (is_index_entry(it->first, it->second)) {
            differences.emplace_back(i, in_quotes(w[1]) + " is an index here and an alias on the source");
          } else if (it->second.name != w[2]) {
            differences.emplace_back(i, "alias " + in_quotes(w[1]) + " names " + in_quotes(it->second.name) +
                                            " here and " + in_quotes(w[2]) + " on the source");
          }
          break;
        default: break;
      }
    }
  });
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (kinds[i] != Item::dictionary) continue;
    const std::span<const std::string_view> w = items[i];
    // Each call takes the table's lock anew, so the dictionaries are compared one by one and not
    // as of a single moment.
    const std::optional<std::vector<std::string>> here = dictionaries.terms(w[1]);
    // No value means there is no such dictionary. One that exists but is empty gives an empty list
    // and is compared, so it can differ but is not missing.
    if (!here) {
      out.missing.push_back(i);
    } else if (std::set<std::string>(here->begin(), here->end()) != kept_terms(w, 2, false)) {
      differences.emplace_back(i, "dictionary " + in_quotes(w[1]) + " holds other terms here");
    }
  }
  // The dictionary pass appends after the index pass: with a missing dictionary at 0 and a missing
  // index at 1, `missing` is {1, 0} until it is sorted.
  std::sort(out.missing.begin(), out.missing.end());
  // Pairs sort by position first, and an item adds at most one difference, so the text does not
  // affect the order.
  std::sort(differences.begin(), differences.end());
  for (auto& [at, text] : differences) out.differences.push_back(std::move(text));
  return out;
}

}  // namespace velmor::search
