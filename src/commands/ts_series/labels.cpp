// Label filters, the label index search and its upkeep.
//
// The index is a hint: it narrows a search to candidate keys, and every
// candidate is checked against the series its database really holds. Entries
// are kept per database and withdrawn where series lose their labels: on
// TS.ALTER, RENAME, MOVE, when a listed series dies (the dropped-series hook
// queues it and the next search or creation withdraws it), and when a search
// meets a candidate that no longer carries the label it was found under.
#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "commands/ts_series/series.h"
#include "store/expiry_hooks.h"
#include "types/key_bytes.h"

namespace velmor::commands::ts_series {

namespace {

// The index key of one label, such as "area=north". Listing, withdrawing and seeding a search all
// build it here, because their texts must agree byte for byte.
std::string label_text(std::string_view name, std::string_view value) {
  std::string t;
  t.reserve(name.size() + value.size() + 1);
  t.append(name);
  t.push_back('=');
  t.append(value);
  return t;
}

// Splits the value list of "=(" and "!=(": closing parentheses at the end go,
// the rest splits at every comma, pieces kept exactly.
std::vector<std::string> value_list(std::string_view rest) {
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty pieces are kept: "a,,b" gives "a", "" and "b". An empty list gives one empty string, so
  // the result holds at least one value.
  for (;;) {
    std::size_t comma = rest.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(rest.substr(start));
      return out;
    }
    out.emplace_back(rest.substr(start, comma - start));
    start = comma + 1;
  }
}

// --- Series that died while listed -------------------------------------------

struct Dropped {
  uint64_t db;
  // In the text form that the index sets hold, since drain_dropped hands it to withdraw unchanged.
  std::string key;
  types::TsInner::Labels labels;
};

struct Graveyard {
  base::Mutex mu;
  std::vector<Dropped> items VELMOR_GUARDED_BY(mu);
  // Lets drain_dropped skip the mutex when nothing is queued. It is changed only with mu held, so
  // it stays in step with items.
  std::atomic<bool> pending{false};
};

Graveyard& graveyard() {
  static Graveyard* g = new Graveyard();  // never destroyed: series die at exit
  return *g;
}

// Only queues the series and leaves the index alone; drain_dropped does the lookups and the
// withdrawal later, outside the call in which the series dies.
void on_dropped(uint64_t db, std::string&& key, types::TsInner::Labels&& labels) {
  Graveyard& g = graveyard();
  base::MutexLock l(g.mu);
  g.items.push_back(Dropped{db, std::move(key), std::move(labels)});
  // Set before the mutex is released. Set after it, the flag could be raised for items that a
  // drain had already taken.
  g.pending.store(true, std::memory_order_release);
}

// The constant exists for its initialiser, which installs the hook during static initialisation.
const bool HOOK_INSTALLED = [] {
  types::set_ts_dropped_hook(&on_dropped);
  return true;
}();

// Removes `key` from the set of `text` in `m`, and the set when it empties.
void withdraw(store::TsLabelIndex::Map& m, const std::string& text, std::string_view key) {
  // A text or key that is not listed is passed over, so withdrawing the same entry twice does no
  // harm.
  auto it = m.find(text);
  if (it == m.end()) return;
  it->second.erase(key);
  if (it->second.empty()) m.erase(it);
}

// Copies the labels, so that callers can go on using them after they release the series lock.
LabelList label_list(const types::TsInner::Labels& labels) {
  LabelList out;
  out.reserve(labels.size());
  for (const auto& [n, v] : labels) out.emplace_back(n, v);
  return out;
}

}  // namespace

// Notes in the series itself where it is listed. The hooks below call it under the series' write
// lock, with the same database and key they then pass to update_label_index.
void mark_indexed(types::TsInner& s, uint64_t db, std::string_view key) {
  s.indexed_as = types::TsInner::IndexedAs{db, std::string(types::key_bytes::text_of(key).view())};
}

// --- Filters -----------------------------------------------------------------

std::optional<LabelFilter> LabelFilter::parse(std::string_view text) {
  LabelFilter f;
  // The longer operators must be tried first, as they contain the shorter ones. In "area!=(x,y)" a
  // search for "=(" would also succeed and give the name "area!" with the opposite meaning.
  if (std::size_t p = text.find("!=("); p != std::string_view::npos) {
    f.kind = Kind::NoneOf;
    f.name = text.substr(0, p);
    f.values = value_list(text.substr(p + 3));
    return f;
  }
  if (std::size_t p = text.find("=("); p != std::string_view::npos) {
    f.kind = Kind::OneOf;
    f.name = text.substr(0, p);
    f.values = value_list(text.substr(p + 2));
    return f;
  }
  if (std::size_t p = text.find("!="); p != std::string_view::npos) {
    f.name = text.substr(0, p);
    std::string_view value = text.substr(p + 2);
    if (value.empty()) {
      // With no value the question is whether the label exists: "area!=" asks for series that have
      // it, "area=" for series that lack it.
      f.kind = Kind::Present;
    } else {
      f.kind = Kind::NotEquals;
      f.values.emplace_back(value);
    }
    return f;
  }
  if (std::size_t p = text.find('='); p != std::string_view::npos) {
    f.name = text.substr(0, p);
    std::string_view value = text.substr(p + 1);
    if (value.empty()) {
      f.kind = Kind::Absent;
    } else {
      f.kind = Kind::Equals;
      f.values.emplace_back(value);
    }
    return f;
  }
  // Every operator contains '=', so only a text without one gets here.
  return std::nullopt;
}

bool LabelFilter::matches(const types::TsInner::Labels& labels) const {
  auto it = labels.find(name);
  const bool has = it != labels.end();
  // False when the series lacks the label, so NoneOf accepts such a series, just as NotEquals
  // does.
  auto one_of = [&] {
    if (!has) return false;
    for (const std::string& v : values)
      if (it->second == v) return true;
    return false;
  };
  switch (kind) {
    // Reading values[0] relies on parse, which gives Equals and NotEquals exactly one value. A
    // filter built by hand must do the same.
    case Kind::Equals: return has && it->second == values[0];
    case Kind::NotEquals: return !(has && it->second == values[0]);
    case Kind::Present: return has;
    case Kind::Absent: return !has;
    case Kind::OneOf: return one_of();
    case Kind::NoneOf: return !one_of();
  }
  return false;
}

// Text that is not valid UTF-8 becomes an empty view, in which LabelFilter::parse finds no
// operator and so returns nullopt.
std::string_view filter_text(std::string_view arg) noexcept {
  return base::utf8::valid(arg) ? arg : std::string_view();
}

namespace {

// An empty filter list matches every series.
bool all_match(const std::vector<LabelFilter>& filters, const types::TsInner::Labels& labels) {
  for (const LabelFilter& f : filters)
    if (!f.matches(labels)) return false;
  return true;
}

}  // namespace

// --- Search ------------------------------------------------------------------

std::vector<std::string> keys_matching_filters(const store::Store& s, uint64_t db, store::TsLabelIndex& index,
                                               const std::vector<LabelFilter>& filters) {
  drain_dropped(s, index);

  // Seed: the keys of the first Equals filter whose label text is listed.
  std::optional<std::string> seed_text;
  std::vector<std::string> candidates;
  uint64_t seen_additions = 0;
  // The keys are copied out because the sets may change once the read is over. The additions count
  // is taken in the same read, so the withdrawal below can tell whether keys were entered since.
  index.read([&](const store::TsLabelIndex::Content& c) {
    seen_additions = c.additions;
    const store::TsLabelIndex::Map* m = c.db(db);
    if (m == nullptr) return;
    for (const LabelFilter& f : filters) {
      if (f.kind != LabelFilter::Kind::Equals) continue;
      std::string text = label_text(f.name, f.values[0]);
      auto it = m->find(text);
      // An unlisted text does not end the search with nothing found, since the index is only a
      // hint. If "area=north" is unlisted but "type=temp" lists three keys, those three become the
      // candidates and are tested against both filters.
      if (it == m->end()) continue;
      candidates.assign(it->second.begin(), it->second.end());
      seed_text = std::move(text);
      return;
    }
  });

  std::vector<std::string> out;
  if (!seed_text) {
    // No listed Equals filter: every series of the database is a candidate,
    // checked where it lies.
    for (const auto& shard : *store::db_of(s, db)) {
      // Shards are locked one after another, so the result is not a snapshot of the whole database
      // at one moment.
      store::ShardRead r = shard->read();
      const uint64_t now = store::shard_map::now_at(r.map());
      r.map().for_each_entry([&](const store::entry::Entry& e) {
        if (e.kind() != store::entry::KIND_BOXED || e.boxed().kind() != types::Kind::TimeSeries) return;
        // A key past its deadline can still lie in the map. The test is strict: with a deadline of
        // 1000 the key still counts at 1000 and is left out at 1001.
        if (store::lazy_expiry::HELD == 0 && e.has_deadline() && e.deadline() < now) return;
        auto& o = e.boxed().object<types::TsInner>();
        types::ReadGuard g(o.lock);
        if (all_match(filters, o.value.labels)) out.emplace_back(types::key_bytes::text_of(e.key()).view());
      });
    }
    return out;
  }

  // Check every candidate against its database; note the ones that no longer
  // carry the seed label.
  const LabelFilter* seed = nullptr;
  // Finds the seed filter again by its text. The text was built from one of these filters, so the
  // loop finds a match and seed is not null below.
  for (const LabelFilter& f : filters)
    if (f.kind == LabelFilter::Kind::Equals && label_text(f.name, f.values[0]) == *seed_text) {
      seed = &f;
      break;
    }
  std::vector<std::string> stale;
  for (std::string& text : candidates) {
    types::key_bytes::MaybeOwned key = types::key_bytes::bytes_of(text);
    bool keep = false;
    // Kept apart from keep, because failing another filter does not make the entry stale. With
    // "area=north" as seed and "type=temp" as second filter, a series with area=north and type=hum
    // is not returned but stays listed; one that now has area=south is withdrawn.
    bool listed_rightly = false;
    {
      store::ShardRead r = store::shard_for(s, db, key.view()).read();
      auto v = r.map().get(key.view());
      if (v && v->kind() == types::Kind::TimeSeries) {
        auto& o = v->value().object<types::TsInner>();
        types::ReadGuard g(o.lock);
        listed_rightly = seed->matches(o.value.labels);
        keep = listed_rightly && all_match(filters, o.value.labels);
      }
    }
    if (keep) {
      out.push_back(std::move(text));
    } else if (!listed_rightly) {
      stale.push_back(std::move(text));
    }
  }
  if (!stale.empty()) {
    // Withdraw only when no key was entered since the candidates were read: a
    // key entered meanwhile may be one of these, listed anew.
    index.write([&](store::TsLabelIndex::Content& c) {
      if (c.additions != seen_additions) return;
      auto d = c.dbs.find(db);
      if (d == c.dbs.end()) return;
      // Only the seed text was checked, so only that entry goes. Entries under other labels wait
      // for a search that seeds on them.
      for (const std::string& k : stale) withdraw(d->second, *seed_text, k);
      if (d->second.empty()) c.dbs.erase(d);
    });
  }
  return out;
}

// --- Upkeep ------------------------------------------------------------------

void update_label_index(store::TsLabelIndex& index, uint64_t db, std::string_view key,
                        const types::TsInner::Labels* old_labels, const LabelList& new_labels) {
  // With no labels on either side there is nothing to change, so the index is not opened for
  // writing.
  if ((old_labels == nullptr || old_labels->empty()) && new_labels.empty()) return;
  types::key_bytes::MaybeOwned key_text = types::key_bytes::text_of(key);
  std::vector<std::string> old_texts;
  if (old_labels != nullptr)
    for (const auto& [n, v] : *old_labels) old_texts.push_back(label_text(n, v));
  std::vector<std::string> new_texts;
  for (const auto& [n, v] : new_labels) new_texts.push_back(label_text(n, v));
  // Old entries go and new ones come in a single write, so a reader does not find the key missing
  // in between. A label that stays the same is withdrawn and then listed again.
  index.write([&](store::TsLabelIndex::Content& c) {
    if (!old_texts.empty()) {
      auto d = c.dbs.find(db);
      if (d != c.dbs.end()) {
        for (const std::string& t : old_texts) withdraw(d->second, t, key_text.view());
        if (d->second.empty() && new_texts.empty()) c.dbs.erase(d);
      }
    }
    if (new_texts.empty()) return;
    store::TsLabelIndex::Map& m = c.db_mut(db);
    for (std::string& t : new_texts) {
      auto it = m.find(t);
      if (it == m.end()) it = m.emplace(std::move(t), store::TsLabelIndex::new_key_set()).first;
      it->second.emplace(key_text.view());
    }
    // Goes up once per call that lists labels, however many there are; pure withdrawals return
    // earlier and do not count. Searches and drain_dropped compare it to learn whether a key may
    // have been listed since they looked.
    ++c.additions;
  });
}

// Takes the whole queue, looks up what each key holds now, and withdraws the outdated labels in
// one write. The queue mutex is not held during the lookups or the index write.
void drain_dropped(const store::Store& s, store::TsLabelIndex& index) {
  Graveyard& g = graveyard();
  if (!g.pending.load(std::memory_order_acquire)) return;
  std::vector<Dropped> items;
  {
    base::MutexLock l(g.mu);
    items.swap(g.items);
    g.pending.store(false, std::memory_order_relaxed);
  }
  // Two searches can both see the flag set; the second finds the queue already emptied by the
  // first.
  if (items.empty()) return;
  // Must be read before the lookups below. A key listed after this point changes the count and
  // stops the write, whereas a later reading could miss a series created between its lookup and
  // the count.
  uint64_t seen_additions = index.read([](const store::TsLabelIndex::Content& c) { return c.additions; });
  // What each key holds now: a label the current series still carries stays.
  std::vector<std::vector<std::string>> texts(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Dropped& d = items[i];
    std::optional<types::TsInner::Labels> now;
    // A database number beyond the store counts as holding no series, so all its queued labels are
    // withdrawn.
    if (d.db < s->size()) {
      if (std::optional<Series> cur = series_named(s, d.db, d.key)) {
        auto& o = object_of(*cur);
        types::ReadGuard rg(o.lock);
        now = o.value.labels;
      }
    }
    for (const auto& [n, v] : d.labels) {
      if (now) {
        auto it = now->find(n);
        // If the dead series had area=north and type=temp, and a new series under the same key
        // carries area=north, only "type=temp" is withdrawn.
        if (it != now->end() && it->second == v) continue;
      }
      texts[i].push_back(label_text(n, v));
    }
  }
  bool done = index.write([&](store::TsLabelIndex::Content& c) {
    // Checked before anything is withdrawn, so the batch is either handled whole or left whole for
    // another try.
    if (c.additions != seen_additions) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto d = c.dbs.find(items[i].db);
      if (d == c.dbs.end()) continue;
      for (const std::string& t : texts[i]) withdraw(d->second, t, items[i].key);
      if (d->second.empty()) c.dbs.erase(d);
    }
    return true;
  });
  if (!done) {
    // Keys were entered meanwhile: try again at the next search.
    base::MutexLock l(g.mu);
    for (Dropped& d : items) g.items.push_back(std::move(d));
    g.pending.store(true, std::memory_order_release);
  }
}

// --- Hooks of the generic key commands ------------------------------------------

void renamed(const CommandContext& ctx, std::string_view old_key, std::string_view new_key) {
  const store::Store& s = ctx.services.store;
  const uint64_t db = ctx.db;
  std::string old_text(types::key_bytes::text_of(old_key).view());
  std::string new_text(types::key_bytes::text_of(new_key).view());
  // Looked up under the new name, so the rename must already have happened. A key that holds no
  // series ends here.
  std::optional<Series> series = series_named(s, db, new_text);
  if (!series) return;
  // Everything needed later is copied out under this one lock. The source and the destinations are
  // then locked in turn, never two series at once.
  std::vector<std::string> dests;
  LabelList labels;
  std::optional<std::string> source;
  types::TsInner::Labels old_labels;
  {
    auto& o = object_of(*series);
    types::WriteGuard g(o.lock);
    for (const types::CompactionRule& r : o.value.rules) dests.push_back(r.dest_key);
    labels = label_list(o.value.labels);
    old_labels = o.value.labels;
    source = o.value.source_key;
    mark_indexed(o.value, db, new_key);
  }
  if (source) {
    if (std::optional<Series> src = series_named(s, db, *source)) {
      auto& o = object_of(*src);
      types::WriteGuard g(o.lock);
      auto& rules = o.value.rules;
      bool has_old = false;
      for (const auto& r : rules) has_old = has_old || r.dest_key == old_text;
      if (has_old) {
        // A rule that already points to the new name goes first, so the retargeted rule does not
        // end up beside it. With rules to A and B, renaming A to B leaves one rule, to B.
        std::erase_if(rules, [&](const types::CompactionRule& r) { return r.dest_key == new_text; });
        for (auto& r : rules)
          if (r.dest_key == old_text) {
            r.retarget(new_text);
            break;
          }
      }
    }
  }
  for (const std::string& d : dests) {
    if (std::optional<Series> dst = series_named(s, db, d)) {
      auto& o = object_of(*dst);
      types::WriteGuard g(o.lock);
      // A destination whose source link has been cleared is not linked again.
      if (o.value.source_key) o.value.source_key = new_text;
    }
  }
  if (ctx.services.ts_labels) {
    // The old name no longer holds this series: its entries go.
    update_label_index(*ctx.services.ts_labels, db, old_key, &old_labels, {});
    update_label_index(*ctx.services.ts_labels, db, new_key, nullptr, labels);
  }
}

// The copy keeps its labels but loses its compaction links, because the rules and the source key
// it came with belong to the original. No old labels are passed, so nothing is withdrawn here.
void copied(store::TsLabelIndex& index, uint64_t db, std::string_view new_key, const Series& copy) {
  LabelList labels;
  {
    auto& o = object_of(copy);
    types::WriteGuard g(o.lock);
    o.value.rules.clear();
    o.value.source_key.reset();
    labels = label_list(o.value.labels);
    mark_indexed(o.value, db, new_key);
  }
  update_label_index(index, db, new_key, nullptr, labels);
}

// Runs after the move, as the series is looked up in the target database. The key and labels are
// the same in both index updates; only the database differs.
void moved(const CommandContext& ctx, std::string_view key, uint64_t from, uint64_t to) {
  std::optional<Series> series = series_named(ctx.services.store, to, types::key_bytes::text_of(key).view());
  if (!series) return;
  LabelList labels;
  types::TsInner::Labels old_labels;
  {
    auto& o = object_of(*series);
    types::WriteGuard g(o.lock);
    labels = label_list(o.value.labels);
    old_labels = o.value.labels;
    mark_indexed(o.value, to, key);
  }
  if (!ctx.services.ts_labels) return;
  update_label_index(*ctx.services.ts_labels, from, key, &old_labels, {});
  update_label_index(*ctx.services.ts_labels, to, key, nullptr, labels);
}

// Lists the series under its key and, unlike copied, leaves its rules and source key as they are.
void restored(store::TsLabelIndex& index, uint64_t db, std::string_view key, const Series& series) {
  LabelList labels;
  {
    auto& o = object_of(series);
    types::WriteGuard g(o.lock);
    labels = label_list(o.value.labels);
    mark_indexed(o.value, db, key);
  }
  update_label_index(index, db, key, nullptr, labels);
}

}  // namespace velmor::commands::ts_series
