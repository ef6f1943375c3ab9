/*
 * Turns declared schemas into live definitions and back into schemas or FT.CREATE words, resolves
 * names in the catalogue's map, and runs the write side of its lock. An alias is an entry whose
 * definition carries another name than its key, and the lookups rely on that. Write guards raise
 * `any_index` when they are made and recompute it when they are released. A registry under its own
 * mutex maps a store's identity to its catalogue.
 */
#include "search/catalogue/catalogue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/thread_annotations.h"
#include "sync/command_gate.h"
#include "sync/tag_locks.h"
#include "sync/write_order.h"

namespace velmor::search {

LiveIndex live_index_for(const SchemaField& f) {
  if (f.algorithm == Algorithm::Hnsw) return LiveIndex::of(vector::HnswIndex::make(f.m, f.ef_construction));
  return LiveIndex::of(vector::VectorIndex::make());
}

// The vector loop and the postings read schema.fields, so both must run before the fields are
// moved into the definition. Alias stubs take a sequence number too, so the numbers of real
// indexes start at 1 or later and may have gaps.
IndexDef into_def(IndexSchema schema) {
  static std::atomic<uint64_t> made{0};
  IndexDef d;
  d.order = made.fetch_add(1, std::memory_order_relaxed) + 1;
  // Keyed by identifier, not attribute: two VECTOR fields on one identifier end up with one live
  // index, built from the later field's parameters.
  for (const SchemaField& f : schema.fields)
    if (f.type == FieldType::Vector) d.vectors.insert_or_assign(f.identifier, live_index_for(f));
  d.postings = postings::PostingsLock::make(schema.fields);
  d.text = text::make_text_index();
  d.languages = std::make_shared<Languages>();
  if (schema.stopwords) d.stopwords = std::make_shared<const std::vector<std::string>>(std::move(*schema.stopwords));
  d.name = std::move(schema.name);
  d.prefixes = std::move(schema.prefixes);
  d.fields = std::move(schema.fields);
  // A language number outside the table falls back to English.
  d.language.default_language = static_cast<text::Language>(schema.language < LANGUAGES ? schema.language : ENGLISH);
  d.language.language_field = std::move(schema.language_field);
  d.score_field = std::move(schema.score_field);
  d.synonyms = std::move(schema.synonyms);
  d.db = schema.db;
  d.default_score = schema.score;
  d.key_type = schema.kind;
  return d;
}

// Only the name, database and kind come from the target. The stub's structures are new and empty,
// so it must be resolved to its target before documents are looked up.
IndexDef alias_stub(const IndexDef& target) {
  IndexSchema s;
  s.name = target.name;
  s.db = target.db;
  s.kind = target.key_type;
  return into_def(std::move(s));
}

IndexDef IndexDef::clone() const {
  IndexDef d;
  d.name = name;
  d.prefixes = prefixes;
  d.fields = fields;
  d.language = language;
  d.score_field = score_field;
  for (const auto& [k, v] : vectors) d.vectors.emplace(k, v);
  d.synonyms = synonyms;
  d.languages = languages;
  d.text = text;
  d.postings = postings;
  d.db = db;
  d.stopwords = stopwords;
  d.default_score = default_score;
  d.key_type = key_type;
  d.order = order;
  return d;
}

IndexSchema IndexDef::schema() const {
  IndexSchema s;
  s.name = name;
  s.db = db;
  s.kind = key_type;
  s.prefixes = prefixes;
  s.fields = fields;
  // Null stays unset, which differs from an empty list: that one comes back as STOPWORDS 0.
  if (stopwords) s.stopwords = *stopwords;
  s.language = static_cast<uint8_t>(language.default_language);
  s.language_field = language.language_field;
  s.score = default_score;
  s.score_field = score_field;
  s.synonyms = synonyms;
  return s;
}

namespace {

std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::trunc(v) == v && std::fabs(v) < 9.2e18) return std::to_string(static_cast<int64_t>(v));
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

std::string_view metric_name(Metric m) {
  switch (m) {
    case Metric::Cosine: return "COSINE";
    case Metric::Ip: return "IP";
    default: return "L2";
  }
}

}  // namespace

std::vector<std::string> field_create_args(const SchemaField& f) {
  std::vector<std::string> w;
  w.push_back(f.identifier);
  if (f.options.attribute) w.insert(w.end(), {"AS", *f.options.attribute});
  switch (f.type) {
    case FieldType::Text: w.emplace_back("TEXT"); break;
    case FieldType::Tag: w.emplace_back("TAG"); break;
    case FieldType::Numeric: w.emplace_back("NUMERIC"); break;
    case FieldType::Vector: {
      w.emplace_back("VECTOR");
      const bool hnsw = f.algorithm == Algorithm::Hnsw;
      // The "6" and "12" count the words that follow: TYPE, DIM and DISTANCE_METRIC with their
      // values make 6, and the three HNSW parameters with theirs add 6 more. A parameter added
      // here must raise the count.
      w.insert(w.end(), {hnsw ? "HNSW" : "FLAT", hnsw ? "12" : "6", "TYPE", std::string(vector_type_name(f.vector_type)),
                         "DIM", std::to_string(f.dim), "DISTANCE_METRIC", std::string(metric_name(f.metric))});
      if (hnsw)
        w.insert(w.end(), {"M", std::to_string(f.m), "EF_CONSTRUCTION", std::to_string(f.ef_construction),
                           "EF_RUNTIME", std::to_string(f.ef_runtime)});
      break;
    }
  }
  for (std::string& o : f.options.words(f.type)) w.push_back(std::move(o));
  return w;
}

std::vector<std::string> IndexDef::create_args() const {
  std::vector<std::string> w = head_args();
  for (const SchemaField& f : fields)
    for (std::string& word : field_create_args(f)) w.push_back(std::move(word));
  return w;
}

// Parts at their default (no prefixes, English, null stopwords, score 1) are left out. Synonym
// groups are not among these words; schema() carries them.
std::vector<std::string> IndexDef::head_args() const {
  std::vector<std::string> w{"FT.CREATE", name, "ON", key_type == DocKind::Json ? "JSON" : "HASH"};
  if (!prefixes.empty()) {
    w.emplace_back("PREFIX");
    w.push_back(std::to_string(prefixes.size()));
    w.insert(w.end(), prefixes.begin(), prefixes.end());
  }
  if (language.default_language != text::Language::English) {
    w.emplace_back("LANGUAGE");
    w.emplace_back(language_name(static_cast<uint8_t>(language.default_language)));
  }
  if (language.language_field) w.insert(w.end(), {"LANGUAGE_FIELD", *language.language_field});
  if (stopwords) {
    w.emplace_back("STOPWORDS");
    w.push_back(std::to_string(stopwords->size()));
    w.insert(w.end(), stopwords->begin(), stopwords->end());
  }
  if (!(default_score == 1.0)) w.insert(w.end(), {"SCORE", shortest(default_score)});
  if (score_field) w.insert(w.end(), {"SCORE_FIELD", *score_field});
  w.emplace_back("SCHEMA");
  return w;
}

// Prefixes compare byte by byte: "user:" covers "user:1" but not "user". An empty string among
// them covers every key.
bool IndexDef::covers_key(std::string_view key) const noexcept {
  if (prefixes.empty()) return true;
  for (const std::string& p : prefixes)
    if (key.size() >= p.size() && key.compare(0, p.size(), p) == 0) return true;
  return false;
}

// A field declared with AS answers to that name and not to its identifier. The result points into
// `fields`, so it is valid only while that vector is unchanged.
const SchemaField* IndexDef::field_by_attribute(const std::vector<SchemaField>& fields, std::string_view name) {
  for (const SchemaField& f : fields)
    if ((f.options.attribute ? *f.options.attribute : f.identifier) == name) return &f;
  return nullptr;
}

bool IndexDef::has_text() const noexcept {
  for (const SchemaField& f : fields)
    if (f.type == FieldType::Text && !f.options.noindex) return true;
  return false;
}

bool IndexDef::has_postings() const noexcept {
  for (const SchemaField& f : fields)
    if ((f.type == FieldType::Text && !f.options.noindex) || f.type == FieldType::Tag || f.type == FieldType::Numeric)
      return true;
  return false;
}

// A missing entry means the default language, so a document that returns to the default must lose
// its entry or its old language would stay. The map is shared by all clones, so a record made
// through a copy reaches the catalogue's own definition.
void IndexDef::record_language(std::string_view key, text::Language l) const {
  types::WriteGuard g(languages->lock);
  if (l == language.default_language) {
    auto it = languages->map.find(key);
    if (it != languages->map.end()) languages->map.erase(it);
  } else {
    languages->map.insert_or_assign(std::string(key), l);
  }
}

// An index entry resolves to itself; an alias takes one step to its target. The name is returned
// as a copy, so it stays usable after the catalogue lock is released.
std::optional<std::string> resolve_index_name(const IndexMap& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  if (!map.contains(it->second.name)) return std::nullopt;
  return it->second.name;
}

const IndexDef* index_in_db(const IndexMap& map, std::string_view name, uint64_t db) {
  const std::optional<std::string> real = resolve_index_name(map, name);
  if (!real) return nullptr;
  const auto it = map.find(*real);
  return it == map.end() || it->second.db != db ? nullptr : &it->second;
}

std::optional<std::string> alias_target(const IndexMap& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end() || it->second.name == name) return std::nullopt;
  if (!map.contains(it->second.name)) return std::nullopt;
  return it->second.name;
}

void set_alias(IndexMap& map, std::string_view alias, const IndexDef& target) {
  map.insert_or_assign(std::string(alias), alias_stub(target));
}

// ---- the catalogue ----

Indexes::Indexes() = default;

IndexesWriteGuard::~IndexesWriteGuard() {
  if (c_) c_->release_write();
}

IndexMap& IndexesWriteGuard::map() const noexcept { return c_->map_; }

// The flag is computed before unlocking, while the map cannot change. Counting `adders_` keeps it
// true when another guard is released over an empty map during a first insertion's wait; otherwise
// new writers would skip index work just before that index arrives.
void Indexes::release_write() {
  any_index.store(!map_.empty() || adders_ != 0, std::memory_order_release);
  lock_.unlock();
}

IndexesWriteGuard Indexes::write() {
  lock_.lock();
  any_index.store(true, std::memory_order_release);
  return IndexesWriteGuard(this);
}

std::variant<IndexesWriteGuard, std::string> Indexes::write_to_add() {
  lock_.lock();
  // With an entry in the map the flag is already true, and a thread running alone has no other
  // writers to wait for, so neither case needs the wait.
  if (!map_.empty() || sync::command_gate::ALONE) {
    any_index.store(true, std::memory_order_release);
    return IndexesWriteGuard(this);
  }
  // The thread might wait on itself here, so it is refused before the flag or the count is
  // touched.
  if (sync::tag_locks::BESIDE_OTHERS || sync::write_order::HELD == sync::write_order::HELD_STRIPES) {
    lock_.unlock();
    return std::string(
        "ERR the first search index cannot be created from a script that runs beside other scripts "
        "(lua-parallel-scripts): create it outside the script");
  }
  // The order matters: the flag first, so new writers see it; then the count, so no release clears
  // it; then the unlock, because a key holder whose hook needs the read lock could not finish
  // while this thread waited with the write lock.
  any_index.store(true, std::memory_order_release);
  ++adders_;
  lock_.unlock();
  // Writers that read `any_index` as false before it was set hold their keys
  // until their write is done: waiting out every key held now waits them out.
  sync::write_order::wait_out_holders();
  // Other guards may have changed the map during the wait, so callers must check names under the
  // returned guard. The count can drop now, as this guard's release recomputes the flag.
  lock_.lock();
  --adders_;
  return IndexesWriteGuard(this);
}

std::optional<IndexDef> Indexes::copy_of(std::string_view name) const {
  types::ReadGuard g(lock_);
  auto it = map_.find(name);
  if (it == map_.end()) return std::nullopt;
  return it->second.clone();
}

// ---- registry ----

namespace {

struct Registered {
  uintptr_t identity;
  // Weak, so that registration does not keep a store alive; the catalogue is held strongly and
  // stays until it is replaced.
  std::weak_ptr<const std::vector<store::Db>> store;
  std::shared_ptr<Indexes> catalogue;
};

base::Mutex STORES_MU;
std::vector<Registered>& stores() VELMOR_REQUIRES(STORES_MU) {
  static std::vector<Registered> r;
  return r;
}

}  // namespace

void register_store(const store::Store& s, std::shared_ptr<Indexes> catalogue) {
  const uintptr_t identity = store::identity_of(s);
  // Declared before the lock guard and so destroyed after it: if this was the last reference to
  // the replaced catalogue, it is torn down with STORES_MU already free.
  std::shared_ptr<Indexes> old;
  const base::MutexLock g(STORES_MU);
  for (Registered& r : stores())
    if (r.identity == identity) {
      r.store = s;
      old = std::exchange(r.catalogue, std::move(catalogue));
      return;
    }
  stores().push_back(Registered{identity, s, std::move(catalogue)});
}

std::shared_ptr<Indexes> catalogue_for(uintptr_t identity) {
  const base::MutexLock g(STORES_MU);
  for (const Registered& r : stores())
    if (r.identity == identity) return r.catalogue;
  return nullptr;
}

store::Store store_for(uintptr_t identity) {
  const base::MutexLock g(STORES_MU);
  for (const Registered& r : stores())
    if (r.identity == identity) return r.store.lock();
  return nullptr;
}

}  // namespace velmor::search
