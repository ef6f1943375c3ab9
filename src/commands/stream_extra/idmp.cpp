// Idempotent-producer records: the automatic idempotent ID, lookups with age
// eviction, recording with size eviction, and the tracked counts.
//
// Each record costs constant work over its life: age eviction pops from the
// front of one producer's queue only as far as records are expired, size
// eviction only as far as the queue exceeds the size in use.
#include <algorithm>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "commands/stream_extra/stream_extra.h"
#include "config/settings_in_force.h"

namespace velmor::commands::stream_extra {

namespace {

// Upper bounds applied when a setting is used, not when it is stored: one day in seconds, and
// records per producer.
constexpr uint64_t MAX_DURATION_S = 86400;
constexpr uint64_t MAX_SIZE = 10000;

uint64_t rotl1(uint64_t x) noexcept { return (x << 1) | (x >> 63); }

// Writes eight bytes, lowest first, whatever the host's byte order, so hashes and IDs built from
// them agree across machines.
void put_le(std::string& out, uint64_t v) {
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>(v >> (8 * b)));
}

// The oldest record time that still counts. The stream's own duration wins over the default. With
// a 100 s window and now = 250000 the result is 150000, and a record stamped exactly 150000 is
// still live. Early clocks clamp to 0 instead of wrapping.
uint64_t cutoff_of(const StreamInner& s, uint64_t default_duration, uint64_t now) noexcept {
  const uint64_t w = idmp_window_ms(s.idmp_duration.value_or(default_duration));
  return now < w ? 0 : now - w;
}

}  // namespace

uint64_t idmp_default_duration(uint64_t option) noexcept {
  const int64_t v = config::in_force::IDMP_DEFAULT_DURATION.load(std::memory_order_relaxed);
  return v > 0 ? static_cast<uint64_t>(v) : option;
}

uint64_t idmp_default_maxsize(uint64_t option) noexcept {
  const int64_t v = config::in_force::IDMP_DEFAULT_MAXSIZE.load(std::memory_order_relaxed);
  return v > 0 ? static_cast<uint64_t>(v) : option;
}

// The cap comes before the multiplication, so a huge duration cannot overflow: 0 gives 1000 ms,
// 100 gives 100000 and 90000 gives 86400000.
uint64_t idmp_window_ms(uint64_t d) noexcept { return d == 0 ? 1000 : std::min(d, MAX_DURATION_S) * 1000; }

uint64_t idmp_size_in_use(uint64_t m) noexcept { return m == 0 ? 1 : std::min(m, MAX_SIZE); }

// Hashes each field/value pair alone and combines the hashes with sums and XORs, so the order of
// pairs does not change the ID. A repeated pair cancels out of the XORs but still counts in the
// sums. The result is 16 raw bytes, not printable text.
std::string idmp_auto_id(std::span<const std::string_view> items) {
  uint64_t slo = 0, shi = 0, xlo = 0, xhi = 0;
  std::string buf;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    buf.assign(items[i]);
    // The name's length keeps the boundary visible: "ab" with "c" and "a" with "bc" hash different
    // bytes.
    put_le(buf, items[i].size());
    buf.append(items[i + 1]);
    const XXH128_hash_t h = XXH3_128bits(buf.data(), buf.size());
    slo += h.low64;
    shi += h.high64;
    xlo ^= h.low64;
    xhi ^= h.high64;
  }
  std::string out;
  put_le(out, slo ^ rotl1(xhi));
  put_le(out, shi ^ rotl1(xlo));
  return out;
}

// Not a pure read: it drops the producer's expired records first, removes a producer left with
// none, and counts a hit as a duplicate. Eviction stops at the first live record, so it relies on
// the queue being in time order.
std::optional<StreamId> idmp_lookup(StreamInner& s, std::string_view producer, std::string_view iid, uint64_t now,
                                    uint64_t default_duration) {
  const uint64_t cutoff = cutoff_of(s, default_duration, now);
  auto p = s.producers.find(producer);
  if (p == s.producers.end()) return std::nullopt;
  types::ProducerIdmp& rec = p->second;
  while (!rec.records.empty() && rec.records.front().value < cutoff) {
    // The map entry goes first because its key is read from the queue's front record, which
    // pop_front destroys.
    rec.ids.erase(rec.records.front().iid.view());
    rec.records.pop_front();
  }
  if (rec.records.empty()) {
    s.producers.erase(p);
    return std::nullopt;
  }
  const auto hit = rec.ids.find(iid);
  if (hit == rec.ids.end()) return std::nullopt;
  ++s.iids_duplicates;
  return hit->second;
}

void idmp_record(StreamInner& s, std::string_view producer, std::string_view iid, StreamId id, uint64_t now,
                 uint64_t default_maxsize) {
  const uint64_t m = idmp_size_in_use(s.idmp_maxsize.value_or(default_maxsize));
  auto p = s.producers.find(producer);
  if (p == s.producers.end()) p = s.producers.emplace(types::ElemBytes(producer), types::ProducerIdmp{}).first;
  types::ProducerIdmp& rec = p->second;
  types::ElemBytes name(iid);
  const auto [at, inserted] = rec.ids.insert_or_assign(name, id);
  if (!inserted) {
    // An ID recorded again must leave its old queue entry behind; otherwise evicting that stale
    // entry later would erase the fresh mapping from ids.
    std::erase_if(rec.records, [&](const types::IdmpRecord& r) { return r.iid.view() == iid; });
  }
  rec.records.push_back(types::IdmpRecord{std::move(name), id, now});
  // m is at least 1, so the record just pushed survives. With m = 2 and a, b queued, adding c
  // evicts a.
  while (rec.records.size() > m) {
    rec.ids.erase(rec.records.front().iid.view());
    rec.records.pop_front();
  }
  ++s.iids_added;
}

// Evicts nothing, so expired records may still be stored; they are filtered by the cutoff, and a
// producer with only expired ones is not counted.
std::pair<uint64_t, uint64_t> idmp_tracked(const StreamInner& s, uint64_t default_duration, uint64_t now) noexcept {
  const uint64_t cutoff = cutoff_of(s, default_duration, now);
  uint64_t producers = 0, ids = 0;
  for (const auto& [name, rec] : s.producers) {
    uint64_t n = 0;
    for (const types::IdmpRecord& r : rec.records)
      if (r.value >= cutoff) ++n;
    if (n != 0) ++producers;
    ids += n;
  }
  return {producers, ids};
}

}  // namespace velmor::commands::stream_extra
