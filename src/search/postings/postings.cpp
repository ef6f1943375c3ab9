#include "search/postings/postings.h"

#include <algorithm>

#include "cluster/slot.h"
#include "search/text/seeded_hash.h"

namespace velmor::search::postings {

namespace {

constexpr std::size_t BATCH = 512;
constexpr uint64_t MERGE_STEP_ENTRIES = 256;
constexpr uint64_t LEVEL_FAN_IN = 8;

}  // namespace

// ---- KeyIds --------------------------------------------------------------------

std::size_t KeyIds::shard_of(std::string_view key) noexcept { return text::hash_bytes(key, 0) >> 56; }

std::size_t KeyIds::Hash::operator()(std::string_view k) const noexcept { return text::hash_bytes(k, seed); }

std::array<KeyIds::Shard, KeyIds::SHARDS> KeyIds::make_shards() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Shard, SHARDS>{((void)I, Shard(0, Hash{text::random_seed()}, Eq{}))...};
  }(std::make_index_sequence<SHARDS>{});
}

std::optional<uint32_t> KeyIds::get(std::string_view key) const {
  const Shard& s = shards_[shard_of(key)];
  auto it = s.find(key);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

void KeyIds::insert(SharedBytes key, uint32_t id) {
  Shard& s = shards_[shard_of(key.view())];
  s.insert_or_assign(std::move(key), id);
}

bool KeyIds::erase(std::string_view key) {
  Shard& s = shards_[shard_of(key)];
  auto it = s.find(key);
  if (it == s.end()) return false;
  s.erase(it);
  return true;
}

// ---- writes ----------------------------------------------------------------------

uint32_t Postings::ensure(std::string_view key) {
  const auto [id, fresh] = key_ids_.find_or_insert(key, [&](SharedBytes& copy) {
    copy = SharedBytes::make(key);
    uint32_t made;
    if (!free_ids_.empty()) {
      made = free_ids_.back();
      free_ids_.pop_back();
      keys_[made] = copy;
    } else {
      made = static_cast<uint32_t>(keys_.size());
      keys_.push_back(copy);
    }
    return made;
  });
  if (!fresh) return id;
  if (id >= slots_.size()) slots_.resize(uint64_t{id} + 1, 0);
  slots_[id] = cluster::key_hash_slot(key);
  ++key_count_;
  live_.set(id);
  key_order_.set_place(id, UNPLACED);
  key_order_.unplaced.push_back(id);
  return id;
}

uint32_t Postings::write(std::string_view key, std::span<const FieldValue> values, bool replace) {
  ++writes_;
  const uint32_t id = ensure(key);
  const uint64_t n = keys_.size();
  // A rewrite of a document of a large index misses the caches in every
  // field; asking for all the lines first lets the misses overlap.
  for (const FieldPostings& f : fields_) {
    if (const TagPostings* t = f.tag()) {
      t->prefetch(id);
    } else {
      f.numeric()->prefetch(id);
    }
  }
  if (values.empty()) {
    if (!replace) return id;
    for (FieldPostings& f : fields_) {
      if (TagPostings* t = f.tag()) {
        t->set(id, std::nullopt, n);
      } else {
        f.numeric()->clear(id);
      }
    }
    return id;
  }
  for (FieldPostings& f : fields_) {
    const FieldValue* given = nullptr;
    for (const FieldValue& v : values) {
      if (v.name == f.name) {
        given = &v;
        break;
      }
    }
    if (!given && !replace) continue;
    const std::optional<std::string_view> value =
        given ? std::optional<std::string_view>(given->value) : std::nullopt;
    if (TagPostings* t = f.tag()) {
      t->set(id, value, n);
    } else {
      f.numeric()->set(id, value);
    }
  }
  return id;
}

void remove_with(Postings& p, std::string_view key, OnId on_id) {
  const std::optional<uint32_t> found = p.key_ids_.get(key);
  if (!found) return;  // `on_id` is dropped unrun
  const uint32_t id = *found;
  if (on_id) std::move(on_id)(id);
  if (!p.key_ids_.erase(key)) return;
  --p.key_count_;
  const uint64_t n = p.keys_.size();
  for (FieldPostings& f : p.fields_) {
    if (NumericPostings* num = f.numeric()) {
      num->clear(id);
    } else {
      TagPostings* t = f.tag();
      for (uint32_t index : t->take_doc_tags(id)) t->drop_from(index, id, n);
    }
  }
  p.keys_[id] = SharedBytes();
  p.live_.clear(id);
  p.free_ids_.push_back(id);
  if (id < p.key_order_.place.size()) p.key_order_.set_place(id, NOT_PLACED);
}

void Postings::add_fields(const std::vector<SchemaField>& fields) {
  for (const SchemaField& f : fields) {
    if (f.type == FieldType::Tag) {
      fields_.push_back(
          FieldPostings{f.identifier, TagPostings(f.options.separator, f.options.case_sensitive)});
    } else if (f.type == FieldType::Numeric) {
      fields_.push_back(FieldPostings{f.identifier, NumericPostings()});
    }
  }
}

uint64_t Postings::tag_docs(std::string_view field, std::string_view value) const {
  for (const FieldPostings& f : fields_) {
    const TagPostings* t = f.tag();
    if (!t || f.name != field || t->value_count() == 0) continue;
    if (const std::optional<uint32_t> index = t->find(value)) return t->values()[*index].docs.size();
  }
  return 0;
}

// ---- upkeep tests ------------------------------------------------------------------

bool Postings::upkeep_due() const noexcept {
  const KeyOrder& k = key_order_;
  if (k.merge) return true;
  if (k.unplaced.size() > BATCH - 1) return true;
  if (k.trailing_level_runs() >= LEVEL_FAN_IN) return true;
  if (k.runs_length() > k.full_merge_limit()) return true;
  if ((!k.runs.empty() || !k.unplaced.empty()) && k.quiet) return true;
  for (const FieldPostings& f : fields_) {
    if (const NumericPostings* num = f.numeric(); num && num->wants_upkeep()) return true;
  }
  return false;
}

bool Postings::full_merge_next() const noexcept {
  const KeyOrder& k = key_order_;
  if (k.merge || k.runs.empty()) return false;
  if (k.quiet) return k.unplaced.empty();
  return k.unplaced.size() <= BATCH - 1 && k.trailing_level_runs() < LEVEL_FAN_IN &&
         k.runs_length() > k.full_merge_limit();
}

bool Postings::settled() const noexcept {
  const KeyOrder& k = key_order_;
  if (!k.unplaced.empty() || !k.runs.empty() || k.merge) return false;
  for (const FieldPostings& f : fields_) {
    if (const NumericPostings* num = f.numeric(); num && (num->merge() || !num->recent().empty())) return false;
  }
  return true;
}

void Postings::mark_quiet() {
  key_order_.quiet = true;
  for (FieldPostings& f : fields_) {
    if (NumericPostings* num = f.numeric()) num->set_settle();
  }
}

// ---- tidy steps ------------------------------------------------------------------------

// A: sort a batch of new ids into a run.
bool Postings::place_batch() {
  KeyOrder& k = key_order_;
  const std::size_t take = std::min(k.unplaced.size(), BATCH);
  std::vector<uint32_t> ids(k.unplaced.begin(), k.unplaced.begin() + static_cast<std::ptrdiff_t>(take));
  k.unplaced.erase(k.unplaced.begin(), k.unplaced.begin() + static_cast<std::ptrdiff_t>(take));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // An id removed while it waited has left (-1); one removed and reused
  // waits once.
  std::erase_if(ids, [&](uint32_t id) { return k.place_of(id) != UNPLACED; });
  if (ids.empty()) return true;
  sort_by_key(keys_, ids);
  const int32_t tag = k.new_tag();
  for (uint32_t id : ids) k.set_place(id, tag);
  k.runs.push_back(Run{std::move(ids), tag, 0});
  return true;
}

// B: start a level merge or a full merge when one is due.
bool Postings::start_merge(std::optional<std::vector<int32_t>>& scratch) {
  KeyOrder& k = key_order_;
  if (k.runs.empty()) {
    k.quiet = false;
    return false;
  }
  const uint64_t trailing = k.trailing_level_runs();
  if (trailing >= LEVEL_FAN_IN && !k.quiet) {
    KeyMerge m;
    m.tag = k.new_tag();
    m.level = k.runs.back().level + 1;
    m.first_run = k.runs.size() - trailing;
    m.run_count = trailing;
    m.cursors.assign(trailing, 0);
    m.heads.assign(trailing, KeyMerge::Head{});
    m.full = false;
    k.merge = std::move(m);
    return true;
  }
  const uint64_t total = k.runs_length();
  if (k.quiet || total > k.full_merge_limit()) {
    k.quiet = false;
    KeyMerge m;
    m.changed = k.unplaced;
    if (scratch) {
      m.new_place = std::move(*scratch);
      scratch.reset();
    }
    if (m.new_place.size() < keys_.size()) m.new_place.resize(keys_.size(), NOT_PLACED);
    m.cursors.assign(k.runs.size() + 1, 0);
    m.heads.assign(k.runs.size() + 1, KeyMerge::Head{});
    m.out.reserve(k.main.size() + total);
    m.first_run = 0;
    m.run_count = k.runs.size();
    m.level = 0;
    m.tag = 0;
    m.full = true;
    k.merge = std::move(m);
    return true;
  }
  k.quiet = false;
  return false;
}

// C: advance the running merge by up to 256 consumed entries.
//
// The next entry comes from a heap of the sources' heads rather than a scan
// of every source per entry: a level merge may take hundreds of runs at once
// (after a burst of new keys, batches are placed before any merge starts),
// and a scan would make one step cost 256 times that many comparisons. The
// heap orders heads as the scan would pick them: by key, then by source, so
// equal keys still come from the earlier source first. Nothing changes a
// source within a step but the step itself, so only the source an entry was
// taken from needs its stale entries skipped again.
bool Postings::merge_step(TidyGarbage& garbage) {
  KeyOrder& k = key_order_;
  KeyMerge& m = *k.merge;
  const std::size_t sources = m.cursors.size();
  // Source s: its ids and the place that makes an entry at position i current.
  auto ids_of = [&](std::size_t s) -> const std::vector<uint32_t>& {
    if (m.full) return s == 0 ? k.main : k.runs[s - 1].ids;
    return k.runs[m.first_run + s].ids;
  };
  auto current = [&](std::size_t s, uint64_t i, uint32_t id) {
    const int32_t p = k.place_of(id);
    if (m.full && s == 0) return p == static_cast<int32_t>(i);
    return p == (m.full ? k.runs[s - 1].tag : k.runs[m.first_run + s].tag);
  };
  uint64_t consumed = 0;
  // Moves source s past stale entries and caches its head's prefix; false
  // when the step's allowance ran out meanwhile. Stale entries count too: a
  // step stays bounded however many removed ids a source still holds.
  auto settle = [&](std::size_t s) {
    const std::vector<uint32_t>& ids = ids_of(s);
    uint64_t& c = m.cursors[s];
    while (c < ids.size() && !current(s, c, ids[c])) {
      ++c;
      if (++consumed >= MERGE_STEP_ENTRIES) return false;
    }
    KeyMerge::Head& h = m.heads[s];
    if (c < ids.size() && h.position != c) {
      h.position = c;
      h.prefix = key_prefix(key_of(keys_, ids[c]));
    }
    return true;
  };
  // Whether source a's head comes after source b's.
  auto after = [&](std::size_t a, std::size_t b) {
    const KeyMerge::Head& x = m.heads[a];
    const KeyMerge::Head& y = m.heads[b];
    if (x.prefix != y.prefix) return x.prefix > y.prefix;
    const int c = compare_keys(key_of(keys_, ids_of(a)[m.cursors[a]]), key_of(keys_, ids_of(b)[m.cursors[b]]));
    return c != 0 ? c > 0 : a > b;
  };
  std::vector<uint32_t> heap;
  heap.reserve(sources);
  for (std::size_t s = 0; s < sources; ++s) {
    if (!settle(s)) return true;
    if (m.cursors[s] < ids_of(s).size()) heap.push_back(static_cast<uint32_t>(s));
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const std::size_t best = heap.back();
    heap.pop_back();
    const uint32_t id = ids_of(best)[m.cursors[best]++];
    if (m.full) {
      if (id >= m.new_place.size()) m.new_place.resize(uint64_t{id} + 1, NOT_PLACED);
      m.new_place[id] = static_cast<int32_t>(m.out.size());
    } else {
      k.set_place(id, m.tag);
    }
    m.out.push_back(id);
    if (++consumed >= MERGE_STEP_ENTRIES) return true;
    if (!settle(best)) return true;
    if (m.cursors[best] < ids_of(best).size()) {
      heap.push_back(static_cast<uint32_t>(best));
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }

  if (m.full) {
    for (uint64_t r = 0; r < m.run_count; ++r) garbage.runs.push_back(std::move(k.runs[r]));
    k.runs.erase(k.runs.begin(), k.runs.begin() + static_cast<std::ptrdiff_t>(m.run_count));
    m.new_place.resize(std::max<uint64_t>({m.new_place.size(), keys_.size(), k.place.size()}), NOT_PLACED);
    for (uint32_t id : m.changed) m.new_place[id] = k.place_of(id);
    garbage.places.push_back(std::move(k.place));
    garbage.ids.push_back(std::move(k.main));
    k.place = std::move(m.new_place);
    k.main = std::move(m.out);
  } else {
    Run merged{std::move(m.out), m.tag, m.level};
    const auto first = k.runs.begin() + static_cast<std::ptrdiff_t>(m.first_run);
    for (auto it = first; it != first + static_cast<std::ptrdiff_t>(m.run_count); ++it)
      garbage.runs.push_back(std::move(*it));
    k.runs.erase(first + 1, first + static_cast<std::ptrdiff_t>(m.run_count));
    k.runs[m.first_run] = std::move(merged);
  }
  k.merge.reset();
  return true;
}

bool Postings::tidy_step_with(std::optional<std::vector<int32_t>>& scratch, TidyGarbage& garbage) {
  KeyOrder& k = key_order_;
  bool work;
  if (k.unplaced.size() > BATCH - 1 || (k.quiet && !k.unplaced.empty())) {
    work = place_batch();
  } else if (!k.merge) {
    work = start_merge(scratch);
  } else {
    work = merge_step(garbage);
  }
  for (FieldPostings& f : fields_) {
    if (NumericPostings* num = f.numeric()) work = num->tidy_step(garbage.numeric) || work;
  }
  return work;
}

}  // namespace velmor::search::postings
