// acl (revocation): subscriptions, MONITOR feeds and replica links that a
// change of the users no longer allows end with their connection.
//
// A command is checked against its user's rules when it runs, so a rule
// change reaches keys and commands at the next command (ACL_EPOCH). A
// subscription, once made, delivers without any command of its own: after
// every change of the users (ACL SETUSER, DELUSER, LOAD) each subscribed
// client is checked again, and one whose user is gone (or made again since
// the client's login: its registry record says which incarnation it holds),
// or whose user's channel patterns no longer allow one of its channels,
// patterns or shard channels, is closed, as Redis-compatible servers close it. Its later
// deliveries are dropped at once, so a PUBLISH after the change no longer
// counts it. A MONITOR feed delivers the same way, every command of every
// client: its client is closed, and fed no more, once its user is gone or may
// no longer run MONITOR. So does a replica link, every write to every key:
// it is closed once its user may run neither PSYNC nor SYNC.
//
// Callers: the ACL command after a change; the connection task for its own
// subscriptions when the users changed while it subscribed (that check may
// have run before its new names were in the hub).
//
// Concurrency: takes the hub's lock (shared), each subscriber's mutex, the
// client registry's mutex and the users' read lock one after the other, never
// two at once.
#pragma once

#include <memory>

#include "acl/users.h"
#include "clients/registry.h"
#include "events/monitor.h"
#include "pubsub/hub.h"

namespace velmor::acl {

// Checks every subscriber of `hub` against the rules of its client's user;
// the number closed.
std::size_t close_revoked_subscribers(const Users& users, const pubsub::PubSubHub& hub,
                                      clients::ClientRegistryInner& registry);

// The same for one subscriber; whether it was closed.
bool close_if_revoked(const Users& users, const std::shared_ptr<pubsub::Subscriber>& sub,
                      clients::ClientRegistryInner& registry);

// Checks every monitor of `monitors` against the rules of its client's user;
// the number closed.
std::size_t close_revoked_monitors(const Users& users, events::monitor::MonitorRegistry& monitors,
                                   clients::ClientRegistryInner& registry);

// Checks every replica link of `registry` against the rules of its user; the
// number closed.
std::size_t close_revoked_replicas(const Users& users, clients::ClientRegistryInner& registry);

}  // namespace velmor::acl
