// search::postings (key_order): the document ids of an index in key order,
// for key-ordered paging, kept up by the tidier rather than on the write
// path.
//
// A new id waits in `unplaced`; the tidier sorts batches of them into runs,
// merges runs of one level into a run of the next level, and merges runs
// into `main`. `place[id]` says where the id's current entry is:
//   -1            nowhere (never placed, or removed); ids past `place` too
//   -2            waiting in `unplaced`
//   0 or more     that index of `main`
//   INT32_MIN..-3 the run with that tag
// Entries of `main` and runs stay where they are when their id is removed,
// reused or moved; an entry counts only while `place` still names it, and
// every reader checks that. A merge drops stale entries.
//
// Keys compare as unsigned bytes, a prefix first; an id without a key
// compares as the empty key.
//
// Concurrency: changed under the postings write lock (by `set_place` and the
// tidier), read under the read lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "search/postings/bits.h"
#include "types/shared_bytes.h"

namespace velmor::search::postings {

using types::shared_bytes::SharedBytes;

inline constexpr int32_t NOT_PLACED = -1;
inline constexpr int32_t UNPLACED = -2;

struct Run {
  std::vector<uint32_t> ids;  // ascending key order
  int32_t tag = 0;
  uint32_t level = 0;  // 0: a batch of new ids; merged runs: one more than theirs
};

// A merge of key-order sources in progress (the tidier's; see postings.h).
struct KeyMerge {
  struct Head {
    uint64_t position = UINT64_MAX;  // the source position whose prefix is cached
    unsigned __int128 prefix = 0;    // the key's first 16 bytes, big-endian
  };
  std::vector<uint64_t> cursors;  // next position in each source
  std::vector<uint32_t> out;      // ids emitted, in key order
  std::vector<int32_t> new_place;  // full merge: the place vector being built
  std::vector<uint32_t> changed;   // full merge: ids whose place changed meanwhile
  std::vector<Head> heads;
  uint64_t first_run = 0;  // level merge: index in `runs` of its first run
  uint64_t run_count = 0;
  uint32_t level = 0;  // level merge: the level of the run it makes
  int32_t tag = 0;     // level merge: the tag of the run it makes
  bool full = false;   // main and the first run_count runs into a new main
};

// A search's time limit, shared with its caller across calls.
struct Deadline {
  std::optional<int64_t> at_us;  // monotonic microseconds; none: no limit
  uint32_t counter = 0;          // entries examined since the clock was read
  bool timed_out = false;
};

// How many more entries a walk may examine.
struct Budget {
  unsigned __int128 left = 0;
  bool exhausted = false;
};

struct KeyOrder {
  std::vector<uint32_t> main;
  std::vector<int32_t> place;
  std::vector<Run> runs;  // oldest first
  std::vector<uint32_t> unplaced;
  std::optional<KeyMerge> merge;
  int32_t next_tag = 0;
  bool quiet = false;  // the tidier found no write during its idle sleep

  int32_t place_of(uint32_t id) const noexcept {
    return id < place.size() ? place[id] : NOT_PLACED;
  }
  // Sets the id's place (growing `place` with -1); during a full merge the id
  // is also recorded as changed.
  void set_place(uint32_t id, int32_t p);
  // A new run tag, from INT32_MIN up to -3, then around again.
  int32_t new_tag() noexcept;

  // Runs at the end of `runs` that share the newest run's level.
  uint64_t trailing_level_runs() const noexcept;
  uint64_t runs_length() const noexcept;
  // The run total past which the runs are merged into `main`.
  uint64_t full_merge_limit() const noexcept;

  // Candidate ids in key order for paging: one list per source (main, each
  // run, a level merge's output, the unplaced ids), each in key order and at
  // most `n` long; the caller merges them by key. Stops early when the
  // deadline passes (clock read once per 1024 entries examined) or the
  // budget runs out, setting their flags.
  std::vector<std::vector<uint32_t>> first(std::span<const SharedBytes> keys, const Bits& candidates,
                                           uint64_t n, Deadline& deadline, Budget& budget) const;
};

// The first 16 bytes of a key (zero-padded) as a big-endian number.
unsigned __int128 key_prefix(std::string_view key) noexcept;
// Key order: unsigned bytes, a prefix first.
int compare_keys(std::string_view a, std::string_view b) noexcept;
inline std::string_view key_of(std::span<const SharedBytes> keys, uint32_t id) noexcept {
  return id < keys.size() ? keys[id].view() : std::string_view();
}
// Orders ids by their keys: by the 16-byte prefix, then by the full key
// within groups of equal prefixes.
void sort_by_key(std::span<const SharedBytes> keys, std::vector<uint32_t>& ids);

}  // namespace velmor::search::postings
