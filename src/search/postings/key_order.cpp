/*
 * Sorts document ids by key and collects, source by source, the ordered candidates from which a
 * page is merged. Sorting compares 16-byte prefixes as integers and reads whole keys only where
 * prefixes tie. Ids leave stale entries behind in `main` and the runs, so `first` accepts an entry
 * only while `place` still names its position or tag. Nothing here takes a lock; callers hold it.
 */
#include "search/postings/key_order.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/clock.h"

namespace velmor::search::postings {

unsigned __int128 key_prefix(std::string_view key) noexcept {
  unsigned char b[16] = {};
  std::memcpy(b, key.data(), std::min<std::size_t>(key.size(), 16));
  unsigned __int128 p = 0;
  // The first byte ends up most significant, so integer order follows byte order. Zero padding
  // makes "a" and "a" plus a zero byte equal here, so equal prefixes do not prove equal keys.
  for (unsigned char c : b) p = p << 8 | c;
  return p;
}

int compare_keys(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  if (n) {
    if (const int c = std::memcmp(a.data(), b.data(), n)) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

void sort_by_key(std::span<const SharedBytes> keys, std::vector<uint32_t>& ids) {
  std::vector<std::pair<unsigned __int128, uint32_t>> pairs;
  pairs.reserve(ids.size());
  for (uint32_t id : ids) pairs.emplace_back(key_prefix(key_of(keys, id)), id);
  std::sort(pairs.begin(), pairs.end());
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
    if (j - i > 1) {
      // Pairs already ascend by id within one prefix, and a stable sort keeps that for identical
      // keys, so the result does not depend on the input order.
      std::stable_sort(pairs.begin() + i, pairs.begin() + j, [&](const auto& x, const auto& y) {
        return compare_keys(key_of(keys, x.second), key_of(keys, y.second)) < 0;
      });
    }
    i = j;
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) ids[i] = pairs[i].second;
}

void KeyOrder::set_place(uint32_t id, int32_t p) {
  if (id >= place.size()) place.resize(uint64_t{id} + 1, NOT_PLACED);
  place[id] = p;
  if (merge && merge->full) merge->changed.push_back(id);
}

int32_t KeyOrder::new_tag() noexcept {
  // `next_tag` starts at 0, which is not below -2, so the first tag is INT32_MIN; after -3 it
  // reaches -2 and starts over.
  const int32_t tag = next_tag < UNPLACED ? next_tag : std::numeric_limits<int32_t>::min();
  next_tag = tag + 1;
  return tag;
}

uint64_t KeyOrder::trailing_level_runs() const noexcept {
  if (runs.empty()) return 0;
  const uint32_t level = runs.back().level;
  uint64_t n = 0;
  for (auto it = runs.rbegin(); it != runs.rend() && it->level == level; ++it) ++n;
  return n;
}

uint64_t KeyOrder::runs_length() const noexcept {
  uint64_t n = 0;
  for (const Run& r : runs) n += r.ids.size();
  return n;
}

uint64_t KeyOrder::full_merge_limit() const noexcept {
  const uint64_t half = main.size() / 2;
  // Half of `main`, but at least 4096: 10,000 entries give 5,000.
  return half >= 4097 ? half : 4096;
}

std::vector<std::vector<uint32_t>> KeyOrder::first(std::span<const SharedBytes> keys, const Bits& candidates,
                                                   uint64_t n, Deadline& deadline, Budget& budget) const {
  std::vector<std::vector<uint32_t>> lists;
  if (n == 0) n = 1;
  bool stopped = false;
  // One examined entry: false when the walk must stop.
  auto examine = [&]() {
    // The counter lives in the caller's Deadline, so short walks add up: four of 256 entries cause
    // one clock read.
    if (deadline.at_us) {
      if (++deadline.counter >= 1024) {
        deadline.counter = 0;
        if (base::clock::mono_us() >= *deadline.at_us) {
          deadline.timed_out = true;
          return false;
        }
      }
    }
    if (budget.left == 0) {
      budget.exhausted = true;
      return false;
    }
    --budget.left;
    return true;
  };
  // Scans ids[from..] keeping entries whose place is `current(i)`.
  auto scan = [&](std::span<const uint32_t> ids, uint64_t from, auto&& current) {
    std::vector<uint32_t> list;
    for (uint64_t i = from; i < ids.size() && list.size() < n; ++i) {
      if (!examine()) {
        stopped = true;
        break;
      }
      const uint32_t id = ids[i];
      if (place_of(id) == current(i) && candidates.test(id)) list.push_back(id);
    }
    lists.push_back(std::move(list));
  };

  scan(main, 0, [](uint64_t i) { return static_cast<int32_t>(i); });
  const bool level_merge = merge && !merge->full;
  for (std::size_t r = 0; r < runs.size() && !stopped; ++r) {
    uint64_t from = 0;
    // What the merge has already taken from this run is read from `merge->out` below, under the
    // merge's tag.
    if (level_merge && r >= merge->first_run && r < merge->first_run + merge->run_count)
      from = merge->cursors[r - merge->first_run];
    const int32_t tag = runs[r].tag;
    scan(runs[r].ids, from, [tag](uint64_t) { return tag; });
  }
  if (level_merge && !stopped) {
    const int32_t tag = merge->tag;
    scan(merge->out, 0, [tag](uint64_t) { return tag; });
  }
  if (!stopped) {
    std::vector<uint32_t> waiting;
    for (uint32_t id : unplaced) {
      if (!examine()) {
        stopped = true;
        break;
      }
      if (place_of(id) == UNPLACED && candidates.test(id)) waiting.push_back(id);
    }
    // An id queued twice passes the check both times, so duplicates go. The cut to `n` must follow
    // the key sort, since `unplaced` is in no key order.
    std::sort(waiting.begin(), waiting.end());
    waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
    sort_by_key(keys, waiting);
    if (waiting.size() > n) waiting.resize(n);
    lists.push_back(std::move(waiting));
  }
  return lists;
}

}  // namespace velmor::search::postings
