// search::catalogue: live search index definitions and the per-store
// catalogue that holds them with their aliases.
//
// An `IndexDef` is a declared schema (search/schema.h) made live: beside the
// declared parts it owns, shared between all its copies, the structures
// documents are indexed into: the postings (document ids, TAG and NUMERIC
// values), the text index, the per-document language map and one live
// vector index per VECTOR identifier. Copies (`clone`) are cheap: commands
// and backfills copy a definition under the catalogue's read lock and work
// on the copy after releasing it; the structures live until the last copy
// goes.
//
// `Indexes` is one store's catalogue: a map from name to definition holding
// index entries (the key equals the definition's `name`) and alias entries
// (a stub definition naming the target, with the target's database and
// document kind). `any_index` lets every write path skip search work with
// one atomic load while the store has no index.
//
// Stores find their catalogue by identity (`register_store`, `indexes_for`).
//
// Concurrency: the catalogue's reader/writer lock guards the map and the
// count of waiting first-index insertions. Hooks hold it shared for one key;
// FT commands hold it only to look up and copy, or to change entries, never
// while they walk the keyspace. `any_index` is written only under the write
// lock. Lock order: catalogue lock → shard lock → value lock → language map
// → postings lock → text index lock → vector index locks. The wait-out of held
// write-order keys of a first insertion runs with no catalogue lock held.
// A schema command hands its record to the replicas and the log before it
// lets the write lock go (commands/search/search.h, record_change), so that
// schema records leave in the order the changes were made; FT.DICTADD and
// FT.DICTDEL change the dictionaries under it for the same reason. A record
// takes only the stream taps' lock and channel locks, none of whose holders
// waits for this lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/thread_annotations.h"
#include "search/postings/postings_lock.h"
#include "search/schema.h"
#include "search/text/seeded_hash.h"
#include "search/text/stem.h"
#include "search/text/text_index.h"
#include "search/vector/live_index.h"
#include "store/store.h"
#include "types/shared_object.h"

namespace velmor::search {

// How a hook's field pairs relate to the document.
enum class IndexMode : uint8_t {
  Changed = 0,        // only these fields changed; others keep what is indexed
  Whole = 1,          // the whole document; fields not given are removed
  WholeKeepHnsw = 2,  // as Whole, but a key whose HNSW node holds this very vector keeps it
};

// The live index of one VECTOR identifier, and a new empty one for a field.
using LiveIndex = vector::LiveIndex;
LiveIndex live_index_for(const SchemaField& f);

// Document key text → its language, for documents whose language is not the
// index's default.
struct Languages {
  mutable types::RwLock lock;
  absl::flat_hash_map<std::string, text::Language, text::SeededHash, std::equal_to<>> map VELMOR_GUARDED_BY(lock);
};

using StringMap = std::map<std::string, std::vector<std::string>>;

struct IndexDef {
  std::string name;
  std::vector<std::string> prefixes;
  std::vector<SchemaField> fields;
  text::LanguageOptions language;
  std::optional<std::string> score_field;
  absl::flat_hash_map<std::string, LiveIndex, text::SeededHash, std::equal_to<>> vectors;
  StringMap synonyms;  // group id → terms
  std::shared_ptr<Languages> languages;
  text::SharedTextIndex text;
  postings::SharedPostings postings;
  uint64_t db = 0;
  std::shared_ptr<const std::vector<std::string>> stopwords;  // null: the built-in list
  double default_score = 1.0;
  DocKind key_type = DocKind::Hash;
  // When the definition was made (a process-wide sequence): snapshots list
  // indexes in this order, which is the order they were created or loaded.
  uint64_t order = 0;

  // Declared parts copied, live structures shared.
  IndexDef clone() const;
  // The declared schema (no aliases).
  IndexSchema schema() const;
  // The FT.CREATE words that recreate the declared definition.
  std::vector<std::string> create_args() const;
  // Those words up to the fields' (through SCHEMA): each field's own follow
  // as field_create_args gives them.
  std::vector<std::string> head_args() const;

  // Whether the key is under one of the prefixes (every key without any).
  bool covers_key(std::string_view key) const noexcept;
  // The first field whose attribute (AS name, else identifier) is `name`.
  static const SchemaField* field_by_attribute(const std::vector<SchemaField>& fields, std::string_view name);
  // Whether some TEXT field is indexed (has no NOINDEX).
  bool has_text() const noexcept;
  // Whether documents get postings: an indexed TEXT field, or any TAG or
  // NUMERIC field.
  bool has_postings() const noexcept;
  // The language of a document being indexed; records a non-default one.
  // `field_value` gives the value of a document field by name.
  template <class Lookup>
  text::Language language_of(std::string_view key, Lookup&& field_value) const {
    if (!language.language_field) return language.default_language;
    const text::Language l = language.of(field_value(*language.language_field));
    record_language(key, l);
    return l;
  }
  void record_language(std::string_view key, text::Language l) const;
};

// The words of one field in IndexDef::create_args, its identifier first.
std::vector<std::string> field_create_args(const SchemaField& f);

// The live definition of a declared schema (its aliases are left aside).
IndexDef into_def(IndexSchema schema);
// An alias stub naming `target`.
IndexDef alias_stub(const IndexDef& target);

using IndexMap = absl::flat_hash_map<std::string, IndexDef, text::SeededHash, std::equal_to<>>;

// The real index behind an index or alias name; none for an unknown name
// or an alias whose target has no entry.
std::optional<std::string> resolve_index_name(const IndexMap& map, std::string_view name);
// The index `name` stands for (an index, or an alias of one) when it
// belongs to database `db`; null otherwise. Valid while the map is.
const IndexDef* index_in_db(const IndexMap& map, std::string_view name, uint64_t db);
// The target of an alias entry whose target has an entry; none otherwise.
std::optional<std::string> alias_target(const IndexMap& map, std::string_view name);
// Creates or replaces the alias entry `alias` naming `target`.
void set_alias(IndexMap& map, std::string_view alias, const IndexDef& target);
inline bool is_index_entry(std::string_view key, const IndexDef& d) noexcept { return d.name == key; }

class Indexes;

// The catalogue's write lock; `any_index` is true while it is held and is
// recomputed when it is released.
class IndexesWriteGuard {
 public:
  IndexesWriteGuard(IndexesWriteGuard&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  IndexesWriteGuard& operator=(IndexesWriteGuard&&) = delete;
  ~IndexesWriteGuard();
  IndexMap& map() const noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

 private:
  friend class Indexes;
  explicit IndexesWriteGuard(Indexes* c) noexcept : c_(c) {}
  Indexes* c_;
};

class Indexes {
 public:
  Indexes();
  Indexes(const Indexes&) = delete;
  Indexes& operator=(const Indexes&) = delete;

  // Read without a lock by every write path.
  alignas(128) std::atomic<bool> any_index{false};

  // The write guard for a change that may add the first entry: waits for
  // writers that read `any_index` as false, unless the thread runs alone.
  // The refusal text when the wait could wait on the thread itself.
  std::variant<IndexesWriteGuard, std::string> write_to_add() VELMOR_NO_THREAD_SAFETY_ANALYSIS;
  // The write guard for changes that add no first index.
  IndexesWriteGuard write() VELMOR_NO_THREAD_SAFETY_ANALYSIS;

  // Runs f(const IndexMap&) under the read lock.
  template <class F>
  decltype(auto) read(F&& f) const VELMOR_EXCLUDES(lock_) {
    types::ReadGuard g(lock_);
    return std::forward<F>(f)(std::as_const(map_));
  }
  // A copy of the entry under `name` (index or alias stub).
  std::optional<IndexDef> copy_of(std::string_view name) const VELMOR_EXCLUDES(lock_);

  // Raw lock access for the hooks, which hold the read lock across a call.
  types::RwLock& lock() const VELMOR_RETURN_CAPABILITY(lock_) { return lock_; }
  const IndexMap& map_held() const VELMOR_REQUIRES_SHARED(lock_) { return map_; }

 private:
  friend class IndexesWriteGuard;
  void release_write() VELMOR_NO_THREAD_SAFETY_ANALYSIS;

  mutable types::RwLock lock_;
  IndexMap map_ VELMOR_GUARDED_BY(lock_);
  uint64_t adders_ VELMOR_GUARDED_BY(lock_) = 0;
};

// ---- the registry of catalogues by store ----

// Registers (replacing) the catalogue of the store.
void register_store(const store::Store& store, std::shared_ptr<Indexes> catalogue);
// The catalogue of the store with that identity, or null.
std::shared_ptr<Indexes> catalogue_for(uintptr_t store_identity);
// The store with that identity while it lives, or null.
store::Store store_for(uintptr_t store_identity);

}  // namespace velmor::search
