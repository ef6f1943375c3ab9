// persistence::failpoints: named pause points for crash and race tests.
//
// A test lists failpoint names in VELMOR_TEST_FAILPOINTS (comma-separated,
// blanks around a name ignored). Each arrival at a listed point creates an
// empty marker file "failpoint.<name>.<n>" in the working directory (the data
// directory; n counts this point's arrivals in the process, from 1), logs a
// WARN and blocks the calling thread until the test removes that file. The
// test can then look at the files, run commands or kill the process while the
// operation is frozen exactly there. VELMOR_TEST_REPLAY_DELAY_MS slows down log
// replay (milliseconds after each replayed command).
//
// Callers: the checkpoint (one point inside its cut), a replica's full-sync
// cut, the log turn-over, the log writer's syncs, new-log
// starts, the log writer's failed writes and its start, snapshot installs and
// image writers, cluster and search walks, nodes.conf saves, slot migrations
// mid-copy, before their hand-over, at a take-over's answer (its replicas
// having heard the claim) and between it and the source's deletion,
// a heartbeat's claim that took a slot of this node's shard (before the node
// looks whether its shard still owns any),
// the replica stream (after each applied batch), replica starts, logins once
// their user is read, a worker's write refused its write-order keys, the
// deletions of FT.DROPINDEX ... DD finding a document's key busy, and
// every command (command_failpoint, applied_failpoint, login_failpoint).
// With both variables unset every hook costs one load of a once-initialised
// value and nothing else.
//
// Concurrency: the names and the delay are read once (first use) and never
// change; the hit counts sit under one mutex held only while counting, so
// several threads may wait at different points (or at different arrivals of
// one point) at once. A failpoint keeps whatever its caller holds while it
// waits: that is the point. The wait blocks its thread; a worker thread that
// reaches one stops serving its connections until the marker goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::persistence::failpoints {

// Injected failures (`failpoint_named`): "turn-over-sync-fails" fails the
// log turn-over's sync; "migrate-keys-changed" makes MIGRATE's deletion find
// every key it sent changed here since.
//
// The text of the failure injected by "turn-over-sync-fails".
inline constexpr std::string_view INJECTED_FAILURE = "failure injected by a test";

// Pause point: returns at once unless `name` is listed; otherwise waits until
// this arrival's marker file has been removed (or could not be created).
void failpoint(std::string_view name);
// Whether `name` is listed (injected failures: no pause, no marker).
bool failpoint_named(std::string_view name);
// The pause point "running-<name in lower case>" of a command: reached after
// the command took its gate, write-gate slot and write-order keys, just before its
// family runs it, so a test can hold a command while it holds what it holds
// and see what it holds back. `upper_name` as the pipeline passes it.
// Hot path: runs for every command; with no name listed it is one load of a
// value set before main and one branch, without a call.
inline void command_failpoint(std::string_view upper_name);
// The pause point "applied-<name in lower case>" of a command: reached once
// its family has run it and before its write side effects (the log record and
// the replication stream among them), with the same holds still taken, so a
// test can stand between a write's apply and its record. Hot path: as above.
inline void applied_failpoint(std::string_view upper_name);
// The pause point "logged-in-<name in lower case>" of a client's command:
// reached once its connection has found that its login still holds (the
// user, of the incarnation it logged in as), before the command's rights are
// checked, so a test can change the users in between. Hot path: as above.
inline void login_failpoint(std::string_view upper_name);
// The replay delay, when VELMOR_TEST_REPLAY_DELAY_MS gives one.
std::optional<std::chrono::milliseconds> test_replay_delay();

// The parsers behind the two variables (unset is nullopt).
std::vector<std::string> parse_failpoint_names(std::optional<std::string_view> value);
std::optional<std::chrono::milliseconds> parse_replay_delay(std::optional<std::string_view> value);
// The marker file of arrival `hit` at `name`.
std::string failpoint_marker(std::string_view name, uint64_t hit);

namespace detail {
// Some name is listed in VELMOR_TEST_FAILPOINTS (read once, before main).
extern const bool ANY_LISTED;
// The point `stage` followed by the lower-cased name.
void listed_command_failpoint(std::string_view stage, std::string_view upper_name);
}  // namespace detail

inline void command_failpoint(std::string_view upper_name) {
  if (detail::ANY_LISTED) detail::listed_command_failpoint("running-", upper_name);
}
inline void applied_failpoint(std::string_view upper_name) {
  if (detail::ANY_LISTED) detail::listed_command_failpoint("applied-", upper_name);
}
inline void login_failpoint(std::string_view upper_name) {
  if (detail::ANY_LISTED) detail::listed_command_failpoint("logged-in-", upper_name);
}

}  // namespace velmor::persistence::failpoints
