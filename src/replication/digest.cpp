/*
 * Reduces a dataset to one 64-bit number that does not depend on the order in which keys, hash
 * fields or set members are stored. Each key yields an XXH3 term over database number, key and
 * value, plus a second term for a deadline, and the terms are added modulo 2^64. Shards are spread
 * over a few threads and locked one at a time, so writes during a run can give a result that
 * matches no single moment.
 */
#include "replication/digest.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "persistence/snapshot/values.h"
#include "store/entry.h"
#include "types/hash.h"
#include "types/list.h"
#include "types/member_set.h"
#include "types/shared_object.h"
#include "types/zset.h"

namespace velmor::replication::digest {

namespace {

// Hasher keeps the XXH3 state in a raw byte buffer that state() casts. The build stops here if the
// library's type needs more room or a stricter alignment than these bounds.
static_assert(sizeof(XXH3_state_t) <= 640 && alignof(XXH3_state_t) <= 64);

// While this is null, string_digest hashes every string whole.
std::atomic<HllCheck> HLL_CHECK{nullptr};

XXH3_state_t* state(unsigned char* p) noexcept { return reinterpret_cast<XXH3_state_t*>(p); }
const XXH3_state_t* state(const unsigned char* p) noexcept { return reinterpret_cast<const XXH3_state_t*>(p); }

// Low byte first on any host, so digests agree between machines: 258 becomes 02 01 and six zero
// bytes.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

void string_digest(Hasher& h, std::string_view bytes) {
  h.update("s");
  const HllCheck is_hll = HLL_CHECK.load(std::memory_order_acquire);
  // The size test comes first because substr(16) throws on a shorter string. Bytes 8 to 15 are
  // left out, so two values that differ only there digest alike.
  if (is_hll != nullptr && bytes.size() >= 16 && is_hll(bytes)) {
    // The cached cardinality is a cache, not data.
    h.update(bytes.substr(0, 8));
    h.update(bytes.substr(16));
    return;
  }
  h.update(bytes);
}

// The order-free sum of a hash's fields.
uint64_t fields_sum(const types::FieldMap& m) {
  // The caller holds the hash's lock. The name's length goes in first, so field "ab" with value
  // "c" and field "a" with value "bc" give different terms though their joined bytes are equal.
  uint64_t sum = 0;
  for (const auto& f : m) {
    Hasher fh;
    fh.update_u64(f.name.view().size());
    fh.update(f.name.view());
    fh.update(f.value.view());
    sum += fh.digest64();
  }
  return sum;
}

// Everything but strings (which value_digest serves without a lock).
void collection_digest(Hasher& h, const types::VelmorValue& v) {
  switch (v.kind()) {
    case types::Kind::String:
      string_digest(h, v.string_view());
      return;
    case types::Kind::List: {
      auto& o = v.object<types::ListInner>();
      types::ReadGuard g(o.lock);
      const types::ListInner& l = std::as_const(o.value);
      // Order counts in a list, so items go straight into the hasher under the lock, each behind
      // its length. The leading letter keeps kinds apart: an empty list and an empty set differ.
      h.update("l");
      for (const auto& e : l.items) {
        h.update_u64(e.view().size());
        h.update(e.view());
      }
      return;
    }
    case types::Kind::Hash: {
      auto& o = v.object<types::FieldMap>();
      uint64_t sum = 0;
      {
        types::ReadGuard g(o.lock);
        sum = fields_sum(std::as_const(o.value));
      }
      // Hashed after the lock is released; only the sum needed it.
      h.update("h");
      h.update_u64(sum);
      return;
    }
    case types::Kind::ExpiringHash: {
      // The same data digests alike whichever kind holds it: a hash whose
      // fields carry no deadline as a plain hash does, and each deadline adds
      // a term of its own, so the order of neither fields nor deadlines
      // counts.
      auto& o = v.object<types::HashInner>();
      uint64_t sum = 0;
      {
        types::ReadGuard g(o.lock);
        const types::HashInner& hi = std::as_const(o.value);
        sum = fields_sum(hi.fields);
        for (const auto& [name, deadline] : hi.expiries.deadlines()) {
          Hasher dh;
          dh.update("ttl");
          dh.update_u64(name.size());
          dh.update(name);
          dh.update_u64(deadline);
          sum += dh.digest64();
        }
      }
      h.update("h");
      h.update_u64(sum);
      return;
    }
    case types::Kind::Set: {
      auto& o = v.object<types::member_set::MemberSet>();
      uint64_t sum = 0;
      {
        types::ReadGuard g(o.lock);
        const types::member_set::MemberSet& s = std::as_const(o.value);
        // Adding the members' hashes makes the iteration order irrelevant.
        for (const auto& m : s) sum += xxh3_64(m.view());
      }
      h.update("S");
      h.update_u64(sum);
      return;
    }
    case types::Kind::SortedSet: {
      auto& o = v.object<types::SortedSetInner>();
      types::ReadGuard g(o.lock);
      const types::SortedSetInner& z = std::as_const(o.value);
      h.update("z");
      for (const auto& e : z.order()) {
        // The score's bit pattern is hashed, so 0.0 and -0.0 digest differently although they
        // compare equal.
        h.update_u64(std::bit_cast<uint64_t>(e.score));
        h.update_u64(e.member.view().size());
        h.update(e.member.view());
      }
      return;
    }
    default: {
      // No canonical form of their own: the native encoding (which takes the
      // value's lock itself).
      std::string encoded;
      persistence::snapshot::write_vmr_value(encoded, v);
      // The explicit length 5 keeps the zero bytes; without it the view would end after the
      // letter.
      h.update(std::string_view("o\0\0\0\0", 5));
      h.update(encoded);
      return;
    }
  }
}

// The terms of one shard's keys in database `db`.
// REQUIRES: no shard lock held by this thread.
uint64_t shard_sum(store::ShardLock& shard, uint64_t db) {
  uint64_t sum = 0;
  const std::string db_bytes = le64(db);
  const store::ShardRead r = shard.read();
  r.map().for_each_entry([&](const store::entry::Entry& e) {
    const std::string_view key = e.key();
    Hasher term;
    // With the database number in the term, the same key and value in databases 0 and 1 add
    // different terms.
    term.update(db_bytes);
    term.update_u64(key.size());
    term.update(key);
    value_digest(term, e.view());
    sum += term.digest64();
    if (e.has_deadline()) {
      Hasher ttl;
      ttl.update("ttl");
      ttl.update(db_bytes);
      // The key needs no length here: what surrounds it has a fixed size, with the deadline always
      // the last 8 bytes.
      ttl.update(key);
      ttl.update_u64(e.deadline());
      sum += ttl.digest64();
    }
  });
  return sum;
}

}  // namespace

Hasher::Hasher() noexcept { XXH3_64bits_reset(state(state_)); }
void Hasher::update(std::string_view bytes) noexcept { XXH3_64bits_update(state(state_), bytes.data(), bytes.size()); }
// Feeds the same bytes as update(le64(v)), without building a string.
void Hasher::update_u64(uint64_t v) noexcept {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
  XXH3_64bits_update(state(state_), b, 8);
}
uint64_t Hasher::digest64() const noexcept { return XXH3_64bits_digest(state(state_)); }
// Works on the state that the constructor reset for 64 bits, since XXH3 shares one state between
// both widths. The high half comes first.
std::array<uint64_t, 2> Hasher::digest128() const noexcept {
  const XXH128_hash_t d = XXH3_128bits_digest(state(state_));
  return {d.high64, d.low64};
}

uint64_t xxh3_64(std::string_view bytes) noexcept { return XXH3_64bits(bytes.data(), bytes.size()); }

// Install the check before digests that are to be compared: those taken earlier include the bytes
// that string_digest later skips.
void set_hll_check(HllCheck check) noexcept { HLL_CHECK.store(check, std::memory_order_release); }

void value_digest(Hasher& hasher, const store::shard_map::ValueRef& value) {
  if (value.is_inline()) {
    string_digest(hasher, value.as_str().view());
    return;
  }
  collection_digest(hasher, value.value());
}

void value_digest(Hasher& hasher, const types::VelmorValue& value) { collection_digest(hasher, value); }

uint64_t dataset_digest(const store::Store& store) {
  // Only shards holding keys are read, by one set of threads for all
  // databases: starting threads per database and shard cost seconds on a busy
  // machine even when a handful of keys was there to read.
  std::vector<std::pair<store::ShardLock*, uint64_t>> work;
  for (std::size_t db = 0; db < store->size(); ++db)
    for (const auto& shard : *(*store)[db])
      if (shard->has_keys()) work.emplace_back(shard.get(), db);
  // A store without keys digests to 0.
  if (work.empty()) return 0;
  const unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; one thread is used then.
  const std::size_t threads = std::min<std::size_t>(work.size(), cpus == 0 ? 1 : std::min(cpus, 8u));
  const std::size_t chunk = (work.size() + threads - 1) / threads;
  // Sized by chunks, not threads, as rounding up can leave fewer: 10 shards on 8 threads give
  // chunks of 2 and so 5 sums.
  std::vector<uint64_t> sums((work.size() + chunk - 1) / chunk, 0);
  auto sum_chunk = [&](std::size_t c) {
    const std::size_t end = std::min(work.size(), (c + 1) * chunk);
    // Each chunk writes only its own slot, so the sums need no lock; the joins below make them
    // visible to the caller.
    for (std::size_t i = c * chunk; i < end; ++i) sums[c] += shard_sum(*work[i].first, work[i].second);
  };
  std::vector<std::thread> workers;
  workers.reserve(sums.size());
  for (std::size_t c = 1; c < sums.size(); ++c) workers.emplace_back(sum_chunk, c);
  // The calling thread takes chunk 0 itself, so it must hold no shard lock when it enters.
  sum_chunk(0);
  for (std::thread& t : workers) t.join();
  uint64_t total = 0;
  for (const uint64_t s : sums) total += s;
  return total;
}

}  // namespace velmor::replication::digest
