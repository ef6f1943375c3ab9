// search::aggregate (cursors): the aggregation cursors that FT.AGGREGATE
// WITHCURSOR opens and FT.CURSOR reads, deletes and collects.
//
// A cursor holds the pair lists a query has not returned yet, in order, with
// the index it was run on (its name and its definition's identity, so that
// an index dropped and made again under the name does not inherit the old
// one's cursors), its owner, its batch size (WITHCURSOR COUNT), its idle
// limit and the query's timed-out flag (repeated in every reply it gives).
// A cursor is its owner's: the user that opened it (that incarnation of the
// user) reads or deletes it, from any of its connections, as clients that
// share a pool of connections do; to any other user it is not there. One
// table serves the whole process: every client, database and index. It holds
// at most MAX_CURSORS cursors; ids are random in 1 .. 2^63-1, never 0 (0 in
// a reply means no cursor remains). A cursor ends when a read takes its last
// rows, by DEL, when its index no longer resolves, or when it has been idle
// longer than its limit; idle cursors are only noticed inside the table's
// operations (there is no timer).
//
// Concurrency: one base::Mutex guards the table; every operation runs under
// it entirely, its reply included, so a cursor's batches leave in order and
// no batch is given twice. Nothing else is locked while it is held except
// the error counter of the RESP error writer. Callers never hold the index
// catalogue's lock when they call in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/thread_annotations.h"
#include "resp/write.h"
#include "search/aggregate/output.h"

namespace velmor::search::aggregate {

inline constexpr std::size_t MAX_CURSORS = 1024;
inline constexpr uint64_t DEFAULT_CURSOR_BATCH = 1000;

// READ's optional COUNT, as the command found it.
struct ReadCount {
  std::optional<uint64_t> count;  // none: the cursor's batch size
  std::string error;              // not empty: the reply for a cursor that exists
};

// The index a cursor belongs to: its name, and the order (identity) of the
// definition the rows came from.
struct CursorIndex {
  std::string_view name;
  uint64_t order = 0;
};

// Who opened a cursor: the login's user name and the incarnation of the user
// it holds (acl::Incarnation), so that a user made again under the name is
// another owner.
struct CursorOwner {
  std::string_view user;
  uint64_t incarnation = 0;
};

class CursorTable {
 public:
  using Clock = int64_t (*)();  // monotonic microseconds
  explicit CursorTable(Clock clock);

  // The table every client shares, on the monotonic clock.
  static CursorTable& process();

  // Replies with the first `batch` lists and keeps the rest, when any, in a
  // new cursor: [result reply, id]. With 1024 cursors already open (after
  // dropping the idle ones) the reply is the too-many-cursors error and the
  // rows are dropped. Nothing remaining: id 0, the table untouched. A batch
  // of 0 (which the command refuses) is taken as 1, so that reads always
  // drain a cursor.
  resp::write::Frame open(resp::write::Protocol protocol, CursorIndex index, CursorOwner owner,
                          std::vector<PairList> lists, uint64_t batch, uint64_t idle_ms,
                          bool timed_out) VELMOR_EXCLUDES(mu_);

  // The next batch of the cursor `id` of `index` that `owner` opened:
  // [result reply, id or 0 when this read emptied it]. "Cursor not found"
  // for an id that is not there, belongs to another index (another name, or
  // another definition under the name) or to another owner; `count.error`
  // for one that is.
  resp::write::Frame read(resp::write::Protocol protocol, CursorIndex index, CursorOwner owner, uint64_t id,
                          const ReadCount& count) VELMOR_EXCLUDES(mu_);
  // "+OK", or "Cursor does not exist" as read would not find it.
  resp::write::Frame del(CursorIndex index, CursorOwner owner, uint64_t id) VELMOR_EXCLUDES(mu_);
  // Drops the idle cursors; how many went.
  uint64_t collect() VELMOR_EXCLUDES(mu_);
  // Drops every cursor of the index (an index that no longer resolves).
  void forget_index(std::string_view index) VELMOR_EXCLUDES(mu_);

  std::size_t size() const VELMOR_EXCLUDES(mu_);

 private:
  struct Cursor {
    std::string index;
    uint64_t order = 0;
    std::string user;
    uint64_t incarnation = 0;
    std::deque<PairList> remaining;
    int64_t idle_us = 0;
    int64_t last_use_us = 0;
    uint64_t batch = DEFAULT_CURSOR_BATCH;
    bool timed_out = false;

    bool of(CursorIndex i, CursorOwner o) const noexcept {
      return index == i.name && order == i.order && user == o.user && incarnation == o.incarnation;
    }
  };

  // Removes the cursors idle longer than their limit; a last use later than
  // now (the clock went back) keeps the cursor.
  void forget_idle() VELMOR_REQUIRES(mu_);
  uint64_t new_id() const VELMOR_REQUIRES(mu_);

  const Clock clock_;
  mutable base::Mutex mu_;
  absl::flat_hash_map<uint64_t, Cursor> cursors_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::search::aggregate
