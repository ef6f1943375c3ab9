// client_pause: CLIENT PAUSE and the hand-over hold of slot migration, as the
// pipeline, the expiry paths and the client registry see them.
//
// CLIENT PAUSE stops clients' commands until a wall-clock deadline: in ALL mode
// every command but CLIENT UNPAUSE, in WRITE mode the commands that write or
// may replicate. A held command is not refused: the pipeline answers the held
// marker, the connection waits and runs the command again once the pause ends
// (by its deadline or CLIENT UNPAUSE). Before CLIENT PAUSE answers, every write
// already running has finished.
//
// State: PAUSE_UNTIL_MS (Unix ms deadline; 0 none) and PAUSE_MODE_WRITE_ONLY,
// plus bit 2 of HANDOFF, which tells the pipeline that a pause took hold so
// that it looks closer. Any thread may read or change them; an expired deadline
// is reset by compare-and-swap so that exactly one reader retires it. FLAG_LOCK
// serialises the start of a pause, its withdrawal on failure and the clearing
// of bit 2. (The namespace is not `pause`: that is POSIX pause().)
//
// Not yet: the held connections are not counted, so after UNPAUSE they are not
// guaranteed to run before newcomers.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::client_pause {

// bit 0 hand-over hold pending; bit 1 moving keys held; bit 2 a client pause
// has taken hold; bits 3.. change count.
extern std::atomic<uint64_t> HANDOFF;
inline constexpr uint64_t FLAG_BITS = 7;
inline constexpr uint64_t PAUSE_BIT = 4;

// The pause deadline in Unix ms (0: none) and its mode.
extern std::atomic<int64_t> PAUSE_UNTIL_MS;
extern std::atomic<bool> PAUSE_MODE_WRITE_ONLY;

// Starts or extends a pause of `timeout_ms` (saturating), merged with one in
// force (later deadline; WRITE only if both are), and waits (at most 5 s) for
// the writes already running. Nothing, or the refusal text.
std::optional<std::string> pause_clients(uint64_t timeout_ms, bool write_only);
// set_pause alone: no bit, no wait (graceful shutdown, hand-over holds).
void set_pause(uint64_t timeout_ms, bool write_only);
// Ends any pause (CLIENT UNPAUSE).
void clear_pause();
// Graceful shutdown's pause of reads and writes alike, for 100 years.
void pause_all_clients();
// A pause is in force now (resets an expired deadline).
bool pause_in_force() noexcept;
// Same as pause_in_force: the question every lazy-expiry path asks.
bool pause_holds_writes() noexcept;
// Whether the pause in force holds the command `argv` (name first) with the
// transaction `queued` (empty outside MULTI).
bool holds(std::span<const std::string_view> argv, std::span<const std::vector<std::string_view>> queued) noexcept;
// The command writes or may replicate (`upper_name` upper-cased).
bool may_replicate(std::string_view upper_name, std::span<const std::string_view> argv) noexcept;
// Folds a pending hand-over flag into the change count and retires bit 2 once
// the deadline has passed.
void end_handoff_flag() noexcept;

// A hand-over pause is in force (its deadline has not passed). None exists
// until slot migration lands.
bool handoff_pause_in_force() noexcept;
// Waits (blocking) until the hand-over hold ends. Plain threads only.
void wait_out_handoff() noexcept;
// A client pause holds this command inside the gate (cheap while bit 2 is
// clear).
bool held_in_gate(std::span<const std::string_view> argv,
                  std::span<const std::vector<std::string_view>> queued) noexcept;
// The client went on (let through, or started a blocking wait); nothing is
// counted until pauses track the clients they hold.
void went_on(uint64_t client_id);

}  // namespace velmor::client_pause
