// commands::hash internals shared by the family's files: the access paths by
// which every hash command reaches its value, the view that hides due fields,
// events, effect recording and the per-file command entries.
//
// Access paths. Each finds the key in its shard (a key past its own deadline
// is absent unless expiry is held on the thread), refuses another kind with
// the wrong-type outcome, takes the value's lock and runs the caller's body
// under both locks. For a hash with field deadlines that has due fields it
// asks keyspace::field_expiry::policy: 0 releases everything, deletes the due
// fields (expire_fields) and starts over once; 1 hides them from reads (a copy
// of the live fields, or a FieldsShown view); 2 shows them as live. Writes see
// every stored field, due or not, once the one deletion pass is behind them.
//
// A body runs under the shard lock and the value lock: it must not take
// either again nor call anything that does (lazy expiry, expire_fields,
// keyspace writes). Events, index upkeep and counters come after the path
// returns. The clock is read at most once per call (plain hashes never read
// it), and the due test after a deletion pass uses the same reading.
//
// Concurrency: reads hold the shard lock and the value lock shared; writes to
// an existing hash hold the shard lock shared and the value lock exclusively;
// write_hash takes the shard lock exclusively only to create a key it did not
// find under the shared lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "command_context/context.h"
#include "commands/hash/hash.h"
#include "commands/helpers/helpers.h"
#include "keyspace/expiry.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/key_bytes.h"
#include "types/value.h"

namespace velmor::commands::hash::detail {

using resp::errors::NOT_INTEGER;
using resp::errors::SYNTAX;
using resp::errors::WRONGTYPE;
using types::ElemBytes;
using types::Expiries;
using types::FieldMap;
using types::HashInner;

inline constexpr uint32_t CLASS_HASH = 0x200;

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }

// --- Small shared steps ---------------------------------------------------------

store::ShardLock& shard(const CommandContext& ctx, std::string_view key);
// The wall clock in unix ms (0 before the epoch, saturating).
uint64_t now_ms() noexcept;
// keyspace::field_expiry::policy for the context's store.
int policy(const CommandContext& ctx);
// Deletes the key's fields due at `now`, with their announcement.
// REQUIRES: no shard or value lock held.
void expire_fields(const CommandContext& ctx, std::string_view key, uint64_t now);
// Whether a command applied from a master or the log may use the relaxed
// time-argument rules (negative absolute times read as 0).
bool tolerant(const CommandContext& ctx) noexcept;
// Field text of argument bytes.
inline std::string field_text(std::string_view arg) { return types::key_bytes::text_of(arg).into_string(); }
// Appends the bytes a stored field name was made from.
void append_field_bytes(std::string& out, std::string_view text);
// Writes the field name's bytes as a bulk string.
void write_field(resp::write::Frame& out, std::string_view text);
// "*" n CRLF (or another aggregate byte).
void write_header(resp::write::Frame& out, char type, std::size_t n);

// The keyspace event `event` of the hash class for the key.
void notify(const CommandContext& ctx, std::string_view event, std::string_view key);
// The per-field events for `fields` (field text), in order; nothing for none.
void notify_fields(const CommandContext& ctx, std::string_view event, std::string_view key,
                   std::span<const std::string> fields);
// The key event, then the per-field events (both only when `fields` is not empty).
void notify_both(const CommandContext& ctx, std::string_view event, std::string_view key,
                 std::span<const std::string> fields);

// Records one effect for replicas and the log (field-deadline commands):
// "HDEL key f..." for word HDEL, else "word key [time] FIELDS n f...". Nothing
// for an empty list or while no effect list runs on the thread.
void record_field_effect(std::string_view word, std::string_view key, bool with_time, uint64_t time,
                         std::span<const std::string> fields);

// Null of the client's protocol.
inline Reply null_for(const CommandContext& ctx) { return resp::write::resp_null_for(ctx.protocol); }

// --- Outcomes of the access paths ----------------------------------------------------

struct NoKey {};
struct WrongType {};
template <class T>
using Found = std::variant<T, WrongType, NoKey>;

// A hash's fields with due ones hidden: `get` answers nothing for a field whose
// deadline in `table` lies before `now`. Without a table every field shows.
struct FieldsShown {
  const FieldMap& fields;
  const Expiries* table;
  uint64_t now;

  const ElemBytes* get(std::string_view field) const {
    const ElemBytes* v = fields.find(field);
    if (v == nullptr || table == nullptr || table->empty()) return v;
    const std::optional<uint64_t> d = table->deadline_of(field);
    if (d && *d < now) return nullptr;
    return v;
  }
};

// The fields a command that locked a hash with deadlines itself sees: the
// whole map, or (due fields, policy not 2) an owned copy of the live ones.
struct Visible {
  std::optional<FieldMap> owned;
  const FieldMap* whole;
  const FieldMap& fields() const { return owned ? *owned : *whole; }
};
// REQUIRES: the caller holds h's lock.
Visible visible(const CommandContext& ctx, const HashInner& h, uint64_t now);

// Deletes the hash's due fields first when the policy allows; the clock used.
// Takes and releases its own locks.
uint64_t expire_before(const CommandContext& ctx, std::string_view key);

// Whether the wall clock has reached `time` (or `force`).
bool has_come(uint64_t time, bool force);

// After a read found nothing live: the read-path lazy expiry of the key.
void expire_after_read_miss(const CommandContext& ctx, std::string_view key);
// After a write found nothing live: the write-path lazy expiry of the key.
void expire_after_write_miss(const CommandContext& ctx, std::string_view key);

// --- The access paths -----------------------------------------------------------

namespace path {
enum class Next : uint8_t { Miss, DeleteDue };
}

// Read path; the body gets the visible fields as a const FieldMap&.
template <class Body>
auto with_hash_read(const CommandContext& ctx, std::string_view key, Body&& body)
    -> Found<std::invoke_result_t<Body&, const FieldMap&>> {
  uint64_t now = 0;
  bool passed = false;
  for (;;) {
    path::Next next = path::Next::Miss;
    {
      const store::ShardRead r = shard(ctx, key).read();
      const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
      if (v) {
        const types::Kind kind = v->kind();
        if (kind == types::Kind::Hash) {
          auto& o = v->value().object<FieldMap>();
          types::ReadGuard g(o.lock);
          return body(std::as_const(o.value));
        }
        if (kind != types::Kind::ExpiringHash) return WrongType{};
        auto& o = v->value().object<HashInner>();
        if (now == 0) now = now_ms();
        types::ReadGuard g(o.lock);
        const HashInner& h = std::as_const(o.value);
        if (!h.expiries.any_due(now)) return body(h.fields);
        const int p = policy(ctx);
        if (p == 2) return body(h.fields);
        if (p != 0 || passed) {
          const FieldMap live = h.live_fields(now);
          return body(live);
        }
        next = path::Next::DeleteDue;
      }
    }
    if (next == path::Next::Miss) {
      expire_after_read_miss(ctx, key);
      return NoKey{};
    }
    expire_fields(ctx, key, now);
    passed = true;
  }
}

// Read path; the body gets a FieldsShown view.
template <class Body>
auto with_hash_fields(const CommandContext& ctx, std::string_view key, Body&& body)
    -> Found<std::invoke_result_t<Body&, const FieldsShown&>> {
  uint64_t now = 0;
  bool passed = false;
  for (;;) {
    path::Next next = path::Next::Miss;
    {
      const store::ShardRead r = shard(ctx, key).read();
      const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
      if (v) {
        const types::Kind kind = v->kind();
        if (kind == types::Kind::Hash) {
          auto& o = v->value().object<FieldMap>();
          types::ReadGuard g(o.lock);
          return body(FieldsShown{o.value, nullptr, now});
        }
        if (kind != types::Kind::ExpiringHash) return WrongType{};
        auto& o = v->value().object<HashInner>();
        if (now == 0) now = now_ms();
        types::ReadGuard g(o.lock);
        const HashInner& h = std::as_const(o.value);
        if (!h.expiries.any_due(now)) return body(FieldsShown{h.fields, nullptr, now});
        const int p = policy(ctx);
        if (p == 2) return body(FieldsShown{h.fields, nullptr, now});
        if (p != 0 || passed) return body(FieldsShown{h.fields, &h.expiries, now});
        next = path::Next::DeleteDue;
      }
    }
    if (next == path::Next::Miss) {
      expire_after_read_miss(ctx, key);
      return NoKey{};
    }
    expire_fields(ctx, key, now);
    passed = true;
  }
}

// Write path for an existing hash; the body gets the field map and, for a hash
// with field deadlines, its deadline table (else null), both writable.
template <class Body>
auto with_hash_write(const CommandContext& ctx, std::string_view key, Body&& body)
    -> Found<std::invoke_result_t<Body&, FieldMap&, Expiries*>> {
  uint64_t now = 0;
  bool passed = false;
  for (;;) {
    path::Next next = path::Next::Miss;
    {
      const store::ShardRead r = shard(ctx, key).read();
      const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
      if (v) {
        const types::Kind kind = v->kind();
        if (kind == types::Kind::Hash) {
          auto& o = v->value().object<FieldMap>();
          types::WriteGuard g(o.lock);
          return body(o.value, static_cast<Expiries*>(nullptr));
        }
        if (kind != types::Kind::ExpiringHash) return WrongType{};
        auto& o = v->value().object<HashInner>();
        if (now == 0) now = now_ms();
        types::WriteGuard g(o.lock);
        HashInner& h = o.value;
        if (passed || !h.expiries.any_due(now) || policy(ctx) != 0) return body(h.fields, &h.expiries);
        next = path::Next::DeleteDue;
      }
    }
    if (next == path::Next::Miss) {
      expire_after_write_miss(ctx, key);
      return NoKey{};
    }
    expire_fields(ctx, key, now);
    passed = true;
  }
}

// Find-or-create write path: the body gets a writable field map and, for a
// hash with field deadlines, its deadline table (else null). A missing key is
// created as a plain hash when the body leaves at least one field in the new
// map; otherwise nothing is stored.
template <class Body>
auto write_hash(const CommandContext& ctx, std::string_view key, Body&& body)
    -> std::variant<std::invoke_result_t<Body&, FieldMap&, Expiries*>, WrongType> {
  using R = std::invoke_result_t<Body&, FieldMap&, Expiries*>;
  using Out = std::variant<R, WrongType>;
  uint64_t now = 0;
  bool passed = false;
  // The part for a hash that exists; nothing means "delete due fields first".
  auto existing = [&](const store::shard_map::ValueRef& v) -> std::optional<Out> {
    const types::Kind kind = v.kind();
    if (kind == types::Kind::Hash) {
      auto& o = v.value().object<FieldMap>();
      types::WriteGuard g(o.lock);
      return Out(body(o.value, static_cast<Expiries*>(nullptr)));
    }
    if (kind != types::Kind::ExpiringHash) return std::optional<Out>(std::in_place, std::in_place_type<WrongType>);
    auto& o = v.value().object<HashInner>();
    if (now == 0) now = now_ms();
    types::WriteGuard g(o.lock);
    HashInner& h = o.value;
    if (!passed && h.expiries.any_due(now)) {
      passed = true;
      if (policy(ctx) == 0) return std::nullopt;
    }
    return Out(body(h.fields, &h.expiries));
  };
  store::ShardLock& sh = shard(ctx, key);
  for (;;) {
    bool delete_first = false;
    {
      const store::ShardRead r = sh.read();
      if (const std::optional<store::shard_map::ValueRef> v = r.map().get(key)) {
        std::optional<Out> done = existing(*v);
        if (done) return std::move(*done);
        delete_first = true;
      }
    }
    if (!delete_first) {
      // Not found under the shared lock: look again under the write lock.
      std::optional<store::shard_map::Taken> replaced;  // released after the unlock
      store::ShardWrite w = sh.write();
      if (const std::optional<store::shard_map::ValueRef> v = w.map().get(key)) {
        std::optional<Out> done = existing(*v);
        if (done) return std::move(*done);
      } else {
        FieldMap fresh;
        R out = body(fresh, static_cast<Expiries*>(nullptr));
        if (!fresh.empty()) replaced = w.map().insert(key, types::VelmorValue::from_hash(std::move(fresh)));
        w.release();
        return Out(std::move(out));
      }
    }
    expire_fields(ctx, key, now);
    passed = true;
  }
}

// --- Command entries, by file ----------------------------------------------------------

// plain.cpp
Reply cmd_hset(CommandContext& ctx, bool hmset);
Reply cmd_hsetnx(CommandContext& ctx);
Reply cmd_hget(CommandContext& ctx);
Reply cmd_hmget(CommandContext& ctx);
Reply cmd_hdel(CommandContext& ctx);
Reply cmd_hlen(CommandContext& ctx);
Reply cmd_hexists(CommandContext& ctx);
Reply cmd_hkeys_hvals(CommandContext& ctx, bool values);
Reply cmd_hgetall(CommandContext& ctx);
Reply cmd_hgetdel(CommandContext& ctx);
Reply cmd_hincrby(CommandContext& ctx);
Reply cmd_hincrbyfloat(CommandContext& ctx);
// random_scan.cpp
Reply cmd_hrandfield(CommandContext& ctx);
Reply cmd_hscan(CommandContext& ctx);
// field_ttl.cpp (argv already normalised for the setting commands)
Reply cmd_hexpire(CommandContext& ctx, Argv argv, std::string_view name);
Reply run_hpersist(CommandContext& ctx);
Reply run_hfe_read(CommandContext& ctx, std::string_view name, int mode);
Reply run_hstrlen(CommandContext& ctx);
// getex_setex.cpp
Reply run_hgetex(CommandContext& ctx, Argv argv);
Reply run_hsetex(CommandContext& ctx);

// Conversion of a plain hash into one with field deadlines, under the shard
// write lock the caller holds: moves the field map into a new HashInner stored
// under the key (its deadline and access stamp kept). The new value.
types::VelmorValue convert_to_expiring(store::ShardWrite& w, std::string_view key,
                                       const store::shard_map::ValueRef& plain,
                                       std::optional<store::shard_map::Taken>& replaced);

}  // namespace velmor::commands::hash::detail
