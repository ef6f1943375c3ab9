/*
 * Answers the MEMORY command: `handle` picks the subcommand and returns an encoded reply. STATS
 * and DOCTOR each take a fresh reading of the process sizes and of the used and peak figures, and
 * derive their ratios from that. USAGE checks its arguments in `usage_reply`, then `usage_of`
 * finds the key under the shard's read guard and, for anything but a string, locks the value too.
 * Its result is an estimate: fixed costs per kind plus element sizes, which for many kinds are
 * averaged over a sample and scaled up.
 */
#include "commands/memory/memory.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "commands/memory/memory_layout.h"
#include "keyspace/lazyfree.h"
#include "mem/compaction.h"
#include "mem/figures.h"
#include "mem/memory_use.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/array.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/shared_bytes.h"
#include "types/list.h"
#include "types/member_set.h"
#include "types/stream.h"
#include "types/ts.h"
#include "types/vset.h"
#include "types/zset.h"

namespace velmor::commands::memory {

namespace {

namespace w = resp::write;
namespace ml = memory_layout;

constexpr std::string_view HELP[] = {
    "MEMORY <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "DOCTOR",
    "    Return memory problems reports.",
    "MALLOC-STATS",
    "    Return internal statistics report from the memory allocator.",
    "PURGE",
    "    Attempt to purge dirty pages for reclamation by the allocator.",
    "STATS",
    "    Return information about the memory usage of the server.",
    "USAGE <key> [SAMPLES <count>]",
    "    Return memory in bytes used by <key> and its value. Nested values are",
    "    sampled up to <count> times (default: 5, 0 means sample all).",
    "HELP",
    "    Print this help.",
};

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Changes ASCII letters only, which is enough to match subcommand names.
std::string upper(std::string_view bytes) {
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The reply is one flat array of alternating names and values, with every value sent as a bulk
// string, numbers included.
std::string stats_reply() {
  const mem::figures::ProcSizes proc = mem::figures::read_proc_status();
  const auto [used, peak] = mem::figures::used_and_peak();
  const uint64_t rss = proc.rss;
  auto h = [](uint64_t n) { return mem::figures::human_bytes(n); };
  std::vector<std::string> f;
  auto add = [&](std::string_view name, std::string value) {
    f.push_back(w::resp_bulk(name));
    f.push_back(w::resp_bulk(value));
  };
  add("used_memory", std::to_string(used));
  add("used_memory_human", h(used));
  add("used_memory_rss", std::to_string(rss));
  add("used_memory_rss_human", h(rss));
  add("used_memory_peak", std::to_string(peak));
  add("used_memory_peak_human", h(peak));
  add("used_memory_vsize", std::to_string(proc.vsize));
  add("used_memory_vsize_human", h(proc.vsize));
  // Guards the division when no peak is known. Otherwise used 50 with peak 200 gives "25.00%".
  add("used_memory_peak_perc",
      (peak == 0 ? std::string("100.00") : fixed(100.0 * static_cast<double>(used) / static_cast<double>(peak), 2)) +
          "%");
  add("mem_fragmentation_ratio",
      used == 0 ? std::string("1.0000") : fixed(static_cast<double>(rss) / static_cast<double>(used), 4));
  // Subtracted as signed numbers because the resident size can be smaller than the used figure,
  // which gives a negative result.
  add("mem_fragmentation_bytes", std::to_string(static_cast<int64_t>(rss) - static_cast<int64_t>(used)));
  add("allocator_frag_ratio", "1.0");
  add("allocator_frag_bytes", "0");
  add("allocator_rss_ratio", "1.0");
  add("allocator_rss_bytes", "0");
  add("rss_overhead_ratio", "1.0");
  add("rss_overhead_bytes", "0");
  // Reports whether a compaction is running at this moment; DOCTOR reads `ENABLED` instead, which
  // is a separate flag.
  add("active_defrag_running", mem::compaction::RUNNING.load(std::memory_order_relaxed) ? "1" : "0");
  add("lazyfree_pending_objects", std::to_string(keyspace::lazyfree::PENDING.load(std::memory_order_relaxed)));
  add("lazyfreed_objects", std::to_string(keyspace::lazyfree::FREED.load(std::memory_order_relaxed)));
  return w::resp_array(std::move(f));
}

// A stride average over `m` elements: j = min(n, m) elements at positions 0,
// t, 2t, ... with t = m / j; `size_at` gives an element's size.
template <class SizeAt>
uint64_t stride_average(uint64_t m, uint64_t n, SizeAt&& size_at) {
  if (m == 0) return 0;
  const uint64_t j = std::min(n, m);
  if (j == 0) return 0;
  // `j` is at most `m`, so the stride is at least 1 and the last position, (j - 1) * t, stays
  // below `m`. With m = 10 and n = 4 the stride is 2 and positions 0, 2, 4 and 6 are read.
  const uint64_t t = m / j;
  uint64_t sum = 0;
  for (uint64_t k = 0; k < j; ++k) sum += size_at(k * t);
  return sum / j;
}

// Sorted-set tree size for q entries.
uint64_t tree_bytes(uint64_t q) {
  // Up to 11 entries cost a flat 280. Above that the two lower bounds matter for small sets: q =
  // 12 gives l = 2 and i = 1, so 560 + 376 = 936.
  if (q == 0) return 0;
  if (q <= 11) return 280;
  const double l = std::max((static_cast<double>(q) + 1) / 7.75, 2.0);
  const double i = std::max(l / 6.75, 1.0);
  return static_cast<uint64_t>(280 * l + 376 * i);
}

// Only three or five arguments are valid, so `MEMORY USAGE key SAMPLES` without a count is a
// syntax error.
std::string usage_reply(const CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return w::resp_error(resp::errors::wrong_arity("memory|usage"));
  uint64_t samples = 5;
  if (argv.size() == 5 && base::ascii_iequal(argv[3], "SAMPLES")) {
    const std::optional<int64_t> n =
        base::is_valid_utf8(argv[4]) ? base::read_signed(argv[4]) : std::optional<int64_t>();
    if (!n) return w::resp_error("ERR value is not an integer or out of range");
    if (*n < 0) return w::resp_error(resp::errors::SYNTAX);
    // Zero asks for all elements. As UINT64_MAX it loses each `min(n, m)` to the element count, so
    // the sampling code needs no special case.
    samples = *n == 0 ? UINT64_MAX : static_cast<uint64_t>(*n);
  } else if (argv.size() != 3) {
    return w::resp_error(resp::errors::SYNTAX);
  }
  const std::optional<uint64_t> bytes = usage_of(ctx, argv[2], samples);
  if (!bytes) return w::resp_null_bulk();
  // Clamped before the cast, since a larger unsigned value would turn negative in the reply.
  return w::resp_integer(static_cast<int64_t>(std::min<uint64_t>(*bytes, INT64_MAX)));
}

}  // namespace

// The order of the tests matters: the first match wins, and the small-memory test also keeps a
// zero `used` away from the division.
std::string_view doctor_text(uint64_t used, uint64_t rss, uint64_t peak, bool defrag_on) {
  if (used < 5242880)
    return "Hi Quill, this instance is empty or is using very little memory, my issues detector can't be used in "
           "these conditions.";
  // Both the ratio and the absolute gap must be large. Used 20,000,000 with rss 30,000,000 has a
  // ratio of 1.5 but a gap of only 10,000,000, so it is not reported here and goes on to the peak
  // test.
  if (static_cast<double>(rss) / static_cast<double>(used) > 1.4 && rss > used && rss - used >= 10485761) {
    if (defrag_on)
      return "High fragmentation: RSS fragmentation ratio above 1.4 (the process holds over 40% more than it has "
             "allocated). Active defrag is on and works through it as the server runs; MEMORY PURGE gives freed "
             "memory back to the system at once.";
    return "High fragmentation: RSS fragmentation ratio above 1.4 (the process holds over 40% more than it has "
           "allocated). Consider MEMORY PURGE, or turn on activedefrag.";
  }
  // Dividing first keeps the product from overflowing for huge values. With used 10,000,000 the
  // limit is 15,000,000, and a peak of exactly that does not count.
  if (peak > used / 2 * 3)
    return "Peak memory: in the past this instance used more than 150% of the memory it is using now. The allocator "
           "keeps some of it, which shows as fragmentation.";
  return "Quill, I love your taste in T-shirts, but your memory is just fine.";
}

// The guard below holds the value's lock through its kind-independent header;
// the lock analysis cannot tell that each kind's object shares that header.
std::optional<uint64_t> usage_of(const CommandContext& ctx, std::string_view key, uint64_t n)
    VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  // This guard must live until the function returns: the value is read under it, and `E` goes back
  // to the shard's map.
  const store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
  const std::optional<store::shard_map::ValueRef> found = r.map().get(key);
  if (!found) return std::nullopt;
  const uint64_t k = key.size();
  // Keys of up to 24 bytes add nothing to the base figure; a 25-byte key adds all its 25 bytes.
  auto K = [&](uint64_t x) { return k <= 24 ? x : x + k; };
  // Prefers the footprint the map gives for this entry and falls back to `K` when it gives none.
  auto E = [&](uint64_t x) { return r.map().entry_footprint(key).value_or(K(x)); };
  // A string's room to grow is part of its allocation.
  if (found->is_string())
    return ml::size_class(k + 20 +
                          (found->is_inline() ? found->as_str().size()
                                              : types::shared_bytes::SharedBytes::capacity_raw(
                                                    found->value().handle_address())));

  const types::VelmorValue& v = found->value();
  // Taken after the shard's lock and held through the whole switch, because the cases keep
  // references into the value's object. Strings have already returned above.
  types::ReadGuard g(v.header().lock);
  switch (v.kind()) {
    case types::Kind::List: {
      const auto& items = v.object<types::ListInner>().value.items;
      const uint64_t m = items.size();
      // The average is rounded down before it is multiplied, so a sampled list of 10 items
      // averaging 7 bytes adds 70. An empty list adds nothing beyond the base.
      return K(144) + stride_average(m, n, [&](uint64_t i) { return items[i].size(); }) * m;
    }
    case types::Kind::Hash:
      return E(64) + 112 + ml::hash_fields(v.object<types::FieldMap>().value, n);
    case types::Kind::ExpiringHash: {
      const types::HashInner& h = v.object<types::HashInner>().value;
      const auto& deadlines = h.expiries.deadlines();
      auto it = deadlines.begin();
      // The callback gets no index, so the captured iterator moves on with each call and the names
      // are taken in the table's own order. `it` has to start afresh at `begin()` for each
      // estimate.
      const uint64_t names = ml::sampled(deadlines.size(), n, [&] { return (it++)->first.size(); });
      // The final term is charged once per key, and only while at least one field has a deadline.
      return E(64) + 184 + ml::hash_fields(h.fields, n) + ml::hash_table(deadlines.capacity(), 32) + names +
             (deadlines.empty() ? 0 : k + 49);
    }
    case types::Kind::Json: {
      const types::JsonDoc& doc = v.object<types::JsonInner>().value.doc;
      // Serialises the whole document to learn its length, whatever `n` says, so the cost of
      // asking grows with the document.
      return K(128) + doc.dump().size();
    }
    case types::Kind::Set: {
      const types::member_set::MemberSet& set = v.object<types::member_set::MemberSet>().value;
      const uint64_t cap = set.index_capacity();
      // An index without capacity costs nothing; a capacity of 8 gives 17 * 9 + 16 = 169.
      const uint64_t table = cap == 0 ? 0 : 17 * (cap + 1) + 16;
      std::size_t i = 0;
      return E(64) + 88 + table + ml::sampled(set.size(), n, [&, members = &set] { return ml::shared(members->at(i++).size()); });
    }
    case types::Kind::VectorSet: {
      const types::VectorSetInner& vs = v.object<types::VectorSetInner>().value;
      // Worked out from counts alone, with no element read: 100 vectors of 3 dimensions add 1200
      // bytes to the base.
      return K(264) + 4 * vs.size() * vs.dimension();
    }
    case types::Kind::SortedSet: {
      const types::SortedSetInner& z = v.object<types::SortedSetInner>().value;
      const auto& index = z.entries();
      auto it = index.begin();
      const uint64_t members = ml::sampled(z.size(), n, [&] {
        const types::ElemBytes& m = (*it++)->member;
        const uint64_t s = ml::shared(m.size());
        // A member with a single reference is charged twice, any other once: a shared size of 40
        // counts as 80 or 40.
        return m.ref_count() == 1 ? 2 * s : s;
      });
      return E(64) + 112 + ml::hash_table(index.capacity(), 24) + tree_bytes(z.size()) + members;
    }
    case types::Kind::Stream: {
      const auto& entries = v.object<types::StreamInner>().value.entries;
      const uint64_t m = entries.size();
      // Entries in ID order at an even stride: walk once, summing the picks.
      const uint64_t j = std::min(n, m);
      uint64_t avg = 0;
      if (j != 0) {
        const uint64_t t = m / j;
        uint64_t sum = 0, pos = 0, picked = 0;
        // The same stride as `stride_average`, done by walking the iterator. With m = 10 and n =
        // 4, entries 0, 2, 4 and 6 are picked, and the walk stops as soon as the fourth is
        // counted.
        for (auto e = entries.begin(); e != entries.end() && picked < j; ++e, ++pos) {
          if (pos % t != 0) continue;
          types::StreamEntry::Reader items(e->second);
          while (std::optional<std::string_view> item = items.next()) sum += item->size();
          ++picked;
        }
        // `sum` holds the bytes of all items in the picked entries, so dividing by `j` gives an
        // average per entry, not per item.
        avg = sum / j;
      }
      return K(264) + avg * m;
    }
    case types::Kind::TimeSeries:
      // A flat 16 bytes per sample, so the sample count asked for has no effect.
      return K(264) + 16 * v.object<types::TsInner>().value.samples.size();
    case types::Kind::Array: {
      const auto& elements = v.object<types::ArrayInner>().value.elements;
      const uint64_t m = elements.size();
      const uint64_t j = std::min(n, m);
      uint64_t avg = 0;
      if (j != 0) {
        const uint64_t t = m / j;
        uint64_t sum = 0, pos = 0, picked = 0;
        // Another walk at an even stride, here with one value per element.
        for (auto e = elements.begin(); e != elements.end() && picked < j; ++e, ++pos) {
          if (pos % t != 0) continue;
          sum += e.value().size();
          ++picked;
        }
        avg = sum / j;
      }
      // Each element carries 40 bytes on top of its average size: 10 elements averaging 7 bytes
      // add 470.
      return K(164) + (avg + 40) * m;
    }
    case types::Kind::String:
      break;
  }
  return K(64);
}

// `name` must already be in upper case, whereas the subcommand is folded here. Only USAGE checks
// for surplus arguments; the other subcommands ignore them.
MaybeReply handle(CommandContext& ctx, std::string_view name) {
  if (name != "MEMORY") return std::nullopt;
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return w::resp_error(resp::errors::wrong_arity("memory"));
  const std::string sub = upper(argv[1]);
  if (sub == "HELP") {
    std::vector<std::string> lines;
    for (std::string_view l : HELP) lines.push_back(w::resp_simple(l));
    return w::resp_array(std::move(lines));
  }
  if (sub == "USAGE") return usage_reply(ctx);
  if (sub == "STATS") return stats_reply();
  if (sub == "PURGE") return w::resp_simple("OK");
  if (sub == "DOCTOR") {
    const mem::figures::ProcSizes proc = mem::figures::read_proc_status();
    const auto [used, peak] = mem::figures::used_and_peak();
    return w::resp_bulk(doctor_text(used, proc.rss, peak, mem::compaction::ENABLED.load(std::memory_order_relaxed)));
  }
  if (sub == "MALLOC-STATS") return w::resp_bulk("Stats not supported for the current allocator");
  return w::resp_error("ERR unknown subcommand '" + base::to_utf8_lossy(argv[1]) + "'. Try MEMORY HELP.");
}

}  // namespace velmor::commands::memory
