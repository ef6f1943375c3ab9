// search::dicts: the custom dictionaries of one keyspace store: named sets of
// terms that FT.DICTADD and FT.DICTDEL change, FT.DICTDUMP lists and
// FT.SPELLCHECK reads (an INCLUDE dictionary adds suggestions, an EXCLUDE
// dictionary marks query words as correct). They belong to no index and to
// no database: every database of the store sees the same table.
//
// Names are kept and compared as the client's bytes (any UTF-8 text, the
// empty one included). Terms come in as the commands made them (lower-cased
// with the full Unicode mapping, words that are not UTF-8 left out) and are
// otherwise kept as given: no trimming, splitting or stemming, so a term may
// hold blanks or be empty. A dictionary may be empty: FT.DICTADD
// makes it even when no term was usable, and FT.DICTDEL leaves it in place
// when it removes the last term. Snapshots keep only dictionaries with
// terms, so an emptied one is gone after a restart from a snapshot.
//
// Concurrency: one reader/writer lock over the whole table. `add` and
// `remove` hold the write lock for the whole command, so a command's terms
// appear or disappear together; readers copy what they need under the read
// lock. The lock is a leaf: nothing else is taken while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/thread_annotations.h"
#include "types/shared_object.h"

namespace velmor::search::dicts {

class Table {
 public:
  // Any hasher will do: every listing is sorted, so no order shows.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Terms = absl::flat_hash_set<std::string, Hash, std::equal_to<>>;
  using Map = absl::flat_hash_map<std::string, Terms, Hash, std::equal_to<>>;

  // Makes the dictionary when missing (even when `terms` is empty), then
  // adds the terms: the number that were not there before (a term repeated
  // in one call counts once).
  uint64_t add(std::string_view name, std::vector<std::string> terms) VELMOR_EXCLUDES(lock_);
  // Removes the terms from an existing dictionary: the number that were
  // there. A missing dictionary gives 0 and is not made.
  uint64_t remove(std::string_view name, const std::vector<std::string>& terms) VELMOR_EXCLUDES(lock_);
  // The dictionary's terms, ascending by bytes; none when it is missing.
  std::optional<std::vector<std::string>> terms(std::string_view name) const VELMOR_EXCLUDES(lock_);

  // FT.SPELLCHECK: the union of the named dictionaries' terms into `include`
  // and `exclude`. Stops at the first missing name (the include names first,
  // then the exclude names, each in order) and returns it.
  std::optional<std::string> gather(const std::vector<std::string>& include_names,
                                    const std::vector<std::string>& exclude_names, std::set<std::string>& include,
                                    std::set<std::string>& exclude) const VELMOR_EXCLUDES(lock_);

  // Every dictionary, empty ones included, for the snapshot writer (which
  // leaves the empty ones out).
  std::map<std::string, std::set<std::string>> contents() const VELMOR_EXCLUDES(lock_);
  // Sets each named dictionary to exactly the given terms (a loaded
  // snapshot's); other dictionaries stay.
  void restore(const std::vector<std::pair<std::string, std::vector<std::string>>>& dictionaries)
      VELMOR_EXCLUDES(lock_);
  // Removes every dictionary (FLUSHALL, a full sync).
  void clear() VELMOR_EXCLUDES(lock_);

 private:
  mutable types::RwLock lock_;
  Map map_ VELMOR_GUARDED_BY(lock_);
};

}  // namespace velmor::search::dicts
