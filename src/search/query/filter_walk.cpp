/*
 * Finds the documents that a query tree matches and passes them to a callback. filter_each_while
 * picks the source of candidates: the planner, the postings or the INKEYS keys fill one list that
 * visit_candidate works through, while full_scan builds no list and visits the shards directly. A
 * listed key carries a flag saying whether its source already proved the match; without the flag,
 * the live document goes through eval. List walks and scans share the same stop rules: the
 * caller's `more` ends them with false, the deadline with true.
 */
#include "search/query/filter_walk.h"

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "keyspace/field_expiry.h"
#include "search/catalogue/catalogue.h"
#include "search/query/eval.h"
#include "search/query/stored_doc.h"
#include "types/key_bytes.h"
#include "types/shared_bytes.h"

namespace velmor::search::query {

namespace {
namespace walk_impl {

constexpr uint32_t CLOCK_EVERY = 1024;

// Holds the key and not the id because it outlives the postings guard under which it is made, and
// an id may be freed once that lock is released.
struct Candidate {
  types::shared_bytes::SharedBytes key;  // key text (the postings' own copy: no allocation)
  bool accept = false;  // matches without evaluating the tree
};

// Counts steps and reads the clock once per CLOCK_EVERY of them.
class Clock {
 public:
  explicit Clock(std::optional<int64_t> deadline) noexcept : deadline_(deadline) {}
  // One more item; true when the deadline has been reached.
  bool step() noexcept {
    if (!deadline_) return false;
    // The clock is first read on the 1024th step, so a deadline already in the past still lets
    // 1023 candidates through, and a shorter list never times out.
    if (++count_ < CLOCK_EVERY) return false;
    count_ = 0;
    return base::clock::mono_us() >= *deadline_;
  }

 private:
  std::optional<int64_t> deadline_;
  uint32_t count_ = 0;
};

// Candidates from the text postings; none when the dictionary cannot narrow
// the tree (or the index has no postings).
std::optional<std::vector<Candidate>> postings_candidates(const store::Store& store, uint64_t db,
                                                          const IndexDef& index, const Filter& filter) {
  if (!index.postings) return std::nullopt;
  // Listed before the postings lock: the watch table's mutex comes first.
  std::vector<std::string> watched;
  if (has_words(filter)) {
    for (const types::key_bytes::KeyBytes& k : keyspace::field_expiry::watched_keys(store, db))
      watched.emplace_back(types::key_bytes::text_of(k.view()).view());
  }
  postings::PostingsLock::ReadGuard g = index.postings->read();
  std::optional<TextCandidates> t = candidates(filter, index);
  if (!t) return std::nullopt;
  // The postings describe index.db, so an exact answer proves nothing about the same key text in
  // another database; there, each candidate goes through eval.
  const bool trusted = t->exact && index.db == db;
  postings::Bits recheck;
  if (trusted) {
    // A watched key that the index does not know has no id and is skipped; the others lose their
    // accept flag and are tested against their live fields.
    for (const std::string& k : watched)
      if (const std::optional<uint32_t> id = g->key_ids().get(k)) recheck.set(*id);
  }
  std::vector<Candidate> out;
  const std::span<const types::shared_bytes::SharedBytes> keys = g->keys();
  for (uint32_t id : t->ids.iter()) {
    // Stopping here, instead of skipping one id, relies on the ids coming out in ascending order.
    if (id >= keys.size()) break;
    if (!keys[id]) continue;  // freed id
    out.push_back({keys[id], trusted && !recheck.test(id)});
  }
  return out;
}

// Visits one candidate: look-up, kind, fields, tree, callback. `check_prefix`
// for candidates that did not come from the planner.
void visit_candidate(const store::Store& store, uint64_t db, const IndexDef& index, const Filter& filter,
           const Candidate& c, bool check_prefix, OnMatch on_match) {
  const std::string_view key = c.key.view();
  if (check_prefix && !covers(index.prefixes, key)) return;
  const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(key);
  // Looked up afresh, since the key may have been deleted, overwritten or expired after the list
  // was built.
  const std::optional<types::VelmorValue> v = stored_doc::live_value(store, db, bytes.view());
  if (!v) return;
  stored_doc::with_document(*v, index.key_type, index.fields,
                            [&](const DocFields& fields, const nlohmann::ordered_json* json) {
                              // The callback gets a view of the key and references to the fields,
                              // so it must copy what it wants to keep.
                              if (c.accept || eval(filter, fields)) on_match(key, fields, json);
                            });
}

// Every document of the database under the index's prefixes, shard by shard,
// each shard's read lock held while its entries are visited.
bool full_scan(const store::Store& store, uint64_t db, const IndexDef& index, const Filter& filter,
               std::optional<int64_t> deadline, OnMatch on_match, WantsMore more) {
  const store::Db& shards = (*store)[db];
  // Declared outside the shard loop, so the count runs on from one shard to the next and many
  // small shards cannot put off the clock read.
  uint64_t since_test = 0;
  for (const std::shared_ptr<store::ShardLock>& shard : *shards) {
    store::ShardRead r = shard->read();
    const store::shard_map::ShardMap& map = r.map();
    // Entries past their deadline can still sit in the map. The set is taken once per shard, so a
    // key that expires while its shard is being visited is not skipped here.
    const TextSet expired = expired_in(map);
    const std::size_t buckets = map.bucket_count();
    for (std::size_t i = 0; i < buckets; ++i) {
      const std::optional<store::entry::Slot> slot = map.slot_at(i);
      if (!slot) continue;
      if (!more()) return false;
      // The deadline is tested before each run of CLOCK_EVERY entries.
      if (deadline && since_test >= CLOCK_EVERY) {
        since_test = 0;
        if (base::clock::mono_us() >= *deadline) return true;
      }
      // Counts occupied slots, including those skipped below as expired, outside the prefixes or
      // inline, so a scan that matches little still reaches the clock.
      ++since_test;
      const store::entry::Entry& e = *slot->entry();
      const std::string_view key = e.key();
      const types::key_bytes::MaybeOwned text = types::key_bytes::text_of(key);
      if (!expired.empty() && expired.contains(text.view())) continue;
      if (!index.covers_key(key)) continue;
      const store::shard_map::ValueRef ref = e.view();
      if (ref.is_inline()) continue;  // an inline string is no document
      stored_doc::with_document(ref.value(), index.key_type, index.fields,
                                [&](const DocFields& fields, const nlohmann::ordered_json* json) {
                                  if (eval(filter, fields)) on_match(text.view(), fields, json);
                                });
    }
  }
  return false;
}

}  // namespace walk_impl
}  // namespace

bool filter_each(const store::Store& store, uint64_t db, const IndexDef& index, const Filter& filter,
                 const InKeys* in_keys, std::optional<int64_t> deadline, OnMatch on_match) {
  return filter_each_while(store, db, index, filter, in_keys, deadline, on_match, [] { return true; });
}

bool filter_each_while(const store::Store& store, uint64_t db, const IndexDef& index, const Filter& filter,
                       const InKeys* in_keys, std::optional<int64_t> deadline, OnMatch on_match, WantsMore more) {
  using namespace walk_impl;
  // An unknown database gives no matches and no timeout. The test must precede full_scan, which
  // indexes the store by db.
  if (db >= store->size()) return false;
  std::vector<Candidate> list;
  bool check_prefix = true;
  if (std::optional<QueryPlan> p = plan(store, db, index, filter, in_keys)) {
    // The planner applied INKEYS and re-checked watched hashes itself.
    for (types::shared_bytes::SharedBytes& k : keys_of(index, p->ids)) list.push_back({std::move(k), p->exact});
    check_prefix = false;
  } else if (std::optional<std::vector<Candidate>> c = postings_candidates(store, db, index, filter)) {
    list = std::move(*c);
    if (in_keys) std::erase_if(list, [&](const Candidate& x) { return !in_keys->contains(x.key.view()); });
  } else if (in_keys) {
    // These names come from the query and may lie outside the index or not exist, so check_prefix
    // stays true and the accept flag false.
    for (const std::string& k : *in_keys) list.push_back({types::shared_bytes::SharedBytes::make(k), false});
  } else {
    return full_scan(store, db, index, filter, deadline, on_match, more);
  }
  Clock clock(deadline);
  for (const Candidate& c : list) {
    // Asked before the clock, so a caller that has enough gets false even if the deadline has
    // passed as well.
    if (!more()) return false;
    if (clock.step()) return true;
    visit_candidate(store, db, index, filter, c, check_prefix, on_match);
  }
  return false;
}

// Recurses into left children and loops along right ones, so stack depth follows left nesting
// alone. And(a, And(b, Text)) tests a and b with one call each and reaches Text in the loop.
bool has_words(const Filter& filter) noexcept {
  const Filter* f = &filter;
  for (;;) {
    if (const auto* a = f->as<And>()) {
      if (has_words(*a->left)) return true;
      f = a->right.get();
    } else if (const auto* o = f->as<Or>()) {
      if (has_words(*o->left)) return true;
      f = o->right.get();
    } else {
      return f->is<Text>();
    }
  }
}

TextSet expired_in(const store::shard_map::ShardMap& map) {
  TextSet out;
  if (map.ttl.len() == 0) return out;
  for (const types::key_bytes::KeyBytes& k : map.due(store::shard_map::now_at(map)).first)
    out.emplace(types::key_bytes::text_of(k.view()).view());
  return out;
}

// An And passes when all its operands pass; other nodes are judged by type, and Or and Text give
// false. And(Numeric, Tag with one value) gives true on an index without text fields and false on
// one with them, because the Tag then fails.
bool every_match_scores_the_same(const Filter& filter, bool has_text_fields) noexcept {
  const Filter* f = &filter;
  while (const auto* a = f->as<And>()) {
    if (!every_match_scores_the_same(*a->left, has_text_fields)) return false;
    f = a->right.get();
  }
  // These pass whatever the schema, and what stands below a Not is not examined.
  if (f->is<Numeric>() || f->is<NumericNot>() || f->is<Not>() || f->is<Nothing>()) return true;
  // Several values or a prefix can be satisfied in different ways by different documents, so just
  // a single plain value qualifies.
  if (const auto* t = f->as<Tag>()) return !has_text_fields && t->values.size() == 1 && t->prefixes.empty();
  if (f->is<All>()) return !has_text_fields;
  return false;
}

}  // namespace velmor::search::query
