/*
 * Supplies what the pipeline tests run on: a fresh store, a client that sends requests through
 * execute_command, and small command families that answer them. Client::run turns the arguments
 * into a CommandContext, and the pipeline hands the command to a family function here, which picks
 * the work by name and answers nullopt for a name it does not serve. The families reach the store
 * through shard locks taken key by key. HOLD and several settings are process-wide, so SetUp
 * resets them before each test.
 */
#include "fixture.h"

#include <charconv>

#include "config/config.h"
#include "acl/users.h"
#include "stats/latency.h"
#include "events/keyspace_events.h"
#include "search/catalogue/hooks.h"
#include "resp/write.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace pipeline_test {

HoldControl HOLD;

namespace {

using command_context::CommandContext;
using command_context::MaybeReply;

store::ShardLock& shard(const CommandContext& ctx, std::string_view key) {
  return store::shard_for(ctx.services.store, ctx.db, key);
}

MaybeReply get(CommandContext& ctx) {
  const std::string_view key = ctx.argv[1];
  // The guard lives until the function returns, so the shard stays locked while the reply is built
  // from the value's view.
  const store::ShardRead r = shard(ctx, key).read();
  const auto v = r.map().get(key);
  if (!v) return resp::write::resp_null_bulk();
  if (!v->is_string()) return resp::write::resp_error("WRONGTYPE Operation against a key holding the wrong kind of value");
  return resp::write::resp_bulk(v->as_str().view());
}

MaybeReply incr(CommandContext& ctx) {
  const std::string_view key = ctx.argv[1];
  // The write lock is taken before the value is read, so that two INCRs of one key cannot both
  // start from the same number.
  store::ShardWrite w = shard(ctx, key).write();
  // A missing key counts from 0, so its first INCR stores and answers 1.
  int64_t n = 0;
  if (const auto v = w.map().get(key)) {
    const std::string_view text = v->as_str().view();
    // Text such as "v", or a number beyond int64_t, fails here and returns before set_str, which
    // leaves the stored value as it was.
    if (std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc())
      return resp::write::resp_error("ERR value is not an integer or out of range");
  }
  ++n;
  w.map().set_str(key, std::to_string(n));
  return resp::write::resp_integer(n);
}

}  // namespace

MaybeReply strings_family(CommandContext& ctx, std::string_view name) {
  if (name == "GET") return get(ctx);
  if (name == "INCR") return incr(ctx);
  if (name == "SET") {
    const std::string_view key = ctx.argv[1];
    shard(ctx, key).write().map().set_str(key, ctx.argv[2]);
    return resp::write::resp_simple("OK");
  }
  if (name == "MSET") {
    // Each pair locks its shard for one statement, so two keys of the same shard do not lock it
    // twice. MSET a 1 b 2 has five arguments and visits i = 1 and 3.
    for (std::size_t i = 1; i + 1 < ctx.argv.size(); i += 2)
      shard(ctx, ctx.argv[i]).write().map().set_str(ctx.argv[i], ctx.argv[i + 1]);
    return resp::write::resp_simple("OK");
  }
  if (name == "APPEND") {
    // Appending nothing leaves the value as it was.
    const std::string_view key = ctx.argv[1];
    store::ShardWrite w = shard(ctx, key).write();
    std::string value;
    if (const auto v = w.map().get(key)) value = std::string(v->as_str().view());
    if (ctx.argv[2].empty()) {
      // The reply is a length either way, so this flag is what tells the pipeline that nothing was
      // written. A missing key is not created and answers 0.
      ctx.left_unchanged = true;
    } else {
      value += ctx.argv[2];
      w.map().set_str(key, value);
    }
    return resp::write::resp_integer(static_cast<int64_t>(value.size()));
  }
  if (name == "HOLD") {
    HOLD.entered = true;
    HOLD.entered.notify_all();
    while (!HOLD.released.load()) HOLD.released.wait(false);
    return resp::write::resp_simple("OK");
  }
  return std::nullopt;
}

MaybeReply generics_family(CommandContext& ctx, std::string_view name) {
  if (name != "DEL") return std::nullopt;
  int64_t removed = 0;
  // The guard ends with each pass. A key named twice counts once, because its second remove finds
  // nothing: DEL a b a answers 2 when both exist.
  for (std::size_t i = 1; i < ctx.argv.size(); ++i) {
    store::ShardWrite w = shard(ctx, ctx.argv[i]).write();
    removed += w.map().remove(ctx.argv[i]).has_value();
  }
  return resp::write::resp_integer(removed);
}

// Touches no store, so when a test sees an empty list vanish after LPOP, the pipeline has removed
// it.
MaybeReply lists_family(CommandContext&, std::string_view name) {
  if (name != "LPOP") return std::nullopt;
  return resp::write::resp_null_bulk();
}

command_context::CommandContext bare_context(command_context::Argv argv, uint64_t& db, const command_context::Services& services) {
  return command_context::CommandContext{
      .argv = argv,
      .db = db,
      .client_id = 0,
      .user = "default",
      .peer_addr = "",
      .protocol = 2,
      .blocking = nullptr,
      .services = services,
      .watch = nullptr,
      .aof = nullptr,
      .parking = nullptr,
      .logs = false,
      .skip_routing = false,
      .replicated = false,
      .left_unchanged = false,
  };
}

Outcome Client::run(const command_context::Services& services, const std::vector<std::string>& args) {
  std::vector<std::string_view> argv(args.begin(), args.end());
  // argv holds views into args, which must stay alive for the whole call. Parking belongs to the
  // client and not to one run, so a held command can be continued by the next run; a plain thread
  // passes none and waits in place.
  command_context::CommandContext ctx{
      .argv = argv,
      .db = db,
      .client_id = 7,
      .user = user,
      .user_incarnation = user_incarnation,
      .peer_addr = "127.0.0.1:5000",
      .protocol = protocol,
      .blocking = nullptr,
      .services = services,
      .watch = nullptr,
      .aof = aof,
      .parking = worker ? &parking : nullptr,
      .logs = logs,
      .skip_routing = false,
      .replicated = false,
      .left_unchanged = false,
  };
  return pipeline::execute_command(ctx);
}

// Loops for as long as the outcome is held, so another thread has to end whatever the command
// waits for.
Outcome Client::run_until_done(const command_context::Services& services, const std::vector<std::string>& args) {
  for (;;) {
    Outcome out = run(services, args);
    if (!out.held()) return out;
    std::this_thread::yield();
  }
}

// thread_ is the last member, so the mutex, the queue and stop_ exist before this loop first uses
// them.
Worker::Worker() : thread_([this] {
  for (;;) {
    std::packaged_task<Outcome()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // Reached with an empty queue only after stop_, so jobs already queued still run and their
      // futures are fulfilled.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop();
    }
    // Runs without the mutex, so submit can queue more work while a job waits inside HOLD.
    job();
  }
}) {}

Worker::~Worker() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, or the worker could test the old value and fall asleep just after the
    // notification.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::future<Outcome> Worker::submit(std::function<Outcome()> job) {
  std::packaged_task<Outcome()> task(std::move(job));
  std::future<Outcome> f = task.get_future();
  {
    std::lock_guard lock(mu_);
    jobs_.push(std::move(task));
  }
  cv_.notify_all();
  return f;
}

// Tries k1, k2 and so on until one leaves the shard of k0, which needs a store with more than one
// shard.
std::pair<std::string, std::string> keys_in_two_shards(const store::Store& store) {
  const std::size_t shards = store::db_of(store, 0)->size();
  const std::string first = "k0";
  for (int i = 1;; ++i) {
    std::string other = std::to_string(i);
    other.insert(0, 1, 'k');
    if (store::shard_of(other, shards) != store::shard_of(first, shards)) return {first, other};
  }
}

void PipelineTest::SetUp() {
  services = process::new_services(store::new_store(16, 8));
  // An old entered would let wait_entered return too early, and an old released would let HOLD
  // finish at once.
  HOLD.reset();
  RUNTIME_MAXMEMORY.store(0);
  acl::RESTRICTED_CMD_CLIENTS.store(0);
  acl::RESTRICTED_KEY_CLIENTS.store(0);
  ::velmor::search::SNAPSHOT_INDEX_REBUILD.store(false);
  events::KS_FLAGS.store(0);
  stats::latency::THRESHOLD_MS.store(0);
  // The replication settings are the process-wide values CONFIG SET changes.
  services->repl->min_replicas_to_write.store(0);
}

void PipelineTest::TearDown() {
  RUNTIME_MAXMEMORY.store(0);
  acl::RESTRICTED_CMD_CLIENTS.store(0);
  acl::RESTRICTED_KEY_CLIENTS.store(0);
  ::velmor::search::SNAPSHOT_INDEX_REBUILD.store(false);
  stats::latency::THRESHOLD_MS.store(0);
}

}  // namespace pipeline_test
