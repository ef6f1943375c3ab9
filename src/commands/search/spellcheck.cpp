// FT.SPELLCHECK: for every query word the index does not know, the known
// words within an edit distance, scored by how many documents hold them.
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "commands/helpers/helpers.h"
#include "commands/search/search.h"
#include "resp/write.h"
#include "search/catalogue.h"
#include "search/catalogue/catalogue.h"
#include "search/dicts/dictionaries.h"
#include "search/dicts/edit_distance.h"
#include "search/postings/postings_lock.h"
#include "search/text/tokenize.h"
#include "store/store.h"

namespace velmor::commands::search {

namespace {

namespace rw = resp::write;
namespace s = ::velmor::search;

struct Options {
  uint64_t distance = 1;
  std::vector<std::string> include, exclude;
};

bool is_option_word(std::string_view w) {
  return base::ascii_iequal(w, "DISTANCE") || base::ascii_iequal(w, "DIALECT") || base::ascii_iequal(w, "TERMS");
}

// Option words are read leniently: a word that is not UTF-8, a DISTANCE
// value that is no number, an unknown word, DIALECT and its value are all
// passed over without an error.
Options read_options(const Argv& argv) {
  Options o;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    if (!base::is_valid_utf8(argv[i]) || !base::ascii_iequal(argv[i], "DISTANCE")) continue;
    if (i + 1 >= argv.size()) break;
    const std::string_view v = argv[++i];
    if (!base::is_valid_utf8(v)) continue;
    if (std::optional<uint64_t> d = base::read_unsigned(v, std::numeric_limits<uint64_t>::max())) o.distance = *d;
  }
  for (std::size_t i = 3; i < argv.size();) {
    if (!base::is_valid_utf8(argv[i]) || !base::ascii_iequal(argv[i], "TERMS") || i + 1 >= argv.size()) {
      ++i;
      continue;
    }
    if (!base::is_valid_utf8(argv[i + 1])) {
      i += 2;
      continue;
    }
    const std::string_view mode = argv[i + 1];
    std::vector<std::string>* into = base::ascii_iequal(mode, "INCLUDE")   ? &o.include
                                     : base::ascii_iequal(mode, "EXCLUDE") ? &o.exclude
                                                                           : nullptr;
    for (i += 2; i < argv.size() && !is_option_word(argv[i]); ++i)
      if (into) into->push_back(base::is_valid_utf8(argv[i]) ? std::string(argv[i]) : std::string());
  }
  return o;
}

// What the text index knows, copied under its read lock so that the
// distance work runs without it.
struct Vocabulary {
  // Every plain term some document holds whose length leaves it within
  // reach of some reported word (the others could never be suggested), its
  // bytes in `bytes`, back to back: one allocation, not one per term.
  struct Entry {
    std::size_t at;
    uint32_t size;
    uint64_t count;
  };
  std::string bytes;
  std::vector<Entry> terms;
  std::vector<bool> word_known;     // per query word
  std::vector<bool> include_known;  // per include term, in set order

  std::string_view word(const Entry& e) const { return std::string_view(bytes).substr(e.at, e.size); }
};

bool holds(const s::text::TextIndex& t, std::string_view word) {
  const std::optional<uint32_t> id = t.term(word);
  if (!id) return false;
  const s::text::Term& term = t.terms()[*id];
  return !term.is_stem() && term.doc_count != 0;
}

Vocabulary vocabulary(const s::IndexDef& def, const std::vector<std::string>& words,
                      const std::set<std::string>& exclude, const std::set<std::string>& include,
                      uint64_t distance) {
  Vocabulary v;
  v.word_known.assign(words.size(), false);
  v.include_known.assign(include.size(), false);
  if (!def.text) return v;
  // Changes that found the postings lock busy wait in its queue, their text
  // included; taking the read side applies them, so the vocabulary holds
  // every document written before this command. Released before the text
  // index's lock: the two are never held together here.
  if (def.postings) {
    const s::postings::PostingsLock::ReadGuard applied = def.postings->read();
  }
  const s::text::LockedTextIndex& locked = *def.text;
  types::ReadGuard g(locked.lock);
  const s::text::TextIndex& t = locked.index;
  std::vector<s::dicts::NearWords> reported;
  for (std::size_t i = 0; i < words.size(); ++i) {
    v.word_known[i] = holds(t, words[i]);
    if (!v.word_known[i] && !exclude.contains(words[i])) reported.emplace_back(words[i], distance);
  }
  std::size_t i = 0;
  for (const std::string& w : include) v.include_known[i++] = holds(t, w);
  if (reported.empty()) return v;
  auto wanted = [&](const s::text::Term& term) {
    return !term.is_stem() && term.doc_count != 0 &&
           std::any_of(reported.begin(), reported.end(),
                       [&](const s::dicts::NearWords& n) { return n.may_reach(term.word); });
  };
  // Room for the likely sizes up front, so that growing rarely moves what
  // was copied (pages reserved and never written cost nothing).
  v.terms.reserve(t.plain_terms());
  v.bytes.reserve(t.plain_terms() * 12);
  for (const s::text::Term& term : t.terms()) {
    if (!wanted(term)) continue;
    v.terms.push_back({v.bytes.size(), static_cast<uint32_t>(term.word.size()), term.doc_count});
    v.bytes += term.word;
  }
  return v;
}

struct Suggestion {
  uint64_t count;
  std::string_view term;
};

}  // namespace

MaybeReply ft_spellcheck(CommandContext& ctx, const NamedIndex& index) {
  const Argv& argv = ctx.argv;
  if (argv.size() < 3) return rw::resp_error("ERR syntax: FT.SPELLCHECK index query [DISTANCE n]");
  if (!base::is_valid_utf8(argv[1])) return rw::resp_error("ERR index name must be valid UTF-8");
  if (!base::is_valid_utf8(argv[2])) return rw::resp_error("ERR query must be valid UTF-8");
  const std::string query = s::text::lower(argv[2]);
  const Options opts = read_options(argv);

  const s::IndexDef* def = index.def;
  if (def == nullptr) return rw::resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(argv[1]));

  std::set<std::string> include, exclude;
  if (std::optional<std::string> missing =
          s::catalogue_of(ctx.services.store)->dictionaries().gather(opts.include, opts.exclude, include, exclude))
    return rw::resp_error("Dict does not exist: " + *missing);

  // The query is read as plain text, not parsed: field names and operator
  // words are words like any other.
  std::vector<std::string> words;
  {
    s::text::Words tokens = s::text::tokenize_for_vocab(query);
    for (std::string w; tokens.next(w);) words.push_back(w);
  }
  const Vocabulary vocab = vocabulary(*def, words, exclude, include, opts.distance);
  const uint64_t docs = def->db < ctx.services.store->size()
                            ? count_docs(store::db_of(ctx.services.store, def->db), *def, cluster_when_enabled(ctx))
                            : 0;
  const uint64_t n = std::max<uint64_t>(docs, 1);

  std::vector<rw::Frame> reported;
  std::vector<Suggestion> found;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (vocab.word_known[w] || exclude.contains(word)) continue;
    found.clear();
    s::dicts::NearWords near(word, opts.distance);
    for (const Vocabulary::Entry& e : vocab.terms)
      if (const std::string_view term = vocab.word(e); near.near(term)) found.push_back({e.count, term});
    std::size_t i = 0;
    for (const std::string& term : include)
      if (!vocab.include_known[i++] && near.near(term)) found.push_back({0, term});
    // No two suggestions share a term, so the order is total.
    std::sort(found.begin(), found.end(), [](const Suggestion& a, const Suggestion& b) {
      return a.count != b.count ? a.count > b.count : a.term < b.term;
    });

    std::vector<rw::Frame> list;
    list.reserve(found.size());
    for (const Suggestion& f : found) {
      const std::string score = helpers::format_score(static_cast<double>(f.count) / static_cast<double>(n));
      if (ctx.protocol >= 3) {
        list.push_back(rw::resp_map({rw::resp_bulk(f.term), "," + score + "\r\n"}));
      } else {
        list.push_back(rw::resp_array({rw::resp_bulk(score), rw::resp_bulk(f.term)}));
      }
    }
    if (ctx.protocol >= 3) {
      reported.push_back(rw::resp_bulk(word));
      reported.push_back(rw::resp_array(std::move(list)));
    } else {
      reported.push_back(rw::resp_array({rw::resp_bulk("TERM"), rw::resp_bulk(word), rw::resp_array(std::move(list))}));
    }
  }
  if (ctx.protocol >= 3) return rw::resp_map({rw::resp_bulk("results"), rw::resp_map(std::move(reported))});
  return rw::resp_array(std::move(reported));
}

}  // namespace velmor::commands::search
