// events: keyspace notifications.
//
// Every change to the keyspace may be announced to pub/sub subscribers: on
// "__keyspace@<db>__:<key>" with the event name as message (class K) and on
// "__keyevent@<db>__:<event>" with the key as message (class E), when the
// event's class is enabled in KS_FLAGS (the `notify-keyspace-events` setting).
// Families raise their own events with `notify`; the pipeline raises "new",
// "keymiss", "overwritten", "type_changed" and the events derived from
// commands whose handlers raise none (`command_events`).
//
// Holding: while a command that may replace whole values runs with class o or
// c enabled, the thread's events are held (`begin_holding`) and published after
// the "overwritten"/"type_changed" events (`end_holding`). Per-field
// notifications are never held.
//
// Concurrency: KS_FLAGS is read with relaxed loads (a raise that runs while it
// changes sees the old or the new set). Holding is per thread. The store→hub
// table behind `notify_for_store` has its own lock, released before
// publishing. Raising never fails towards the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_table/keyspec.h"
#include "pubsub/hub.h"

namespace velmor::events {

extern std::atomic<uint32_t> KS_FLAGS;

// Class bits (letters of the setting in comments).
inline constexpr uint32_t KEYSPACE = 0x1;       // K
inline constexpr uint32_t KEYEVENT = 0x2;       // E
inline constexpr uint32_t GENERIC = 0x4;        // g
inline constexpr uint32_t STRING = 0x8;         // $
inline constexpr uint32_t LIST = 0x10;          // l
inline constexpr uint32_t SET = 0x20;           // s
inline constexpr uint32_t ZSET = 0x40;          // z
inline constexpr uint32_t EXPIRED = 0x80;       // x
inline constexpr uint32_t EVICTED = 0x100;      // e
inline constexpr uint32_t HASH = 0x200;         // h
inline constexpr uint32_t STREAM = 0x400;       // t
inline constexpr uint32_t KEY_MISS = 0x800;     // m
inline constexpr uint32_t SUBKEYSPACE = 0x1000;       // S
inline constexpr uint32_t SUBKEYEVENT = 0x2000;       // T
inline constexpr uint32_t SUBKEYSPACEITEM = 0x4000;   // I
inline constexpr uint32_t SUBKEYSPACEEVENT = 0x8000;  // V
inline constexpr uint32_t NEW_KEY = 0x10000;    // n
inline constexpr uint32_t OVERWRITTEN = 0x20000;   // o
inline constexpr uint32_t TYPE_CHANGED = 0x40000;  // c
inline constexpr uint32_t ARRAY = 0x80000;      // a
inline constexpr uint32_t MODULE = 0x100000;    // d (JSON, time series, vector sets)
// Classes that make the pipeline watch whole-value replacements.
inline constexpr uint32_t HELD_MODE = OVERWRITTEN | TYPE_CHANGED;
// Per-field notification bits.
inline constexpr uint32_t SUBKEY_MASK = 0xf000;

// The events of one server (or private execution context): its pub/sub hub.
struct Publisher {
  Publisher() : hub(pubsub::PubSubHub::create()) {}
  explicit Publisher(pubsub::PubSubHub h) : hub(std::move(h)) {}
  pubsub::PubSubHub hub;
};

// Raises one event; nothing when `class_bit` is not enabled or `events` is null.
void notify(Publisher* events, uint64_t db, uint32_t class_bit, std::string_view event, std::string_view key);

// Publishes now, or appends to this thread's held list while holding.
void publish(Publisher* events, std::string_view channel, std::string_view message);

// The per-field messages (channel, message) for `fields` of `key` under
// `flags`, in the order S, T, I (per field), V.
std::vector<std::pair<std::string, std::string>> subkey_messages(uint32_t flags, uint64_t db, std::string_view event,
                                                                 std::string_view key,
                                                                 std::span<const std::string_view> fields);
// Publishes the per-field notifications of a hash command at once (never
// held); nothing unless a per-field bit is set, nothing for an empty list.
void notify_subkeys(Publisher* events, uint64_t db, std::string_view event, std::string_view key,
                    std::span<const std::string_view> fields);

// ---- holding ---------------------------------------------------------------------

// Starts holding this thread's events (a list left from before is dropped).
void begin_holding();
// Stops holding; the events held, in raise order (empty when not holding).
std::vector<std::pair<std::string, std::string>> end_holding();
bool holding();

// ---- stores without a command context (expiry, eviction) --------------------------

// Registers the publisher of the store `identity`, replacing an earlier one.
// Only a weak reference is kept: events of a store whose publisher is gone
// are dropped.
void register_store(uintptr_t identity, const std::shared_ptr<Publisher>& events);
// Raises an event for a key of the store `identity` (nothing when no publisher
// is registered for it).
// The per-field notifications of `event` (as notify_subkeys builds them)
// through the publisher of the store `identity`, held while this thread holds.
void notify_subkeys_for_store(uintptr_t identity, uint64_t db, std::string_view event, std::string_view key,
                              std::span<const std::string> fields);
void notify_for_store(uintptr_t identity, uint64_t db, uint32_t class_bit, std::string_view event,
                      std::string_view key);

// ---- events derived from commands -------------------------------------------------

// A key a command may replace whole: its argument index, and the database when
// it is not the command's own.
struct Target {
  std::size_t index = 0;
  std::optional<uint64_t> db;
};
// The keys the row's `replaces` column names in argv (argv[0] is the name).
std::vector<Target> whole_value_targets(const command_table::CommandRow* row, std::span<const std::string_view> argv);
// The same by the upper-cased name.
std::vector<Target> whole_value_targets(std::string_view name, std::span<const std::string_view> argv);
// Commands whose own events are not held while their targets are watched (the
// rows marked UNHELD_EVENTS).
bool raises_unheld(std::string_view name);

// The events a successful write's family does not raise itself: the row's
// `events` rule and `event` name, over the command's key positions `keys`.
void command_events(Publisher* events, uint64_t db, const command_table::CommandRow* row,
                    const command_table::keyspec::Keys& keys, std::span<const std::string_view> argv,
                    std::string_view reply);
// The same by the upper-cased name.
void command_events(Publisher* events, uint64_t db, std::string_view name, std::span<const std::string_view> argv,
                    std::string_view reply);
// Whether a JSON command's reply shows it changed nothing.
bool json_changed_nothing(std::string_view name, std::string_view reply);

}  // namespace velmor::events
