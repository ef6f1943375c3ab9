#include "store/store.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "store/expiry_hooks.h"
#include "types/value.h"

namespace velmor::store {

namespace {

// Broken internal invariants end the process in every build: carrying on with a
// wrong database or a half-swapped keyspace would corrupt data silently.
[[noreturn]] __attribute__((format(printf, 1, 2))) void broken(const char* what, ...) {
  std::fprintf(stderr, "velmor: broken invariant: ");
  va_list args;
  va_start(args, what);
  std::vfprintf(stderr, what, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

// Slot capacity above which a flush drops the table whole instead of emptying
// it: freeing one large block beats resetting every control byte, while small
// tables are worth keeping for the keys that come back.
constexpr std::size_t KEEP_TABLE_UP_TO = 127;

}  // namespace

// --- ShardLock and its guards -----------------------------------------------

ShardWrite ShardLock::write() {
  lock_.lock();
  map_.now_cache = -1;
  return ShardWrite(*this);
}

ShardWrite ShardLock::write_after_spinning() {
  lock_.lock_after_spinning();
  map_.now_cache = -1;
  return ShardWrite(*this);
}

ShardRead ShardLock::read() {
  lock_.lock_shared();
  return ShardRead(*this);
}

void ShardLock::announce(std::span<const types::key_bytes::KeyBytes> keys) const {
  if (!identity_set_ || keys.empty()) return;
  lazy_expiry::announce_written_over(identity_.store, identity_.db, keys);
}

void ShardLock::set_identity(Identity id) noexcept {
  if (identity_set_) broken("shard identity set twice");
  identity_ = id;
  identity_set_ = true;
}

void ShardWrite::release() {
  ShardLock& s = *s_;
  shard_map::ShardMap& m = s.map_;
  m.now_cache = 0;
  // Stored only when changed: these lines are read by every expiry and
  // eviction pass, and a needless store would bounce them between cores.
  const uint64_t deadlines = m.ttl.len();
  if (s.deadline_count_.load(std::memory_order_relaxed) != deadlines)
    s.deadline_count_.store(deadlines, std::memory_order_relaxed);
  const uint64_t field_hashes = m.field_hash_count();
  if (s.field_hash_count_.load(std::memory_order_relaxed) != field_hashes)
    s.field_hash_count_.store(field_hashes, std::memory_order_relaxed);
  const uint8_t has_keys = m.len() != 0 ? 1 : 0;
  if (s.has_keys_.load(std::memory_order_relaxed) != has_keys)
    s.has_keys_.store(has_keys, std::memory_order_relaxed);
  if (m.expired_on_write.empty()) {
    s_ = nullptr;
    s.lock_.unlock();
    return;
  }
  unlock_and_announce();
}

void ShardWrite::unlock_and_announce() {
  ShardLock& s = *s_;
  s_ = nullptr;
  std::vector<types::key_bytes::KeyBytes> keys;
  keys.swap(s.map_.expired_on_write);
  s.lock_.unlock();
  // Without the lock: what the announcement triggers (events, WATCH, tracking,
  // propagation under the write-order stripes) may take store locks itself.
  s.announce(keys);
}

// --- Shape and shard choice -----------------------------------------------

std::size_t shard_count_for(unsigned hardware_threads) noexcept {
  if (hardware_threads == 0) return 64;
  return std::bit_ceil(std::size_t{8} * hardware_threads);
}

std::size_t default_shard_count() noexcept {
  return shard_count_for(std::thread::hardware_concurrency());
}

Store new_store(std::size_t db_count) { return new_store(db_count, default_shard_count()); }

Store new_store(std::size_t db_count, std::size_t shard_count) {
  if (shard_count == 0 || !std::has_single_bit(shard_count))
    broken("shard count %zu is not a power of two", shard_count);
  auto dbs = std::make_shared<std::vector<Db>>();
  dbs->reserve(db_count);
  for (std::size_t d = 0; d < db_count; ++d) {
    auto shards = std::make_shared<std::vector<std::shared_ptr<ShardLock>>>();
    shards->reserve(shard_count);
    for (std::size_t i = 0; i < shard_count; ++i) shards->push_back(std::make_shared<ShardLock>());
    dbs->push_back(std::move(shards));
  }
  const uintptr_t identity = reinterpret_cast<uintptr_t>(dbs.get());
  for (std::size_t d = 0; d < db_count; ++d) {
    for (const auto& shard : *(*dbs)[d]) shard->set_identity({identity, static_cast<uint32_t>(d)});
  }
  return dbs;
}

const Db& db_of(const Store& s, std::size_t db) {
  if (db >= s->size()) broken("database index %zu out of range (%zu databases)", db, s->size());
  return (*s)[db];
}

ShardLock& shard_for(const Store& s, std::size_t db, std::string_view key) {
  const Db& d = db_of(s, db);
  return *(*d)[shard_of(key, d->size())];
}

// --- Flushes and staging swap ----------------------------------------------

Cleared clear_db(const Db& db) {
  Cleared out;
  for (const auto& shard : *db) {
    ShardWrite w = shard->write();
    shard_map::ShardMap& m = w.map();
    const uint64_t k = m.len();
    const uint64_t c = m.capacity();
    if (c > KEEP_TABLE_UP_TO) {
      shard_map::ShardMap old;
      std::swap(old, m);  // `m` is now a fresh map; `old` is disposed of here
      out.discarded_capacity += c;
    } else {
      m.clear();
    }
    w.release();
    out.keys_removed += k;
    out.values_freed += k;
  }
  return out;
}

Cleared clear_store(const Store& s) {
  Cleared sum;
  for (const Db& db : *s) {
    Cleared one = clear_db(db);
    sum.keys_removed += one.keys_removed;
    sum.values_freed += one.values_freed;
    sum.discarded_capacity += one.discarded_capacity;
  }
  return sum;
}

TakenDb take_db(const Db& db) {
  TakenDb out;
  out.maps.reserve(db->size());
  for (const auto& shard : *db) {
    ShardWrite w = shard->write();
    shard_map::ShardMap& m = w.map();
    const uint64_t k = m.len();
    const uint64_t c = m.capacity();
    if (c > KEEP_TABLE_UP_TO) {
      out.maps.emplace_back();
      out.discarded_capacity += c;
    } else if (c == 0) {
      out.maps.emplace_back();  // the old map had no storage; neither does the new
    } else {
      out.maps.emplace_back(static_cast<std::size_t>(c));
    }
    std::swap(out.maps.back(), m);
    out.maps.back().now_cache = 0;  // the taken map leaves the hold with the old clock
    w.release();
    out.keys_removed += k;
    out.values_freed += k;
  }
  return out;
}

void swap_kv_with_staging(const Store& live, const Store& staging) {
  if (live.get() == staging.get()) broken("staging store is the live store");
  if (live->size() != staging->size()) broken("staging store db count mismatch");
  for (std::size_t d = 0; d < live->size(); ++d) {
    const Db& ldb = (*live)[d];
    const Db& sdb = (*staging)[d];
    if (ldb->size() != sdb->size()) broken("staging shard count mismatch");
    for (std::size_t i = 0; i < ldb->size(); ++i) {
      ShardWrite lw = (*ldb)[i]->write();
      ShardWrite sw = (*sdb)[i]->write();
      std::swap(lw.map(), sw.map());
      sw.release();
      lw.release();
    }
  }
}

// --- Time-series label index ------------------------------------------------

TsLabelIndex::TsLabelIndex() = default;

TsLabelIndex::Map& TsLabelIndex::Content::db_mut(uint64_t d) {
  auto it = dbs.find(d);
  if (it == dbs.end()) it = dbs.emplace(d, new_map()).first;
  return it->second;
}

TsLabelIndex::KeySet TsLabelIndex::new_key_set() {
  return KeySet(0, types::LabelHash::fresh());
}

TsLabelIndex::Map TsLabelIndex::new_map() { return Map(0, types::LabelHash::fresh()); }

void rebuild_ts_label_index(const Store& s, TsLabelIndex& index) {
  TsLabelIndex::Content fresh;
  std::string text;
  for (std::size_t d = 0; d < s->size(); ++d) {
    for (const auto& shard : *(*s)[d]) {
      ShardRead r = shard->read();
      r.map().for_each_entry([&](const entry::Entry& e) {
        if (e.kind() != entry::KIND_BOXED || e.boxed().kind() != types::Kind::TimeSeries) return;
        auto& series = e.boxed().object<types::TsInner>();
        types::ReadGuard g(series.lock);
        if (series.value.labels.empty()) return;
        types::key_bytes::MaybeOwned key_text = types::key_bytes::text_of(e.key());
        TsLabelIndex::Map& m = fresh.db_mut(d);
        for (const auto& [name, value] : series.value.labels) {
          text.assign(name);
          text += '=';
          text += value;
          auto it = m.find(text);
          if (it == m.end()) it = m.emplace(text, TsLabelIndex::new_key_set()).first;
          it->second.emplace(key_text.view());
        }
      });
    }
  }
  // All shard locks are released by now: the index's lock comes after them.
  index.write([&](TsLabelIndex::Content& c) {
    fresh.additions = c.additions + 1;
    std::swap(c, fresh);
  });
  // `fresh` holds the old contents, dropped outside the index's lock.
}

void clear_ts_label_index(TsLabelIndex& index) {
  TsLabelIndex::Content old;
  index.write([&](TsLabelIndex::Content& c) { std::swap(old.dbs, c.dbs); });
}

void clear_ts_label_index_db(TsLabelIndex& index, uint64_t db) {
  TsLabelIndex::Map old;
  index.write([&](TsLabelIndex::Content& c) {
    auto it = c.dbs.find(db);
    if (it == c.dbs.end()) return;
    old = std::move(it->second);
    c.dbs.erase(it);
  });
}

void swap_ts_label_index_dbs(TsLabelIndex& index, uint64_t a, uint64_t b) {
  if (a == b) return;
  index.write([&](TsLabelIndex::Content& c) {
    auto ia = c.dbs.find(a);
    auto ib = c.dbs.find(b);
    std::optional<TsLabelIndex::Map> ma, mb;
    if (ia != c.dbs.end()) ma = std::move(ia->second);
    if (ib != c.dbs.end()) mb = std::move(ib->second);
    c.dbs.erase(a);
    c.dbs.erase(b);
    if (ma) c.dbs.emplace(b, std::move(*ma));
    if (mb) c.dbs.emplace(a, std::move(*mb));
    // Keys changed databases: a reader that looked before must not withdraw.
    ++c.additions;
  });
}

}  // namespace velmor::store
