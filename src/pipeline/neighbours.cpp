/*
 * Answers the pipeline's questions around a command: whether its name and arguments make it a
 * write, whether anyone observes writes, whether its user is denied it, and where its log record
 * goes. Write classification asks special first and falls back to the sorted name table. A record
 * passes from replicate_one_write through queue_record to the sender it is given, while
 * send_to_global_writer uses the process-wide sender. Shared state is either an atomic read
 * without a lock, a thread-local value, or a list guarded by its object's own lock. A number of
 * the hooks return a fixed answer or do nothing, so a command passes them unchanged.
 */
#include "pipeline/neighbours.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "command_table/arity.h"
#include "pipeline/command.h"
#include "pipeline/aof_sink.h"
#include "base/names.h"
#include "resp/write.h"

using velmor::base::is_word;
using velmor::base::sorted_unique;

// ---- replication -------------------------------------------------------------
namespace velmor::replication {

namespace {

// Upper-case names only, in byte order. An entry here is just the default: for PFDEBUG and HIMPORT
// special answers from the subcommand before the table is asked, whereas a direct is_write_command
// call says true for both whatever the arguments.
constexpr std::array<std::string_view, 159> WRITE_COMMANDS = {
    "APPEND", "ARDEL", "ARDELRANGE", "ARINSERT", "ARMSET", "ARRING", "ARSEEK", "ARSET", "BITFIELD", "BITOP",
    "BLMOVE", "BLMOVEM", "BLMPOP", "BLPOP", "BRPOP", "BRPOPLPUSH", "BZMPOP", "BZPOPMAX", "BZPOPMIN", "COPY",
    "DECR", "DECRBY", "DEL", "DELEX", "EXPIRE", "EXPIREAT", "FLUSHALL", "FLUSHDB", "FT.ALIASADD", "FT.ALIASDEL",
    "FT.ALIASUPDATE", "FT.ALTER", "FT.CREATE", "FT.DICTADD", "FT.DICTDEL", "FT.DROPINDEX", "FT.SYNUPDATE",
    "GEOADD", "GEOSEARCHSTORE", "GETDEL", "GETEX", "GETSET", "HDEL", "HEXPIRE", "HEXPIREAT", "HGETDEL", "HGETEX",
    "HIMPORT", "HINCRBY", "HINCRBYFLOAT", "HMSET", "HPERSIST", "HPEXPIRE", "HPEXPIREAT", "HSET", "HSETEX",
    "HSETNX", "INCR", "INCRBY", "INCRBYFLOAT", "INCREX", "JSON.ARRAPPEND", "JSON.ARRINSERT", "JSON.ARRPOP",
    "JSON.ARRTRIM", "JSON.CLEAR", "JSON.DEL", "JSON.FORGET", "JSON.MERGE", "JSON.MSET", "JSON.NUMINCRBY",
    "JSON.NUMMULTBY", "JSON.OBJDEL", "JSON.SET", "JSON.STRAPPEND", "JSON.TOGGLE", "LINSERT", "LMOVE", "LMOVEM",
    "LMPOP", "LPOP", "LPUSH", "LPUSHX", "LREM", "LSET", "LTRIM", "MOVE", "MSET", "MSETEX", "MSETNX", "PERSIST",
    "PEXPIRE", "PEXPIREAT", "PFADD", "PFDEBUG", "PFMERGE", "PSETEX", "RENAME", "RENAMENX", "RESTORE", "RPOP",
    "RPOPLPUSH", "RPUSH", "RPUSHX", "SADD", "SDIFFSTORE", "SELECT", "SET", "SETBIT", "SETEX", "SETNX",
    "SETRANGE", "SINTERSTORE", "SMOVE", "SORT", "SPOP", "SREM", "SUNIONSTORE", "SWAPDB", "TS.ADD", "TS.ALTER",
    "TS.CREATE", "TS.CREATERULE", "TS.DECRBY", "TS.DEL", "TS.DELETERULE", "TS.INCRBY", "TS.MADD", "UNLINK",
    "VADD", "VREM", "VSETATTR", "XACK", "XACKDEL", "XADD", "XAUTOCLAIM", "XCFGSET", "XCLAIM", "XDEL", "XDELEX",
    "XGROUP", "XIDMPRECORD", "XNACK", "XREADGROUP", "XSETID", "XTRIM", "ZADD", "ZDIFFSTORE", "ZINCRBY",
    "ZINTERSTORE", "ZMPOP", "ZPOPMAX", "ZPOPMIN", "ZRANGESTORE", "ZREM", "ZREMRANGEBYLEX", "ZREMRANGEBYRANK",
    "ZREMRANGEBYSCORE", "ZUNIONSTORE",
};
// The hash lookup does not need the order; the check catches a repeated or misplaced name at build
// time. It also guards the array size: with fewer names than the declared size, the tail would be
// empty views, which sort before ZUNIONSTORE and break the order.
static_assert(base::sorted_unique(WRITE_COMMANDS));

// Subcommand-, option- or role-dependent answers; nothing means "the list".
std::optional<bool> special(std::string_view name, std::span<const std::string_view> argv, bool for_replica) {
  // A script call is not itself a write in either mode, whatever its arguments, and the table is
  // not consulted.
  if (base::name_is(name, "EVAL") || base::name_is(name, "EVALSHA") || base::name_is(name, "FCALL")) return false;
  if (base::name_is(name, "EVAL_RO") || base::name_is(name, "EVALSHA_RO") || base::name_is(name, "FCALL_RO")) {
    if (!for_replica) return false;
    return std::nullopt;
  }
  // SELECT has to be propagated, because the writes after it in the stream apply to the selected
  // database, so the table's yes stands there. A read-only replica must still let its clients
  // change database to read, hence the no for that mode.
  if (base::name_is(name, "SELECT")) {
    if (for_replica) return false;
    return std::nullopt;
  }
  // MIGRATE has no table entry, so this line alone makes it a write in both modes.
  if (base::name_is(name, "MIGRATE")) return true;
  // The subcommand decides: SCRIPT LOAD is a write, SCRIPT EXISTS is not. A bare SCRIPT or
  // FUNCTION falls through to the table, which has neither, and so counts as no write.
  if ((base::name_is(name, "SCRIPT") || base::name_is(name, "FUNCTION")) && argv.size() >= 2) {
    const std::string_view sub = argv[1];
    if (base::name_is(name, "SCRIPT")) return base::is_word(sub, "LOAD") || base::is_word(sub, "FLUSH") || base::is_word(sub, "RESET");
    return base::is_word(sub, "LOAD") || base::is_word(sub, "FLUSH") || base::is_word(sub, "DELETE") || base::is_word(sub, "RESTORE");
  }
  if (base::name_is(name, "PFDEBUG")) return argv.size() >= 2 && (base::is_word(argv[1], "RESET") || base::is_word(argv[1], "TODENSE"));
  if (base::name_is(name, "HIMPORT")) return argv.size() >= 2 && base::is_word(argv[1], "SET");
  // On a read-only replica both commands are refused even without a store option. For propagation
  // only STORE or STOREDIST makes them writes.
  if (base::name_is(name, "GEORADIUS") || base::name_is(name, "GEORADIUSBYMEMBER")) {
    if (for_replica) return true;
    // Options start after the fixed arguments: name, key, longitude, latitude, radius and unit
    // fill argv[0] to argv[5], while the BYMEMBER form has one member instead of two coordinates
    // and ends at argv[4]. Scanning from there keeps a key or member that happens to be called
    // STORE from being read as the option.
    const std::size_t first = base::name_is(name, "GEORADIUS") ? 6 : 5;
    for (std::size_t i = first; i < argv.size(); ++i)
      if (base::is_word(argv[i], "STORE") || base::is_word(argv[i], "STOREDIST")) return true;
    return false;
  }
  return std::nullopt;
}

}  // namespace

// A minimum of 0 switches the check off, and a replica never reports a lack. With a minimum of 2,
// one replica gives true and two give false. The relaxed loads are independent, so the answer is a
// momentary reading.
bool ReplState::lacks_good_replicas() const noexcept {
  const uint32_t need = min_replicas_to_write.load(std::memory_order_relaxed);
  return need != 0 && !is_replica.load(std::memory_order_relaxed) &&
         replicas.load(std::memory_order_relaxed) < need;
}

// Only ever raises the flag; database 0 leaves it as it was. first_select_of_another_database
// stops calling once the flag is seen set.
void ReplState::note_database_selected(uint64_t db) noexcept {
  if (db != 0) database_selected.store(true, std::memory_order_relaxed);
}

// The match is on exact bytes, so the name must already be upper-cased: "set" is not found. The
// set is built once, on the first call, and its views point at string literals that live as long
// as the program.
bool is_write_command(std::string_view name) noexcept {
  // Asked for every command: one hash probe instead of a binary search of
  // string comparisons.
  static const absl::flat_hash_set<std::string_view> set(WRITE_COMMANDS.begin(), WRITE_COMMANDS.end());
  return set.contains(name);
}

// Differs from is_denied_on_readonly_replica only through the flag given to special: SELECT 1 is
// true here and false there, and GEORADIUS without a store option is false here and true there.
bool command_mutates_for_replication(std::string_view name, std::span<const std::string_view> argv) noexcept {
  if (auto s = special(name, argv, false)) return *s;
  return is_write_command(name);
}

bool is_denied_on_readonly_replica(std::string_view name, std::span<const std::string_view> argv) noexcept {
  if (auto s = special(name, argv, true)) return *s;
  return is_write_command(name);
}

// The order of the tests matters. The append-only log and stream taps observe writes in any role,
// so they come first; replicas and the backlog count only for a node's own writes as a master. A
// master with no replicas but an active backlog is therefore observed. key_stripes takes shared
// stripes for common writes only when this is false.
bool write_is_observed(const commands::CommandContext& ctx) noexcept {
  const ReplState& r = *ctx.services.repl;
  if (ctx.aof_on || r.stream_taps.load(std::memory_order_relaxed) != 0) return true;
  if (ctx.replicated || r.is_replica.load(std::memory_order_relaxed)) return false;
  return r.replicas.load(std::memory_order_relaxed) != 0 || r.backlog_active.load(std::memory_order_relaxed);
}

void replicate_one_write(commands::CommandContext& ctx, std::span<const std::string_view> command) {
  if (ctx.aof_on && ctx.aof != nullptr) aof::queue_record(*ctx.aof, resp::write::encode_resp_command(command));
}

void propagate_in_order(ReplState&, HubSender*, std::string) {}

namespace script_feed {
constinit thread_local bool CHANGED = false;

// The command goes out as it came, as a single entry. The span views the caller's arguments, so
// the result must not outlive them.
std::vector<std::span<const std::string_view>> commands_for_propagation(const commands::CommandContext&,
                                                                         std::string_view,
                                                                         std::span<const std::string_view> argv,
                                                                         std::string_view) {
  return {argv};
}
}  // namespace script_feed

}  // namespace velmor::replication

// ---- acl -------------------------------------------------------------------------
namespace velmor::acl {

std::atomic<uint64_t> RESTRICTED_CMD_CLIENTS{0};
std::atomic<uint64_t> RESTRICTED_KEY_CLIENTS{0};

void Users::set(std::string name, AclUser user) {
  lock_.lock();
  users_.insert_or_assign(std::move(name), std::move(user));
  lock_.unlock();
}

void Users::remove(std::string_view name) {
  lock_.lock();
  users_.erase(std::string(name));
  lock_.unlock();
}

// Looks at the command name alone, by exact match; the arguments play no part. Nothing returned
// means allowed. The denial carries the name in lower case, so FT.CREATE is reported as ft.create.
std::optional<Denial> check_permission(const AclUser& user, std::string_view name,
                                       std::span<const std::string_view>) {
  for (const std::string& d : user.denied_commands)
    if (d == name) {
      std::string object(name);
      for (char& c : object)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      return Denial{Denial::Kind::command, std::move(object)};
    }
  return std::nullopt;
}

void AclLog::record(std::string_view reason, std::string_view object, std::string_view user,
                    std::string client_info) {
  std::lock_guard g(mu_);
  entries_.push_back({std::string(reason), std::string(object), std::string(user), std::move(client_info)});
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep
// recording.
std::vector<AclLog::Entry> AclLog::entries() const {
  std::lock_guard g(mu_);
  return entries_;
}

std::string log_client_info(const clients::ClientRegistryInner&, uint64_t client_id,
                            std::string_view peer_addr) {
  std::string out = "id=";
  out += std::to_string(client_id);
  out += " addr=";
  out += peer_addr;
  return out;
}

}  // namespace velmor::acl

// ---- statistics and diagnostics ------------------------------------------------------
namespace velmor::latency {
std::atomic<uint64_t> THRESHOLD_MS{0};

// Keeps the sample whatever its length; THRESHOLD_MS is not consulted here, so filtering is up to
// the caller.
void LatencyTracker::record(std::string_view event, uint32_t ms) {
  std::lock_guard g(mu_);
  samples_.emplace_back(std::string(event), ms);
}

std::vector<std::pair<std::string, uint32_t>> LatencyTracker::samples() const {
  std::lock_guard g(mu_);
  return samples_;
}
}  // namespace velmor::latency

namespace velmor::commands::hotkeys {
std::atomic<bool> ACTIVE{false};
void after_command(const commands::CommandContext&, std::string_view, std::string_view,
                   std::chrono::steady_clock::time_point) noexcept {}
}  // namespace velmor::commands::hotkeys

// ---- pause ------------------------------------------------------------------------------
namespace velmor::client_pause {
std::atomic<uint64_t> HANDOFF{0};
bool handoff_pause_in_force() noexcept { return false; }
void wait_out_handoff() noexcept {}
bool held_in_gate(std::span<const std::string_view>, std::span<const std::vector<std::string_view>>) noexcept {
  return commands::server::pause_holds_writes();
}
}  // namespace velmor::client_pause

// ---- blocking, events, tracking, MONITOR ---------------------------------------------------
namespace velmor::commands::blocking {
// Clears the slot's registered mark, since a held command is run again from the start. The
// explicit length is needed because the text begins with a NUL: built from the pointer alone, the
// string would be empty and would not equal HELD_MARKER. A null slot is accepted.
std::string hold_for_pause(BlockingSlot* slot) {
  if (slot != nullptr) slot->wait_registered = false;
  return std::string("\0held by CLIENT PAUSE\0", 22);
}
}  // namespace velmor::commands::blocking

namespace velmor::keyspace_events {
std::atomic<uint32_t> KS_FLAGS{0};
void notify(Publisher*, uint64_t, uint32_t, std::string_view, std::string_view) {}
void command_events(Publisher*, uint64_t, std::string_view, std::span<const std::string_view>, std::string_view) {}
}  // namespace velmor::keyspace_events

namespace velmor::monitor {
std::atomic<uint64_t> MONITOR_COUNT{0};
void feed(MonitorRegistry*, std::span<const std::string_view>, uint64_t, std::string_view) {}
}  // namespace velmor::monitor

namespace velmor::tracking {
thread_local std::string PENDING_BEFORE;
// Puts the text pending on this thread in front of the reply, once: with "A" pending, "B" becomes
// "AB" and the next reply passes unchanged. The clear is needed because a moved-from string has
// unspecified contents. It must run on the thread that stored the text.
std::string preceded(std::string reply) {
  if (PENDING_BEFORE.empty()) return reply;
  std::string out = std::move(PENDING_BEFORE);
  PENDING_BEFORE.clear();
  out += reply;
  return out;
}
}  // namespace velmor::tracking

namespace velmor::watch {
thread_local std::vector<std::pair<uint64_t, store::key_bytes::KeyBytes>> UNCHANGED;
}  // namespace velmor::watch

namespace velmor::wait_table {
std::vector<store::key_bytes::KeyBytes> WaitTable::keys_in_maps() const { return {}; }
void WaitTable::notify_signal(std::string_view) {}
}  // namespace velmor::wait_table

// ---- cluster -------------------------------------------------------------------------
namespace velmor::cluster::routing {
std::optional<std::string> refusal_for(const commands::CommandContext&, std::string_view, bool) {
  return std::nullopt;
}
}  // namespace velmor::cluster::routing

namespace velmor::cluster::ddl {
bool already_done(std::string_view) noexcept { return false; }
bool is_spreading_peer(const clients::ClientInfo&) noexcept { return false; }
std::optional<std::string> forward(ClusterState&, replication::ReplState&, std::span<const std::string_view>) {
  return std::nullopt;
}
}  // namespace velmor::cluster::ddl

// ---- search, field expiry, key helpers -----------------------------------------------------
namespace velmor::vector {
std::atomic<bool> SNAPSHOT_INDEX_REBUILD{false};
std::atomic<bool> DEFER_INDEXING{false};
void reindex_key(Indexes&, const store::Store&, uint64_t, std::string_view, int) {}
void reindex_key(Indexes&, const store::Store&, uint64_t, std::string_view) {}
void maybe_unindex(Indexes&, uint64_t, std::string_view) {}
void rebuild_indexes(Indexes&, const store::Store&) {}
void index_json_key(Indexes&, const store::Store&, uint64_t, std::string_view) {}
}  // namespace velmor::vector

// ---- append-only log ---------------------------------------------------------------------
namespace velmor::aof {

std::atomic<uint64_t> AOF_LOST_RECORDS{0};
std::atomic<bool> AOF_ENABLED{false};
std::atomic<bool> ACK_AFTER_WRITE{false};
std::atomic<bool> FSYNC_ALWAYS{false};
std::atomic<pipeline::AofSender*> GLOBAL_AOF_TX{nullptr};

bool queue_record(pipeline::AofSender& sink, std::string record) {
  if (sink.send_aof(std::move(record))) return true;
  pipeline::note_record_lost();
  return false;
}

// The acquire load lets this thread see a fully built sender if the pointer was published with
// release order. A loss is counted here only when there is no sender; a refused send is just
// returned as false.
bool send_to_global_writer(std::string record) {
  pipeline::AofSender* sink = GLOBAL_AOF_TX.load(std::memory_order_acquire);
  if (sink != nullptr) return sink->send_aof(std::move(record));
  count_lost_record();
  return false;
}

void count_lost_record() noexcept {
  // fetch_add returns the count before the addition, so only the first loss can log, while later
  // ones are just counted. The level is tested after the increment, so counting does not depend on
  // logging; if the level is below 1 at the first loss, the message is not written later either.
  if (AOF_LOST_RECORDS.fetch_add(1, std::memory_order_relaxed) == 0 &&
      base::loglevel::LOG_LEVEL.load(std::memory_order_relaxed) >= 1)
    base::loglevel::write(1, "AOF writer unavailable — write records are being lost; the AOF can no longer "
                       "reconstruct this dataset");
}

}  // namespace velmor::aof

// ---- later stretches of the command handler ------------------------------------------------
namespace velmor::pipeline {
void replace_watch_begin(commands::CommandContext&, std::string_view) {}
void replace_watch_end(commands::CommandContext&, std::string_view) {}
void notify_watchers_of_changed_keys(commands::CommandContext&, std::string_view, std::string_view) {}
void track_for_clients(commands::CommandContext&, std::string_view, std::string_view, bool, bool) {}
}  // namespace velmor::pipeline
