// persistence::snapshot (writing): the point-in-time freeze of every database
// and the image writers.
//
// `freeze` runs while the caller holds the write gate cut, so it must be
// short: string values are not copied, only a counted reference to their
// entry is kept (the store never changes a referenced entry in place);
// collections of DEFERRED_ELEMENTS elements or more are frozen and encoded
// after the cut (deferred.h); every other value is encoded at once, by up to 8
// capture threads over the shards of a database of 100,000 keys or more. The writers run after the
// gate has been opened again and produce the same bytes in memory
// (`into_image`) or in a file (`write_file`, one 1 MiB buffer, one fsync),
// ending with the checksum section (io.h) over all of them.
// `into_image` sizes the string records of every capture list first and then
// writes each list in place, the lists of a large database in parallel.
//
// The store's search catalogue (search/catalogue.h) is written as ready-made
// sections after the expiries; an empty catalogue writes none of them. The
// HNSW graphs are written during the cut too, each under its read locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/snapshot/deferred.h"
#include "persistence/snapshot/io.h"
#include "store/entry.h"
#include "store/store.h"
#include "types/key_bytes.h"

namespace velmor::persistence::snapshot {

struct FrozenDb {
  std::vector<std::vector<store::entry::EntryRef>> strings;  // per capture thread
  std::vector<std::string> records;                          // encoded key records
  std::vector<std::vector<std::pair<types::key_bytes::KeyBytes, uint64_t>>> expiries;
  // Big collections, encoded after the cut (their deadlines are in `expiries`).
  std::vector<std::unique_ptr<Deferred>> deferred;
};

class FrozenDataset {
 public:
  FrozenDataset() = default;
  FrozenDataset(FrozenDataset&& o) noexcept;
  FrozenDataset& operator=(FrozenDataset&& o) noexcept;
  FrozenDataset(const FrozenDataset&) = delete;
  FrozenDataset& operator=(const FrozenDataset&) = delete;
  ~FrozenDataset();

  std::vector<FrozenDb> databases;
  std::optional<std::string> functions;  // a freeze leaves it absent
  std::string sections;                   // ready-made sections after the expiries
  int64_t uncounted_bytes = 0;           // recorded in memory_use::NOT_COUNTED

  // The image in memory, and the bytes of it recorded as not counted (the
  // holder subtracts them when it drops the image).
  std::optional<std::pair<std::string, int64_t>> into_image(Error& err) &&;
  // The image into a new (truncated) file at `path`, fsynced before return.
  std::optional<Error> write_file(const std::string& path) &&;

 private:
  void release() noexcept;
};

// Appends a key as a record's key: the empty key as u32 0xFFFFFFFF, any other
// as its length and bytes. A key of 0xFFFFFFFF bytes is refused.
std::optional<Error> write_key(std::string& out, std::string_view key);

// REQUIRES: the caller holds write_gate::cut from before the call until it
// returns. Shard locks are taken for reading only. `with_graphs` asks for the
// HNSW graphs of the search indexes: the server's own snapshots (SAVE,
// checkpoints) keep them, so that a restart need not rebuild them; images for
// a replica's full sync and for backups leave them out (their receivers fill
// vector indexes from the documents).
std::optional<FrozenDataset> freeze(const store::Store& s, Error& err, bool with_graphs);

// The capture threads a freeze uses per large database: the CPUs this
// process may run on, at most 8; 1 when unknown.
unsigned capture_threads() noexcept;

}  // namespace velmor::persistence::snapshot
