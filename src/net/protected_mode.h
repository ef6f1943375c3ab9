// protected_mode: refusing strangers while the server is wide open.
//
// While protected mode is on, no bind address was given explicitly and the
// default user needs no password, a client that does not connect from the
// loopback interface is told why it is refused (DENIED_REPLY) and closed,
// before it is registered. Loopback clients, and everyone once the default user
// has a password, are served as usual.
//
// Callers: the connection task at connection start; start-up and CONFIG SET
// protected-mode write the flags.
//
// Concurrency: the flags are relaxed atomics, read once per connection. They
// share their storage with the settings that CONFIG GET/SET report, so there is
// one value whichever name writes it.
#pragma once

#include <atomic>
#include <string_view>

#include "config/settings_in_force.h"

namespace velmor::net::protected_mode {

// Protected mode is in force (option protected-mode; CONFIG SET changes it).
inline std::atomic<bool>& ON = config::in_force::PROTECTED_MODE_ON;
// A bind address was given explicitly (command line or configuration file).
inline std::atomic<bool>& BIND_EXPLICIT = config::in_force::PROTECTED_MODE_BIND_EXPLICIT;

// The whole reply (608 bytes) a refused client receives before it is closed.
inline constexpr std::string_view DENIED_REPLY =
    "-DENIED Velmor is running in protected mode because protected mode is enabled and no password is set "
    "for the default user. In this mode connections are only accepted from the loopback interface. To "
    "accept connections from other machines, do one of these: 1) set a password for the default user "
    "(requirepass, or ACL SETUSER default >password); 2) send 'CONFIG SET protected-mode no' from the "
    "loopback interface; 3) set 'protected-mode no' in the configuration file and restart; 4) start the "
    "server with '--protected-mode no'. Make sure the server cannot be reached from the internet if you "
    "choose 2, 3 or 4.\r\n";

// Whether the peer ("ip:port", IPv6 bracketed) is on the loopback interface:
// 127.x.x.x, ::1, or an IPv4-mapped 127.x.x.x (what a dual-stack listener
// shows for a local IPv4 client). An address that does not parse is not.
bool is_loopback_peer(std::string_view peer);

// Whether the flags in force call for the check at all (ON and not
// BIND_EXPLICIT); the caller then looks the default user up only when this
// holds and the peer is not on the loopback interface.
bool in_force();

// The whole decision: refuse `peer` given whether the default user exists and
// has a password.
bool refuses(std::string_view peer, bool default_user_has_password);

}  // namespace velmor::net::protected_mode
