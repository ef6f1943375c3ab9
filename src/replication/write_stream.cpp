/*
 * Turns executed writes into the bytes that replicas, taps and the append-only log receive. A
 * write is encoded with whatever SELECT its database needs, then handed to the hub, the taps and
 * the log, and stream_db is moved to the database those bytes leave selected. While a
 * PropagationGroup is open on the thread, hub bytes gather in a thread-local buffer, and its
 * destructor sends them as one message, wrapped in MULTI and EXEC from the second write on.
 */
#include "replication/write_stream.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "client_pause/client_pause.h"
#include "command_context/context.h"
#include "persistence/aof/sink.h"
#include "persistence/aof/writer.h"
#include "resp/write.h"

namespace velmor::replication {

// Group state belongs to the thread, not to a task, so a group must close before its task
// suspends; assert_no_open_group checks this.
thread_local bool IN_GROUP = false;
thread_local GroupState GROUP;
thread_local std::string GROUP_STREAM;

namespace {

constexpr auto R = std::memory_order_relaxed;

namespace aof = persistence::aof;

std::atomic<bool> BARE_WRITE_DELAYED{false};

bool is_select(std::string_view name, std::span<const std::string_view> args) noexcept {
  return args.size() >= 2 && base::ascii_iequal(name, "SELECT");
}

// The bare-write delay of tests: once per process, for a write whose second
// argument begins "delayed:".
void maybe_delay_bare_write(std::span<const std::string_view> args) {
  if (args.size() < 2 || args[1].size() < 8 || args[1].substr(0, 8) != "delayed:") return;
  const std::optional<std::chrono::milliseconds> d = test_delay_of_a_bare_write();
  // The delay is tested first, so the once-only flag isn't used up when no delay is configured.
  if (!d || BARE_WRITE_DELAYED.exchange(true)) return;
  std::this_thread::sleep_for(*d);
}

// An active backlog needs the bytes even when no replica is registered.
bool hub_sees(const ReplState& repl) noexcept {
  return repl.registered_replicas.load(R) > 0 || repl.backlog_active.load(R);
}

}  // namespace

std::string select_command(uint64_t db) {
  const std::string n = std::to_string(db);
  return resp::write::encode_resp_command({std::string_view("SELECT"), std::string_view(n)});
}

// Once other_db_selected is set, SELECT and command share one chunk, so no other writer's chunk
// can land between them. Otherwise stream_db decides: at -1 or another database, SELECT goes out
// as its own chunk first; at the same database the command goes bare.
Chunks ReplState::encode_for_stream(uint64_t db, std::span<const std::string_view> args) {
  std::string command = resp::write::encode_resp_command(args);
  Chunks out;
  if (other_db_selected.load(R)) {
    std::string one = select_command(db);
    one += command;
    out.push_back(std::move(one));
    return out;
  }
  const int64_t current = stream_db.load(R);
  if (current < 0 || static_cast<uint64_t>(current) != db) {
    out.push_back(select_command(db));
    out.push_back(std::move(command));
    return out;
  }
  maybe_delay_bare_write(args);
  out.push_back(std::move(command));
  return out;
}

StreamChunks in_db_for_stream(ReplState& repl, uint64_t db, std::span<const std::string_view> args) {
  StreamChunks s;
  if (db == 0) {
    s.chunks = repl.encode_for_stream(0, args);
    s.db_after = 0;
  } else if (repl.other_db_selected.load(R)) {
    s.chunks = repl.encode_for_stream(db, args);
    s.db_after = db;
  } else {
    // Clients use only database 0: the stream stays there, and a write of
    // another database (expiry, MOVE's target...) is bracketed back to 0.
    std::string one = select_command(db);
    one += resp::write::encode_resp_command(args);
    // For database 3 the single chunk holds SELECT 3, the command and SELECT 0, so db_after is 0
    // and other writers' bare commands still apply to database 0.
    one += select_command(0);
    s.chunks.push_back(std::move(one));
    s.db_after = 0;
  }
  return s;
}

// A SELECT moves stream_db to its argument, and one that doesn't parse leaves it alone. Any other
// command stores what in_db_for_stream reports as db_after: db itself once other_db_selected is
// set, else 0.
void advance_stream_db(uint64_t db, ReplState& repl, std::string_view name, std::span<const std::string_view> args) {
  if (is_select(name, args)) {
    std::string_view t = args[1];
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return;
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so v can't wrap: with v at 1844674407370955161 a digit 5 still
      // fits and a 6 is refused.
      if (v > (UINT64_MAX - d) / 10) return;
      v = v * 10 + d;
    }
    // stream_db is signed and encode_for_stream reads a negative value as no known database, so
    // larger indexes must not be stored.
    if (v > static_cast<uint64_t>(INT64_MAX)) return;
    repl.stream_db.store(static_cast<int64_t>(v), R);
    return;
  }
  // Stored only when it changes: every writer passes here, and a store to the
  // line the other writers read would bounce it between their caches.
  const int64_t after = db != 0 && repl.other_db_selected.load(R) ? static_cast<int64_t>(db) : 0;
  if (repl.stream_db.load(R) != after) repl.stream_db.store(after, R);
}

// Callers add the chunk's size to master_offset themselves, before the call. The caller's own
// sender is preferred; without a valid one the state's shared hub sender is used.
void propagate(ReplState& repl, HubSender* hub, std::string chunk) {
  HubMsg msg{hub_msg::Bytes{std::make_shared<const std::string>(std::move(chunk))}};
  // Lazily: the hub takes a run of writes in one go (see run_hub).
  if (hub != nullptr && hub->channel.valid()) {
    (void)hub->channel.send_lazy(std::move(msg));
    return;
  }
  (void)repl.hub().send_lazy(std::move(msg));
}

// Must run before the write's own bytes are appended. The first write goes in unwrapped; the
// second puts MULTI in front of what is already buffered, and later ones change nothing. A group
// with a single write thus carries no MULTI or EXEC.
void note_group_write(bool log_too) {
  if (++GROUP.writes != 2) return;
  if (!GROUP_STREAM.empty()) {
    GROUP_STREAM.insert(0, MULTI_BYTES);
    GROUP.stream_multi = true;
  }
  // The flag makes the group's destructor add the matching EXEC to the log.
  if (log_too && aof::RECORD_GROUP.has_value()) {
    aof::RECORD_GROUP->insert(0, MULTI_BYTES);
    aof::AOF_WRITTEN.fetch_add(MULTI_BYTES.size(), R);
    GROUP.log_multi = true;
  }
}

void replicate_one_write(command_context::CommandContext& ctx, std::span<const std::string_view> args) {
  if (args.empty()) return;
  ReplState& repl = *ctx.services.repl;
  const std::string_view name = args[0];
  // On this path neither the hub nor master_offset is touched; just taps and the log get the
  // bytes.
  const bool private_path = ctx.replicated || repl.is_replica.load(R);
  const bool log = ctx.aof != nullptr && logs_now(ctx);

  Chunks chunks;
  if (is_select(name, args)) {
    if (!private_path) {
      // While a pause runs, a SELECT is dropped before it reaches any output or stream_db; a clock
      // reading of 0 counts as still paused. With until 5000, time 4999 drops it and 5000 lets it
      // through.
      const int64_t until = client_pause::PAUSE_UNTIL_MS.load(std::memory_order_acquire);
      if (until > 0) {
        const uint64_t now = base::clock::real_ms();
        if (now == 0 || now < static_cast<uint64_t>(until)) return;
        int64_t seen = until;
        // The exchange succeeds only if the deadline is still the one read, so a newer pause
        // survives and one thread alone ends the handoff.
        if (client_pause::PAUSE_UNTIL_MS.compare_exchange_strong(seen, 0)) client_pause::end_handoff_flag();
      }
    }
    chunks.push_back(resp::write::encode_resp_command(args));
  } else {
    chunks = in_db_for_stream(repl, ctx.db, args).chunks;
  }

  if (private_path) {
    const bool taps = repl.tap_count.load(std::memory_order_acquire) != 0;
    if (taps)
      for (const std::string& c : chunks) repl.feed_taps(c);
    if (log) {
      if (IN_GROUP) note_group_write(true);
      std::string record;
      if (chunks.size() == 1) {
        record = std::move(chunks[0]);
      } else {
        // A separate SELECT chunk and its command become one log record.
        for (const std::string& c : chunks) record += c;
      }
      aof::AOF_WRITTEN.fetch_add(record.size(), R);
      (void)aof::queue_record(*ctx.aof, std::move(record));
    }
    // With no tap and no log the bytes went nowhere, so stream_db must stay: otherwise a later
    // write would omit a SELECT that was never delivered.
    if (taps || log) advance_stream_db(ctx.db, repl, name, args);
    return;
  }

  const bool hub = hub_sees(repl);
  const bool taps = repl.tap_count.load(std::memory_order_acquire) != 0;
  // Returns before master_offset and stream_db move. Past this point the offset grows even if just
  // the log or a tap is listening.
  if (!hub && !taps && !log) return;
  if (IN_GROUP) note_group_write(log);
  // Grouped bytes reach master_offset when the group closes, not here, so they aren't counted
  // twice.
  const bool grouped = IN_GROUP && hub;
  for (std::string& c : chunks) {
    if (taps) repl.feed_taps(c);
    if (grouped) {
      GROUP_STREAM += c;
    } else {
      repl.master_offset.fetch_add(c.size(), R);
      // The log still needs the chunk after this line, so the hub gets a copy then; without a log
      // the chunk is moved.
      if (hub) propagate(repl, ctx.services.propagation.get(), log ? std::string(c) : std::move(c));
    }
    if (log) {
      aof::AOF_WRITTEN.fetch_add(c.size(), R);
      (void)aof::queue_record(*ctx.aof, std::move(c));
    }
  }
  advance_stream_db(ctx.db, repl, name, args);
}

// Replicas return at once. There is no command context here, so the log is reached through the
// global sender, with all chunks joined into one record.
void replicate_expired(ReplState& repl, HubSender* hub_sender, uint64_t db, std::span<const std::string_view> args) {
  if (repl.is_replica.load(R)) return;
  const bool hub = hub_sees(repl);
  const bool taps = repl.tap_count.load(std::memory_order_acquire) != 0;
  const bool log = aof::AOF_ENABLED.load(R);
  if (!hub && !taps && !log) return;
  if (IN_GROUP) note_group_write(log);
  const bool grouped = IN_GROUP && hub;
  StreamChunks s = in_db_for_stream(repl, db, args);
  std::string record;
  for (std::string& c : s.chunks) {
    if (taps) repl.feed_taps(c);
    // Copied before the chunk is moved to the hub below.
    if (log) record += c;
    if (grouped) {
      GROUP_STREAM += c;
    } else {
      repl.master_offset.fetch_add(c.size(), R);
      if (hub) propagate(repl, hub_sender, std::move(c));
    }
  }
  if (log) {
    aof::AOF_WRITTEN.fetch_add(record.size(), R);
    aof::GlobalAofSender global;
    (void)aof::queue_record(global, std::move(record));
  }
  // db_after was fixed together with the encoding, so a change of other_db_selected in between
  // can't make stream_db disagree with the bytes sent.
  if (repl.stream_db.load(R) != static_cast<int64_t>(s.db_after)) repl.stream_db.store(static_cast<int64_t>(s.db_after), R);
}

// Reaches the log alone: no hub, no taps, no master_offset.
void log_own_deletion(ReplState& repl, uint64_t db, std::span<const std::string_view> args) {
  if (!aof::AOF_ENABLED.load(R)) return;
  StreamChunks s = in_db_for_stream(repl, db, args);
  std::string record;
  for (const std::string& c : s.chunks) record += c;
  aof::AOF_WRITTEN.fetch_add(record.size(), R);
  aof::GlobalAofSender global;
  (void)aof::queue_record(global, std::move(record));
  if (repl.stream_db.load(R) != static_cast<int64_t>(s.db_after)) repl.stream_db.store(static_cast<int64_t>(s.db_after), R);
}

// Takes ready-made bytes and doesn't count them as a group write, so they never trigger MULTI;
// inside a group they keep their place among its writes. stream_db is not updated.
void propagate_in_order(ReplState& repl, HubSender* hub, std::string bytes) {
  if (IN_GROUP) {
    GROUP_STREAM += bytes;
    return;
  }
  repl.master_offset.fetch_add(bytes.size(), R);
  propagate(repl, hub, std::move(bytes));
}

bool logs_now(const command_context::CommandContext& ctx) noexcept {
  return ctx.logs && aof::AOF_ENABLED.load(R);
}

// Follows the early returns of replicate_one_write, but doesn't look at ctx.aof. A replicated
// context ignores the hub: with replicas registered but no log or tap the answer is false.
bool write_is_observed(const command_context::CommandContext& ctx) noexcept {
  const ReplState& r = *ctx.services.repl;
  if (logs_now(ctx) || r.tap_count.load(R) != 0) return true;
  if (ctx.replicated || r.is_replica.load(R)) return false;
  return hub_sees(r);
}

// ---- groups -------------------------------------------------------------------------

PropagationGroup::PropagationGroup(aof::AofSender* log, ReplState& repl, HubSender* hub)
    : log_(log), repl_(repl), hub_(hub) {
  // The two halves open separately, and each object closes just what it opened, so a nested group
  // leaves everything to the outer one.
  if (!aof::RECORD_GROUP.has_value()) {
    aof::RECORD_GROUP.emplace();
    opened_log_group_ = true;
  }
  if (!IN_GROUP) {
    IN_GROUP = true;
    GROUP = GroupState{};
    GROUP_STREAM.clear();
    opened_stream_group_ = true;
  }
}

PropagationGroup::~PropagationGroup() {
  if (opened_stream_group_) {
    IN_GROUP = false;
    const GroupState g = GROUP;
    GROUP = GroupState{};
    // EXEC must be queued before the log group is taken and reset below.
    if (g.log_multi && log_ != nullptr) {
      aof::AOF_WRITTEN.fetch_add(EXEC_BYTES.size(), R);
      (void)aof::queue_record(*log_, std::string(EXEC_BYTES));
    }
    std::string bytes;
    bytes.swap(GROUP_STREAM);
    if (!bytes.empty()) {
      // EXEC joins the same message, so nothing can come between MULTI and EXEC. Two writes of 40
      // and 50 bytes advance the offset by 90 plus the sizes of both markers.
      if (g.stream_multi) bytes += EXEC_BYTES;
      repl_.master_offset.fetch_add(bytes.size(), R);
      propagate(repl_, hub_, std::move(bytes));
    }
  }
  if (opened_log_group_) {
    std::string record = std::move(*aof::RECORD_GROUP);
    // Closed before sending, and a failed send is recorded as a lost record.
    aof::RECORD_GROUP.reset();
    if (!record.empty()) {
      if (log_ != nullptr && !log_->send_aof(std::move(record))) aof::note_record_lost();
    }
  }
}

// An open group at a suspension would collect the writes of other tasks on this thread. Debug
// builds abort; release builds log it once per process.
void assert_no_open_group() noexcept {
  if (!IN_GROUP && !aof::RECORD_GROUP.has_value()) return;
#ifndef NDEBUG
  std::abort();
#else
  static std::once_flag once;
  std::call_once(once, [] {
    base::loglevel::write(base::loglevel::ERROR, "replication: a task suspended with a propagation group open");
  });
#endif
}

// ---- test knobs -----------------------------------------------------------------------

std::optional<uint64_t> parse_delay_ms(std::string_view t) noexcept { return base::read_unsigned(t, UINT64_MAX); }

// The variable is read on the first call and kept for the life of the process; unparsable values
// and those above INT64_MAX mean no delay.
std::optional<std::chrono::milliseconds> test_delay_of_a_bare_write() {
  static const std::optional<std::chrono::milliseconds> delay = []() -> std::optional<std::chrono::milliseconds> {
    const char* v = std::getenv("VELMOR_TEST_BARE_WRITE_DELAY_MS");
    if (v == nullptr) return std::nullopt;
    const std::optional<uint64_t> ms = parse_delay_ms(v);
    if (!ms || *ms > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return std::chrono::milliseconds(static_cast<int64_t>(*ms));
  }();
  return delay;
}

// Presence alone decides: even a value of "0" hides the capability.
bool hides_field_expiry_capability() {
  static const bool hidden = std::getenv("VELMOR_TEST_NO_FIELD_EXPIRY_CAPABILITY") != nullptr;
  return hidden;
}

}  // namespace velmor::replication
