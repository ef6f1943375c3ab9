// search::vector (compaction): the "hnsw-compaction" thread, which rebuilds
// an HNSW graph that carries many tombstones from its live vectors, installs
// the new graph in the index definition, and then brings it up to date.
//
// Requests travel over a bounded queue of 32; producers (command threads
// after DEL, UNLINK, EXPIRE into the past, eviction; FT.DEBUG COMPACT) never
// block: a request that does not fit, or finds the worker gone, is handed
// back and dropped. The worker ends when the last sender is gone.
//
// The worker reaches the search catalogue and the keyspace only through a
// CompactionHost, which the catalogue implements: finding a field's graph
// under the catalogue's read lock, swapping it under the write lock, and
// walking a database's documents shard by shard.
//
// A rebuild stops when its graph stops being the field's live index (the
// index was dropped, flushed or replaced) or is marked dropped: it checks
// every REBUILD_CHECK insertions, so a dropped index's graph, its journal and
// the half-built graph are let go after at most that many more insertions,
// not after a rebuild nobody will use. The worker keeps nothing of a
// request once it is done with it.
//
// Writes made while a graph is rebuilt: the graph journals its removals and
// writes while `compacting` is set (hnsw.h), and the worker replays the
// journal onto the new graph before the catalogue's write lock of the swap
// is released, so a document deleted or replaced during the rebuild is right
// in the new graph. Documents added meanwhile are found by the walk after
// the swap as well.
//
// Concurrency: the queue is a mutex and a condition variable; the worker
// takes the catalogue's locks through the host and never holds a graph lock
// while it does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "search/vector/hnsw.h"
#include "vector/distance.h"

namespace velmor::search::vector {

struct CompactionRequest {
  std::string index;  // the index name (never an alias)
  std::string field;  // the field's name in the definition's live vector indexes

  bool operator==(const CompactionRequest&) const = default;
};

inline constexpr std::size_t COMPACTION_QUEUE = 32;
// Insertions of a rebuild (or documents of its catch-up) between two checks
// that the graph is still wanted.
inline constexpr uint64_t REBUILD_CHECK = 64;

class CompactionChannel;

// A sending end; copies share the queue. The worker ends once every sender
// is gone.
class CompactionSender {
 public:
  CompactionSender() = default;
  explicit CompactionSender(std::shared_ptr<CompactionChannel> c);
  CompactionSender(const CompactionSender& o);
  CompactionSender& operator=(const CompactionSender& o);
  CompactionSender(CompactionSender&& o) noexcept = default;
  CompactionSender& operator=(CompactionSender&& o) noexcept;
  ~CompactionSender();

  // Queues the request; hands it back when the queue is full, the worker is
  // gone or this sender is empty. Never blocks.
  std::optional<CompactionRequest> try_send(CompactionRequest r) const;
  explicit operator bool() const noexcept { return channel_ != nullptr; }

 private:
  void drop() noexcept;
  std::shared_ptr<CompactionChannel> channel_;
};

// The receiving end: blocks until a request comes; none once every sender
// is gone and the queue is empty.
class CompactionReceiver {
 public:
  explicit CompactionReceiver(std::shared_ptr<CompactionChannel> c);
  ~CompactionReceiver();
  CompactionReceiver(CompactionReceiver&&) noexcept = default;
  std::optional<CompactionRequest> receive();

 private:
  std::shared_ptr<CompactionChannel> channel_;
};

std::pair<CompactionSender, CompactionReceiver> compaction_channel(std::size_t capacity = COMPACTION_QUEUE);

// What the worker needs to know of a VECTOR field to rebuild and catch up.
struct CompactionField {
  ::velmor::vector::VectorType type = ::velmor::vector::VectorType::Float32;
  uint64_t dim = 0;
  ::velmor::vector::DistanceMetric metric = ::velmor::vector::DistanceMetric::L2;
  uint64_t db = 0;
  std::vector<std::string> prefixes;  // empty: every key
};

class CompactionHost {
 public:
  virtual ~CompactionHost() = default;

  struct Found {
    std::shared_ptr<HnswIndex> graph;
    std::optional<CompactionField> field;  // none: the schema has no VECTOR field of that name
  };
  // Under the catalogue's read lock: the field's graph and its schema entry,
  // or the refusal: "index not found", "no such vector field on index",
  // "field is not HNSW".
  virtual std::variant<Found, std::string> find(const CompactionRequest& r) = 0;
  // Under the catalogue's write lock: when the field still holds `old`,
  // installs `fresh`, calls `installed` and answers none; else the refusal:
  // "index dropped during compaction", "field changed type during
  // compaction", "index was replaced during compaction".
  virtual std::optional<std::string> swap(const CompactionRequest& r, const std::shared_ptr<HnswIndex>& old,
                                          std::shared_ptr<HnswIndex> fresh,
                                          const std::function<void()>& installed) = 0;
  // Under the catalogue's read lock: none while the field's live index is
  // still `graph`, else why not, in the words of `swap`'s refusals.
  virtual std::optional<std::string> lost(const CompactionRequest& r, const HnswIndex& graph) = 0;
  // Every document of the field's database whose key starts with one of its
  // prefixes, shard by shard under each shard's read lock: `wanted` (key
  // text) says whether to read it, `add` takes its decoded vector when the
  // document has one of the field's type and DIM. Nothing when the index is
  // gone; the host keeps nothing of the index once it returns.
  virtual void each_document(const CompactionRequest& r, const CompactionField& f,
                             const std::function<bool(std::string_view)>& wanted,
                             const std::function<void(std::string_view, std::vector<float>)>& add) = 0;
};

// Whether a graph's tombstones call for a rebuild: at least 64, at least a
// fifth of live + tombstones, no rebuild running and the graph not dropped.
bool compaction_due(const HnswIndex& g) noexcept;
// Queues (index, field) when the graph is due; the outcome is ignored.
void request_compaction_if_due(const CompactionSender& sender, std::string_view index, std::string_view field,
                               const HnswIndex& g);

// One request, as the worker runs it; logs the outcome line.
void compact_one(CompactionHost& host, const CompactionRequest& r);
// The worker loop: one request after another until every sender is gone.
void compaction_loop(CompactionReceiver receiver, std::shared_ptr<CompactionHost> host);
// Makes the queue and starts the "hnsw-compaction" thread on it; a thread
// that cannot be started ends the process ("failed to spawn HNSW compaction
// worker").
CompactionSender spawn_compaction_worker(std::shared_ptr<CompactionHost> host);

namespace testing {
// Called by the worker between the rebuild and the swap (tests widen that
// window with it). Set before the worker runs.
inline std::function<void()> AFTER_REBUILD;
}  // namespace testing

}  // namespace velmor::search::vector
