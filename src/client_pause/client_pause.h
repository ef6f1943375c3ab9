// client_pause: CLIENT PAUSE and the hand-over hold of slot migration, as the
// pipeline, the expiry paths and the client registry see them.
//
// The state is one atomic word (HANDOFF) plus the pause deadline; any thread
// may read or change it. Only writes consult the hold today, so a pause of ALL
// holds the same commands as a pause of WRITE. (The namespace is not `pause`:
// that is POSIX pause().)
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

// Starts or extends a pause of `timeout_ms` (saturating); write-only or all.
// Nothing, or the refusal text.
std::optional<std::string> pause_clients(uint64_t timeout_ms, bool write_only);
// Ends any pause.
void clear_pause();
// Graceful shutdown's pause of reads and writes alike, for 100 years. Does
// nothing until pauses hold reads too.
void pause_all_clients();
// A pause in force holds write commands now (clears the pause flag once the
// pause has passed).
bool pause_holds_writes() noexcept;

// A hand-over pause is in force (its deadline has not passed). None exists
// until slot migration lands.
bool handoff_pause_in_force() noexcept;
// Waits (blocking) until the hand-over hold ends. Plain threads only.
void wait_out_handoff() noexcept;
// A client pause holds this command inside the gate.
bool held_in_gate(std::span<const std::string_view> argv,
                  std::span<const std::vector<std::string_view>> queued) noexcept;
// The client went on (let through, or started a blocking wait); nothing is
// counted until pauses track the clients they hold.
void went_on(uint64_t client_id);

}  // namespace velmor::client_pause
