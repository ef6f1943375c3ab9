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
// State: PAUSE_UNTIL_MS (Unix ms deadline; 0 none; -1 cleared while the
// clients it held are let through) and PAUSE_MODE_WRITE_ONLY,
// plus bit 2 of HANDOFF, which tells the pipeline that a pause took hold so
// that it looks closer. Any thread may read or change them; an expired deadline
// is reset by compare-and-swap so that exactly one reader retires it. FLAG_LOCK
// serialises the start of a pause, its withdrawal on failure and the clearing
// of bit 2. (The namespace is not `pause`: that is POSIX pause().)
//
// Release order: clients held when a pause is cleared run before newcomers.
// HELD counts the connections held at the gate plus those let through whose
// command has not yet run; clearing with HELD not 0 leaves PAUSE_UNTIL_MS at
// -1, and a newcomer settles (waits) while it is -1, at most 100 ms. Each
// let-through client is on LETTING_GO until it reports with went_on; the last
// count down swaps -1 to 0 and wakes the waiters (CHANGED).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// The pause deadline in Unix ms (0: none; LETTING_THROUGH: cleared, held
// clients being let through, no pause in force) and its mode.
extern std::atomic<int64_t> PAUSE_UNTIL_MS;
extern std::atomic<bool> PAUSE_MODE_WRITE_ONLY;
inline constexpr int64_t LETTING_THROUGH = -1;

// Connections held at the gate plus let-through ones not yet reported.
extern std::atomic<uint64_t> HELD;
// How many clients are on the let-through list (read without its lock).
extern std::atomic<uint64_t> LETTING_GO_LEN;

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
// The client went on: it ran the command the gate let through, started a
// blocking wait, or ended. Nothing for a client not on the let-through list.
void went_on(uint64_t client_id);

// ---- The pause gate, as the connection's waiting side drives it ----------

// How a command leaves the gate: it was not held (or the pause had ended by
// its deadline); it was held and let through after a clear (report went_on
// once it has run); its client went away while held.
enum class Passage : uint8_t { through, let_through, gone };

// Whether a newcomer must keep settling: held clients of a cleared pause are
// still being let through and `limit_us` (monotonic µs) has not passed. Once
// it has, -1 is swapped to 0 and the newcomer goes on.
bool settling(int64_t limit_us);
inline constexpr int64_t SETTLE_LIMIT_US = 100'000;

// One connection held at the gate: counted in HELD and blocked_clients while
// it lives. Dropping it undoes the counts (the client left, or the wait was
// dropped); release() hands the count on to the let-through list when the
// pause was cleared, else gives it back.
class Held {
 public:
  Held() noexcept;
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Passage release(uint64_t client_id);

 private:
  bool counted_ = true;
};

// CHANGED: wakes every listener when the pause state changes in a way that may
// let a waiter go (a clear, the last held client going on). A waiter listens
// before it looks at the state, so a change in between is not missed.
// `wake` runs on the notifying thread, under a lock: it only hands the wake
// on (posts it) and must not call back into this module.
uint64_t listen_changed(std::function<void()> wake);
void unlisten_changed(uint64_t token);
void notify_changed();

}  // namespace velmor::client_pause
