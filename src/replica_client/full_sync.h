// replica_client (full sync and catch-up): the session steps
// after +FULLRESYNC (receive the payload, guard it, load it by flushing first
// or by staging and swapping, install it under the write cut, record the
// resync point, rebase the log) and after +CONTINUE (delete what expired
// before the master started). Their entry points, receive_full_sync and
// run_catch_up_deletions, are declared with the session (session.h).
//
// Concurrency: runs on the replica thread. The dataset is replaced while the
// replication state's role-switch mutex is held (REPLICAOF waits for it before
// it moves the epoch) and under the write gate's cut (no client write is in
// flight while the live contents change). Key counting, verification, the
// guard and the load block the replica thread, which serves only this
// session; the log rebase and the catch-up deletions run on the session's
// blocking pool while the session waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "replica_client/payload_load.h"
#include "replica_client/session.h"

namespace velmor::command_context {
struct Services;
}

namespace velmor::replica_client {

using PayloadLoader = std::variant<StagedSync, LoadFailure> (*)(std::string_view payload, std::size_t databases,
                                                                std::size_t shards);

// The received payload replaces the dataset of `sv` (steps under the
// role-switch mutex): epoch and role check, the load path, the guard, the
// swap under the write cut, and the resync point (repl_id, offset, 0). With
// the log on, the new dataset is on disk (dump.vmr, and a log that continues
// it from the swap on) before it goes live, so that a stop at any step leaves
// files that rebuild one whole dataset, the one before or the new one. Every
// swap dirties the watchers of the keys either dataset holds and tells every
// tracking client to drop what it cached. The payload's
// bytes are released once loaded. The error that ends the session, or none.
// `load` is the payload loader (tests replace it).
std::optional<SessionError> install_full_sync(const command_context::Services& sv, replication::ReplState& repl, uint64_t epoch,
                                              std::string& payload, std::string repl_id, uint64_t offset,
                                              const std::optional<std::string>& origin,
                                              PayloadLoader load = load_full_sync_payload);
// The same for payload bytes held elsewhere: `release` frees them once loaded
// (the bytes are not read after it).
std::optional<SessionError> install_full_sync(const command_context::Services& sv, replication::ReplState& repl, uint64_t epoch,
                                              std::string_view payload, const std::function<void()>& release,
                                              std::string repl_id, uint64_t offset,
                                              const std::optional<std::string>& origin,
                                              PayloadLoader load = load_full_sync_payload);

// How a full sync replaces the local dataset: flush first when the payload is
// a native image, the replica holds keys and repl-diskless-load asks for it;
// else stage the new dataset beside the live one and swap.
bool loads_flushing_first(std::string_view payload, uint64_t local_keys, bool flush_before_load) noexcept;

// The cutoff of the catch-up deletions: now − (uptime + 1) s, floored at 0
// (and 0 when (uptime + 1) × 1000 does not fit in 64 bits).
uint64_t catch_up_cutoff(uint64_t now_ms, uint64_t uptime_s) noexcept;

// The largest payload length accepted from a header: maxmemory when set,
// else the memory the system has available (unlimited when unknown).
uint64_t payload_limit_from(uint64_t maxmemory, std::optional<uint64_t> available) noexcept;

}  // namespace velmor::replica_client
