/*
 * Turns a stream of key records into batched writes to the store, spread over up to six threads.
 * The put, erase and deadline calls append to the open batch of the key's database and shard; a
 * full batch moves through `send` to a queue, and `run` takes it from there to `install`, which
 * replays its records against one shard. Emptied batches return through `spare` to be filled
 * again. Without a running thread, `send` installs on the calling thread instead. `finish` must
 * run before the state goes away, since the threads hold pointers into it; the destructor sees to
 * that.
 */
#include "persistence/snapshot/bulk_install.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/cond_var.h"
#include "base/loglevel.h"
#include "persistence/snapshot/files.h"
#include "store/expiry_hooks.h"
#include "store/shard_map.h"
#include "types/shared_bytes.h"

namespace velmor::persistence::snapshot {

namespace {

constexpr unsigned MAX_INSTALLERS = 6;
// A batch goes to its installer at this many bytes or records.
constexpr std::size_t FLUSH_BYTES = 64 * 1024;
constexpr std::size_t FLUSH_RECORDS = 1024;
// Batches waiting per installer before the reader waits.
constexpr std::size_t MAX_WAITING = 8;

enum class Op : uint8_t { String, Value, Erase, Deadline, Raw };

// One step to replay on a shard. It holds lengths rather than pointers because the batch's `bytes`
// may move while it grows; `install` finds each key and body by walking the buffer in record
// order.
struct Record {
  std::size_t key_len;
  std::size_t value_len;  // String and Raw
  uint64_t deadline;      // with has_deadline, and for Deadline
  Op op;
  bool has_deadline;
  // Raw only:
  uint8_t code = 0;
  bool flag = false;
  BulkInstaller::Build build = nullptr;
  uint64_t record = 0;
};

struct Batch {
  uint64_t db = 0;
  std::size_t shard = 0;
  std::size_t reserve = 0;  // keys to size an empty shard for, 0 none
  std::string bytes;        // each record's key, then a String's value
  std::vector<Record> records;
  std::vector<types::VelmorValue> values;  // the Value records' values, in order

  // Readies the batch for reuse. `db` and `shard` stay stale until `batch_for` sets them, while
  // `reserve` must go back to 0 or the next shard would be sized by a guess meant for this one.
  void clear() {
    reserve = 0;
    bytes.clear();
    records.clear();
    values.clear();
  }
};

// Leaves one hardware thread to the reader: 4 give 3 installers, 16 are capped at 6, and 1 or an
// unknown count (0) gives 1.
unsigned installer_count() noexcept {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<unsigned>(hw > 1 ? hw - 1 : 1, 1, MAX_INSTALLERS);
}

}  // namespace

struct BulkInstaller::State {
  struct Queue {
    base::Mutex mu;
    base::CondVar ready;  // a batch came, or the end
    base::CondVar room;   // a batch was taken, or one was installed
    std::deque<std::unique_ptr<Batch>> waiting VELMOR_GUARDED_BY(mu);
    bool working VELMOR_GUARDED_BY(mu) = false;  // a batch taken is being installed
    bool done VELMOR_GUARDED_BY(mu) = false;
  };

  store::Store store;
  std::size_t dbs = 0;
  std::size_t shards = 0;
  bool held = false;
  bool finished = false;

  // Indexed by db * shards + shard; null where no batch is open.
  std::vector<std::unique_ptr<Batch>> current;  // per db × shard, reader's
  std::vector<std::size_t> reserve_for;         // per db × shard, reader's
  // Held by pointer so that a queue keeps its address while the vector grows, as its thread
  // already uses it.
  std::vector<std::unique_ptr<Queue>> queues;   // one per installer
  std::vector<std::thread> threads;

  base::Mutex spare_mu;
  std::vector<std::unique_ptr<Batch>> spare VELMOR_GUARDED_BY(spare_mu);  // installed batches, kept for reuse

  // Per database the store lacks: keys and deadlines dropped (reader's).
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> dropped;

  base::Mutex totals_mu;
  uint64_t keys VELMOR_GUARDED_BY(totals_mu) = 0;
  int64_t with_deadline VELMOR_GUARDED_BY(totals_mu) = 0;
  std::optional<std::pair<uint64_t, Error>> first_error VELMOR_GUARDED_BY(totals_mu);
  std::atomic<bool> failed{false};

  // Keeps the error with the lowest record number among the failures reported, since installers
  // meet them in no fixed order: 40 and then 12 leaves 12. It runs while `install` holds a shard
  // lock, so code holding `totals_mu` must not wait for a shard.
  void build_failed(uint64_t record, Error e) {
    const base::MutexLock g(totals_mu);
    if (!first_error || record < first_error->first) first_error.emplace(record, std::move(e));
    failed.store(true, std::memory_order_relaxed);
  }

  void install(Batch& b);
  void run(Queue& q);
  std::unique_ptr<Batch> fresh();
  void send(std::size_t idx);
  Batch& batch_for(uint64_t db, std::string_view key, std::size_t& idx);
  void after_put(std::size_t idx);
};

// Replays the batch in order under one shard write lock. Two cursors must stay in step with the
// records: `p` passes over each key and body in `bytes`, and `value_at` advances only on Value
// records. The totals are added after the shard lock is released.
void BulkInstaller::State::install(Batch& b) {
  // Read once, so all the deadline records of the batch are judged against the same instant.
  const uint64_t now = store::shard_map::wall_ms();
  uint64_t gained = 0;
  int64_t timed = 0;
  std::size_t value_at = 0;
  {
    store::ShardLock& shard = *(*store::db_of(store, b.db))[b.shard];
    store::ShardWrite w = shard.write();
    store::shard_map::ShardMap& m = w.map();
    const std::size_t len_before = m.len();
    const std::size_t timed_before = m.ttl.len();
    // An empty shard is sized once for the keys it is expected to get, rather
    // than grown (and rehashed) through every step on the way.
    if (b.reserve > m.capacity() && m.empty()) m = store::shard_map::ShardMap(b.reserve);
    const char* p = b.bytes.data();
    for (const Record& r : b.records) {
      const std::string_view key(p, r.key_len);
      p += r.key_len;
      const std::optional<uint64_t> deadline = r.has_deadline ? std::optional<uint64_t>(r.deadline) : std::nullopt;
      switch (r.op) {
        case Op::String: {
          const std::string_view value(p, r.value_len);
          p += r.value_len;
          std::optional<store::entry::Taken> old = m.insert_str_expiring(key, value, deadline);
          break;
        }
        case Op::Value: {
          std::optional<store::entry::Taken> old = m.insert_expiring(key, std::move(b.values[value_at++]), deadline);
          break;
        }
        case Op::Raw: {
          const std::string_view body(p, r.value_len);
          // Moved past the body before anything can break out, so that a skipped or failed build
          // still leaves the next record's key where `p` points.
          p += r.value_len;
          // A failed build fails the load: what is left is not built.
          if (failed.load(std::memory_order_relaxed)) break;
          std::optional<types::VelmorValue> v;
          Error err;
          if (!r.build(key, body, r.code, r.flag, v, err)) {
            build_failed(r.record, std::move(err));
            break;
          }
          // A build that succeeds without a value changes nothing here, so what an earlier record
          // stored under the key stays.
          if (v) std::optional<store::entry::Taken> old = m.insert_expiring(key, std::move(*v), deadline);
          break;
        }
        case Op::Erase: {
          std::optional<store::entry::Taken> old = m.remove(key);
          break;
        }
        case Op::Deadline: {
          const store::entry::Entry* e = m.entry_of(key);
          if (!e) break;
          // A deadline equal to `now` counts as past. While expiry is held, the key stays and
          // takes the old deadline below.
          if (r.deadline <= now && !held) {
            std::optional<store::entry::Taken> old = m.remove(key);
            break;
          }
          if (e->has_deadline() && e->refs() == 1) {
            // Unshared: changed in place.
            auto* mut = const_cast<store::entry::Entry*>(e);
            // Taken before the entry is overwritten, because `adjust_sum` needs both the old and
            // the new deadline.
            const uint64_t was = mut->deadline();
            mut->set_deadline(r.deadline);
            m.ttl.adjust_sum(was, r.deadline);
            m.ttl.relist(mut);
          } else {
            // In its place, so that a listing of the slot under way keeps it.
            std::optional<store::entry::Taken> old =
                m.replace(store::entry::Taken(store::entry::Entry::remade(e, r.deadline)));
          }
          break;
        }
      }
    }
    // A batch that removes more keys than it adds wraps this unsigned difference, and the modular
    // sum in `keys` still comes out right: a gain of 5 followed by a loss of 2 totals 3.
    gained = m.len() - len_before;
    timed = static_cast<int64_t>(m.ttl.len()) - static_cast<int64_t>(timed_before);
  }
  const base::MutexLock g(totals_mu);
  keys += gained;
  with_deadline += timed;
}

// An installer's loop. It ends only when the queue is empty and `done` is set, so batches queued
// before the end are still installed.
void BulkInstaller::State::run(Queue& q) {
  if (held) ++store::lazy_expiry::HELD;
  for (;;) {
    std::unique_ptr<Batch> b;
    {
      base::MutexLock lk(q.mu);
      while (q.waiting.empty() && !q.done) q.ready.wait(q.mu);
      if (q.waiting.empty()) break;
      b = std::move(q.waiting.front());
      q.waiting.pop_front();
      // Set under the same lock as the pop; otherwise `drain` could see an empty queue and return
      // while this batch is not yet installed.
      q.working = true;
    }
    // Wakes a reader waiting in `send` for a place. The second notify, after `working` is cleared,
    // is the one `drain` needs.
    q.room.notify_all();
    // Runs without the queue's lock, so the reader can go on queueing meanwhile.
    install(*b);
    b->clear();
    {
      const base::MutexLock g(spare_mu);
      spare.push_back(std::move(b));
    }
    {
      const base::MutexLock g(q.mu);
      q.working = false;
    }
    q.room.notify_all();
  }
  if (held) --store::lazy_expiry::HELD;
}

// Takes a used batch when there is one, for the buffers it has already grown.
std::unique_ptr<Batch> BulkInstaller::State::fresh() {
  {
    const base::MutexLock g(spare_mu);
    if (!spare.empty()) {
      std::unique_ptr<Batch> b = std::move(spare.back());
      spare.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<Batch>();
  // The limit is checked after a record is appended, so a quarter is added for the record that
  // crosses it: 81,920 bytes in all. A longer raw body makes the buffer grow.
  b->bytes.reserve(FLUSH_BYTES + FLUSH_BYTES / 4);
  b->records.reserve(FLUSH_RECORDS);
  return b;
}

// Closes the open batch of a slot and passes it on; does nothing when none is open. May block
// until the installer has room.
void BulkInstaller::State::send(std::size_t idx) {
  std::unique_ptr<Batch> b = std::move(current[idx]);
  if (!b) return;
  // Handed over once, with the first batch sent after `expect`; later batches carry 0.
  if (reserve_for[idx]) b->reserve = std::exchange(reserve_for[idx], 0);
  if (queues.empty()) {
    install(*b);
    b->clear();
    const base::MutexLock g(spare_mu);
    spare.push_back(std::move(b));
    return;
  }
  // The database plays no part: with 3 queues, shard 7 of every database goes to queue 1. Each
  // queue has one consumer, which keeps a shard's records in order.
  Queue& q = *queues[b->shard % queues.size()];
  {
    base::MutexLock lk(q.mu);
    while (q.waiting.size() >= MAX_WAITING) q.room.wait(q.mu);
    q.waiting.push_back(std::move(b));
  }
  q.ready.notify_one();
}

// Finds or opens the key's batch and sets `idx` for the `after_put` that follows. The caller must
// have checked `db` against `dbs`: with 8 shards, database 2 and shard 3 give slot 19.
Batch& BulkInstaller::State::batch_for(uint64_t db, std::string_view key, std::size_t& idx) {
  const std::size_t shard = store::shard_of(key, shards);
  idx = static_cast<std::size_t>(db) * shards + shard;
  std::unique_ptr<Batch>& b = current[idx];
  if (!b) {
    b = fresh();
    b->db = db;
    b->shard = shard;
  }
  return *b;
}

// Call it last: it may send the batch away, after which the reference from `batch_for` must not be
// used.
void BulkInstaller::State::after_put(std::size_t idx) {
  const Batch& b = *current[idx];
  if (b.bytes.size() >= FLUSH_BYTES || b.records.size() >= FLUSH_RECORDS) send(idx);
}

BulkInstaller::BulkInstaller(const store::Store& s) : st_(std::make_unique<State>()) {
  st_->store = s;
  st_->dbs = s->size();
  // Database 0's shard count is applied to all databases.
  st_->shards = st_->dbs ? store::db_of(s, 0)->size() : 1;
  // Sampled on the constructing thread; `run` then raises the hold on each installer's own thread.
  st_->held = store::lazy_expiry::HELD != 0;
  st_->current.resize(st_->dbs * st_->shards);
  st_->reserve_for.resize(st_->dbs * st_->shards);
  const unsigned n = installer_count();
  try {
    for (unsigned i = 0; i < n; ++i) {
      st_->queues.push_back(std::make_unique<State::Queue>());
      State::Queue* q = st_->queues.back().get();
      st_->threads.emplace_back([st = st_.get(), q] { st->run(*q); });
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones that started take every shard.
    st_->queues.resize(st_->threads.size());
  }
}

BulkInstaller::~BulkInstaller() {
  if (!st_->finished) (void)finish();
}


void BulkInstaller::put_string(uint64_t db, std::string_view key, std::string_view value,
                               std::optional<uint64_t> deadline) {
  if (db >= st_->dbs) {
    ++st_->dropped[db].first;
    return;
  }
  if (value.size() > BulkInstaller::BATCH_STRING_MAX) {
    put_value(db, key, types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(value)), deadline);
    return;
  }
  std::size_t idx;
  Batch& b = st_->batch_for(db, key, idx);
  b.bytes.append(key);
  b.bytes.append(value);
  b.records.push_back(Record{key.size(), value.size(), deadline.value_or(0), Op::String, deadline.has_value()});
  st_->after_put(idx);
}

void BulkInstaller::put_string(uint64_t db, std::string_view key, types::shared_bytes::SharedBytes&& value,
                               std::optional<uint64_t> deadline) {
  // `put_value` checks the database, so a dropped key is counted once.
  put_value(db, key, types::VelmorValue::from_string(std::move(value)), deadline);
}

void BulkInstaller::put_value(uint64_t db, std::string_view key, types::VelmorValue&& value,
                              std::optional<uint64_t> deadline) {
  if (db >= st_->dbs) {
    ++st_->dropped[db].first;
    return;
  }
  std::size_t idx;
  Batch& b = st_->batch_for(db, key, idx);
  b.bytes.append(key);
  b.values.push_back(std::move(value));
  b.records.push_back(Record{key.size(), 0, deadline.value_or(0), Op::Value, deadline.has_value()});
  st_->after_put(idx);
}

void BulkInstaller::put_raw(uint64_t db, std::string_view key, std::string_view body, uint8_t code, bool flag,
                            Build build, std::optional<uint64_t> deadline, uint64_t record) {
  if (db >= st_->dbs) {
    ++st_->dropped[db].first;
    return;
  }
  std::size_t idx;
  Batch& b = st_->batch_for(db, key, idx);
  b.bytes.append(key);
  b.bytes.append(body);
  b.records.push_back(Record{key.size(), body.size(), deadline.value_or(0), Op::Raw, deadline.has_value(), code, flag,
                             build, record});
  st_->after_put(idx);
}

bool BulkInstaller::build_failed() const noexcept { return st_->failed.load(std::memory_order_relaxed); }

// Sends everything first, so that the installers work side by side, and then waits for one queue
// after another. Without installers, `send` has already done the work and there is nothing to wait
// for.
void BulkInstaller::drain() {
  State& st = *st_;
  for (std::size_t i = 0; i < st.current.size(); ++i)
    if (st.current[i]) st.send(i);
  for (auto& q : st.queues) {
    base::MutexLock lk(q->mu);
    while (!q->waiting.empty() || q->working) q->room.wait(q->mu);
  }
}

std::optional<std::pair<uint64_t, Error>> BulkInstaller::build_error() const {
  const base::MutexLock g(st_->totals_mu);
  return st_->first_error;
}

void BulkInstaller::erase(uint64_t db, std::string_view key) {
  // Nothing is counted as dropped here, unlike in the put calls.
  if (db >= st_->dbs) return;
  std::size_t idx;
  Batch& b = st_->batch_for(db, key, idx);
  b.bytes.append(key);
  b.records.push_back(Record{key.size(), 0, 0, Op::Erase, false});
  st_->after_put(idx);
}

void BulkInstaller::put_deadline(uint64_t db, std::string_view key, uint64_t deadline) {
  if (db >= st_->dbs) {
    ++st_->dropped[db].second;
    return;
  }
  std::size_t idx;
  Batch& b = st_->batch_for(db, key, idx);
  b.bytes.append(key);
  // `has_deadline` stays false because the deadline is the record's whole content, which `install`
  // reads directly.
  b.records.push_back(Record{key.size(), 0, deadline, Op::Deadline, false});
  st_->after_put(idx);
}

void BulkInstaller::expect(uint64_t db, uint64_t keys) {
  if (db >= st_->dbs) return;
  const uint64_t per_shard = keys / st_->shards;
  // An even share plus an eighth and 16, as keys do not spread evenly: 64,000 keys over 64 shards
  // give 1,000 + 125 + 16 = 1,141. It takes effect only on a shard still empty when its next batch
  // is installed.
  const std::size_t want = static_cast<std::size_t>(per_shard + per_shard / 8 + 16);
  for (std::size_t i = 0; i < st_->shards; ++i) st_->reserve_for[static_cast<std::size_t>(db) * st_->shards + i] = want;
}

// Sends the open batches before setting `done`, since an installer may leave as soon as it finds
// its queue empty after that. A second call skips the shutdown and returns the same totals.
Installed BulkInstaller::finish() {
  State& st = *st_;
  if (!st.finished) {
    st.finished = true;
    for (std::size_t i = 0; i < st.current.size(); ++i)
      if (st.current[i]) st.send(i);
    for (auto& q : st.queues) {
      {
        const base::MutexLock g(q->mu);
        // Set under the lock so that an installer between its check and its wait cannot miss the
        // wake-up.
        q->done = true;
      }
      q->ready.notify_one();
    }
    // Once joined, no installer can change the totals or the first error any more.
    for (std::thread& t : st.threads) t.join();
    st.threads.clear();
    {
      const base::MutexLock g(st.spare_mu);
      st.spare.clear();
    }
    const std::string have = std::to_string(st.dbs);
    for (const auto& [db, n] : st.dropped) {
      if (n.first)
        base::loglevel::write(base::loglevel::ERROR, "snapshot: " + std::to_string(n.first) + " keys in database " +
                                                         std::to_string(db) + " are dropped: the store has " + have +
                                                         " databases");
      if (n.second)
        base::loglevel::write(base::loglevel::ERROR, "snapshot: the times to live of " + std::to_string(n.second) +
                                                         " keys in database " + std::to_string(db) +
                                                         " are dropped: the store has " + have + " databases");
    }
  }
  const base::MutexLock g(st.totals_mu);
  // The deadline count goes below zero when the load takes deadlines away from keys the store
  // already held; it is then given as 0.
  return Installed{st.keys, static_cast<uint64_t>(std::max<int64_t>(st.with_deadline, 0))};
}

}  // namespace velmor::persistence::snapshot
