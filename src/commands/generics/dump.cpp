// DUMP and RESTORE: the payload is the value in the native snapshot encoding
// (persistence::payload::dump_payload / restore_payload_checked); this file
// handles the key, the TTL, REPLACE, ABSTTL, IDLETIME, FREQ and the reply.
#include <variant>

#include "commands/generics/generics.h"
#include "cluster/state.h"
#include "resp/errors.h"
#include "commands/generics/generics_internal.h"
#include "commands/ts_series/series.h"
#include "keyspace/eviction.h"
#include "keyspace/expiry.h"
#include "persistence/payload/payload.h"
#include "replication/effects.h"
#include "types/hash.h"
#include "types/key_bytes.h"

namespace velmor::commands::generics {

namespace {

namespace w = resp::write;
namespace payload = persistence::payload;

// The fields of a restored hash that were due already, removed.
struct Dropped {
  std::vector<std::string> names;  // text form, in deadline-table order
  bool emptied = false;            // no field is left
};

// Removes from a restored hash the fields due now, unless field expiry is
// held on this thread. The value is nobody else's yet; its lock is taken all
// the same, as for any hash.
Dropped drop_due_fields(const types::VelmorValue& value) {
  Dropped out;
  if (value.kind() != types::Kind::ExpiringHash || keyspace::expiry::REPLAYING != 0 ||
      keyspace::expiry::FIELDS_HELD != 0)
    return out;
  auto& o = value.object<types::HashInner>();
  types::WriteGuard g(o.lock);
  (void)o.value.expiries.remove_due(helpers::now_ms(), out.names);
  for (const std::string& f : out.names) types::hash_remove(o.value.fields, f);
  out.emptied = o.value.fields.empty();
  return out;
}

}  // namespace

namespace detail {

Reply dump(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return arity_error("dump");
  const store::Store& s = ctx.services.store;
  const std::string_view key = ctx.argv[1];
  if (lazy_expire_on_read(s, ctx.db, key)) return w::resp_null_bulk();
  std::optional<types::VelmorValue> v;
  {
    store::ShardRead r = store::shard_for(s, ctx.db, key).read();
    if (auto ref = r.map().get(key)) v = ref->to_value();
  }
  if (!v) return w::resp_null_bulk();
  return w::resp_bulk(payload::dump_payload(*v));
}

Reply restore(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 4) return arity_error("restore");
  const store::Store& s = ctx.services.store;
  const std::string key(a[1]);
  std::optional<uint64_t> ttl;
  if (helpers::parse_utf8(a[2])) ttl = helpers::parse_u64(a[2]);
  if (!ttl) return w::resp_error("ERR invalid TTL value");
  bool replace = false, absolute = false;
  std::optional<int64_t> idle;
  std::optional<int64_t> freq;
  for (std::size_t i = 4; i < a.size(); ++i) {
    const std::string_view o = a[i];
    if (!helpers::parse_utf8(o)) return w::resp_error(resp::errors::SYNTAX);
    if (helpers::eq_nocase(o, "REPLACE")) {
      replace = true;
    } else if (helpers::eq_nocase(o, "ABSTTL")) {
      absolute = true;
    } else if (helpers::eq_nocase(o, "IDLETIME") || helpers::eq_nocase(o, "FREQ")) {
      const bool is_idle = helpers::eq_nocase(o, "IDLETIME");
      if (i + 1 >= a.size() || !helpers::parse_utf8(a[i + 1])) return w::resp_error(resp::errors::SYNTAX);
      if (is_idle ? freq.has_value() : idle.has_value())
        return w::resp_error("ERR IDLETIME and FREQ cannot be set at the same time.");
      const std::optional<int64_t> v = helpers::parse_i64(a[++i]);
      if (is_idle) {
        if (!v || *v < 0) return w::resp_error("ERR Invalid IDLETIME value, must be >= 0");
        idle = v;
      } else {
        if (!v || *v < 0 || *v > 255) return w::resp_error("ERR Invalid FREQ value, must be >= 0 and <= 255");
        freq = v;
      }
    } else {
      return w::resp_error(resp::errors::SYNTAX);
    }
  }
  if (!replace) {
    store::ShardRead r = store::shard_for(s, ctx.db, key).read();
    if (r.map().live_entry(key, true)) return w::resp_error("BUSYKEY Target key name already exists.");
  }
  auto decoded = payload::restore_payload_checked(a[3]);
  if (auto* e = std::get_if<payload::RestoreRefusal>(&decoded))
    return w::resp_error(*e == payload::RestoreRefusal::VersionOrChecksum
                             ? "ERR DUMP payload version or checksum are wrong"
                             : "ERR Bad data format");
  std::optional<helpers::WallTime> deadline;
  if (*ttl != 0) {
    unsigned __int128 ms = *ttl;
    if (!absolute) ms += helpers::now_ms();
    if (ms > static_cast<unsigned __int128>(INT64_MAX)) ms = INT64_MAX;
    const uint64_t m = static_cast<uint64_t>(ms);
    deadline = helpers::WallTime{static_cast<int64_t>(m / 1000), static_cast<uint32_t>((m % 1000) * 1000000)};
  }
  types::VelmorValue value = std::move(std::get<types::VelmorValue>(decoded));
  // Hash fields whose deadline passed before the RESTORE ran are not kept, and
  // a hash left without fields is no key. A replica and the log's replay keep
  // such fields while they load the payload (they wait for the master's
  // deletions), so the deletion follows the RESTORE there.
  replication::script_feed::effects_begin_if_read(ctx);
  if (const Dropped dropped = drop_due_fields(value); !dropped.names.empty()) {
    if (dropped.emptied) {
      if (replace) helpers::delete_key(s, ctx.db, key);
      replication::script_feed::effect_of_metadata(replication::script_feed::Command{"DEL", key});
      return w::resp_simple("OK");
    }
    replication::script_feed::Command hdel{"HDEL", key};
    for (const std::string& f : dropped.names) hdel.push_back(types::key_bytes::bytes_of(f).into_string());
    replication::script_feed::effect_of_metadata(std::move(hdel));
  }
  std::optional<types::VelmorValue> series;
  if (value.kind() == types::Kind::TimeSeries) series = value;
  helpers::store_value_expiring(s, ctx.db, key, std::move(value), deadline);
  // A key MIGRATE brings into a slot this node does not own yet is gone from
  // its source already: it may be its only copy until the slot is this
  // node's (ClusterState::note_moved_in). Not an import's copy (its source
  // keeps its keys until the hand-over), which runs without routing.
  if (ctx.services.cluster && !ctx.skip_routing) ctx.services.cluster->note_if_moved_in(key);
  if (series && ctx.services.ts_labels) ts_series::restored(*ctx.services.ts_labels, ctx.db, key, *series);
  if (idle || freq) {
    keyspace::eviction::restored(s, ctx.db, key, idle ? std::optional<uint64_t>(static_cast<uint64_t>(*idle)) : std::nullopt,
                       freq ? std::optional<uint32_t>(static_cast<uint32_t>(*freq)) : std::nullopt);
  }
  notify(ctx, ctx.db, "restore", key);
  return w::resp_simple("OK");
}

}  // namespace detail

}  // namespace velmor::commands::generics
