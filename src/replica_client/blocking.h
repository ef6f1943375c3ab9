// replica_client (blocking tasks): the steps of a replica
// session that walk the whole dataset or write files, so that the session's
// single-threaded runtime hands them to its blocking pool and waits for the
// result instead of stalling the link to the master.
//
// Each function is the body of one task: it runs on a thread of the blocking
// pool, concurrently with client commands and the server's own expiry, and
// takes only the ordinary locks in the ordinary order (one shard read lock at
// a time while collecting; deletions go through the expiry roads).
//
// The log rebase after a full sync keeps its outcome for INFO persistence: a
// failed rebase leaves the log superseded (it no longer continues the
// dataset) and is tried again each second until one succeeds or another
// full sync replaces the dataset. Until a save after the swap succeeds, the
// durable mark the swap left (persistence/aof/replaced_mark.h) keeps a
// restart from rebuilding the dataset out of the old files and the new records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/store.h"

namespace velmor::replication {
class ReplState;
}

namespace velmor::replica_client {

// The dataset digest announced after "+DIGEST " is compared with this.
uint64_t dataset_digest_task(const store::Store& store);

// Deletes the keys whose deadline lies before `cutoff_ms` (Unix ms), shard by
// shard in batches of at most 1,024, with their events, each batch under a
// write-gate slot and recorded in this node's own log (never sent to its
// master or its replicas); the number deleted. A cutoff of 0 deletes nothing.
uint64_t delete_keys_expired_before(const store::Store& store, uint64_t cutoff_ms);

// Removes the hash fields whose deadline lies before `cutoff_ms`, recorded as
// the keys above are; the number removed.
uint64_t remove_fields_expired_before(const store::Store& store, uint64_t cutoff_ms);

// The dataset save that rebases the append-only log onto a dataset a full
// sync installed. None on success, else the error text. On failure the log is
// marked superseded and a retry is armed (see rebase_status).
std::optional<std::string> rebase_log_after_sync(const store::Store& store, replication::ReplState& repl);

// The state INFO persistence shows.
struct RebaseStatus {
  bool failing = false;                // the last rebase after a full sync failed; retries run
  std::optional<std::string> error;    // its error
  uint64_t attempts = 0;               // failed attempts since the last success
};
RebaseStatus rebase_status();

// Stops the retries (a new full sync is about to replace the dataset, or the
// node stops following). The next rebase starts afresh.
void cancel_rebase_retries();

}  // namespace velmor::replica_client
