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
#include "types/shared_bytes.h"

namespace velmor::persistence::snapshot {

// An image in memory whose longest strings are left in the store's own bytes:
// the image is `bytes` with each of `outside` put in at its offset (offsets
// ascending; several may share one). Sending it gathers the pieces; the held
// strings stay as they were frozen (a writer of such a key copies it).
struct SpreadImage {
  std::string bytes;
  std::vector<std::pair<std::size_t, types::shared_bytes::SharedBytes>> outside;
  int64_t not_counted = 0;  // bytes of `bytes` recorded as not counted
  // The length of the whole image.
  std::size_t size() const noexcept;
  // Calls `put(piece)` for every piece of the image in order.
  template <class Put>
  void for_each_piece(Put&& put) const {
    std::size_t at = 0;
    for (const auto& [off, s] : outside) {
      if (off > at) put(std::string_view(bytes).substr(at, off - at));
      put(s.view());
      at = off;
    }
    if (at < bytes.size()) put(std::string_view(bytes).substr(at));
  }
};

// Strings at least this long are left outside a spread image.
inline constexpr std::size_t OUTSIDE_FROM = std::size_t{1} << 20;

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
  // The same image with its strings of OUTSIDE_FROM bytes or more left in
  // their place (a full sync sends it without copying them).
  std::optional<SpreadImage> into_spread_image(Error& err) &&;
  // The image into a new (truncated) file at `path`, fsynced before return.
  std::optional<Error> write_file(const std::string& path) &&;

 private:
  void release() noexcept;
  std::optional<SpreadImage> build_image(Error& err, std::size_t outside_from);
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
