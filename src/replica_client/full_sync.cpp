#include "replica_client/full_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "blocking/wait_table.h"
#include "clients/registry.h"
#include "command_context/context.h"
#include "config/settings_in_force.h"
#include "keyspace/field_expiry.h"
#include "keyspace/lazyfree.h"
#include "mem/memory_use.h"
#include "mem/movable_pages.h"
#include "mem/value_slab.h"
#include "persistence/aof/checkpoint.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/temporaries.h"
#include "persistence/aof/replaced_mark.h"
#include "persistence/aof/writer.h"
#include "replication/propagate.h"
#include "replication/resync_files.h"
#include "replica_client/blocking.h"
#include "replica_client/guard.h"
#include "replica_client/payload_load.h"
#include "runtime/workers.h"
#include "search/catalogue.h"
#include "search/catalogue/lifecycle.h"
#include "store/store.h"
#include "sync/write_gate.h"
#include "tracking/tracking.h"
#include "txn/watch.h"

namespace velmor::replica_client {

namespace {

using base::loglevel::log_at;

SessionError of_refusal(GuardRefusal r) {
  return r.taken_over ? SessionError::not_syncing(std::move(r.reason)) : SessionError::refused(std::move(r.reason));
}

SessionError of_load_failure(LoadFailure f) {
  return f.not_following ? SessionError::not_following(std::move(f.text)) : SessionError::link(std::move(f.text));
}

// Lowers the full-sync loading flag on every way out.
class LoadingFlag {
 public:
  explicit LoadingFlag(replication::ReplState& repl) : repl_(repl) {}
  ~LoadingFlag() { lower(); }
  LoadingFlag(const LoadingFlag&) = delete;
  LoadingFlag& operator=(const LoadingFlag&) = delete;
  void raise() {
    raised_ = true;
    repl_.full_sync_on_disk.store(false, std::memory_order_release);
    repl_.full_sync_in_progress.store(true, std::memory_order_release);
  }
  void lower() {
    if (raised_) repl_.full_sync_in_progress.store(false, std::memory_order_release);
    raised_ = false;
  }

 private:
  replication::ReplState& repl_;
  bool raised_ = false;
};

// A watched key that either dataset holds changes with the swap (it is
// replaced, deleted or created): its watchers' EXEC must fail, as after
// FLUSHALL. A key neither holds is left alone. REQUIRES: the write cut, right
// after the swap (`previous` holds the contents that left).
void dirty_watchers_of_swap(const store::Store& live, const store::Store& previous) {
  const std::shared_ptr<txn::watch::WatchRegistryInner> watchers =
      txn::watch::registry_of(store::identity_of(live));
  if (!watchers || !watchers->has_watchers()) return;
  auto held = [](const store::Store& s, uint64_t db, std::string_view key) {
    return db < s->size() && store::shard_for(s, db, key).read().map().get(key).has_value();
  };
  watchers->notify_existing(std::nullopt, [&](uint64_t db, std::string_view key) {
    return held(live, db, key) || held(previous, db, key);
  });
}

// REQUIRES: the write cut. The live store takes the contents of `incoming`
// (which takes the live contents), and everything kept beside the keys is
// reset for the new contents. The previous contents leave with `incoming`.
void swap_under_cut(const command_context::Services& sv, const store::Store& incoming) {
  store::swap_kv_with_staging(sv.store, incoming);
  dirty_watchers_of_swap(sv.store, incoming);
  persistence::aof::LOG_SUPERSEDED.store(true);
  if (std::shared_ptr<search::Catalogue> c = search::find_catalogue(sv.store)) c->clear();
  if (sv.ts_labels) store::rebuild_ts_label_index(sv.store, *sv.ts_labels);
  // Blocked clients look at their keys again in the new dataset.
  if (sv.waiters) sv.waiters->clear();
}

// Every tracking client drops all it cached, as after FLUSHALL: the whole
// dataset was replaced. One flush message per client costs what the clients
// are, whatever either dataset holds; telling key by key would cost a look in
// both datasets for every key the table holds, or every key of every watched
// prefix. After the cut: no writer waits for it.
void tell_trackers_of_swap(const command_context::Services& sv) {
  if (clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) == 0 || !sv.tracking_table || !sv.registry) return;
  tracking::flush_all(*sv.tracking_table, *sv.registry, std::nullopt);
}

// The live dataset dropped (swapped with the empty `empty`) before the
// master's is loaded. With the log on, the files go on rebuilding the dataset
// dropped: the durable mark of where they stand comes first, in the same cut
// (without it nothing is dropped: the error text).
std::optional<std::string> drop_live(const command_context::Services& sv, const store::Store& empty) {
  {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    if (persistence::aof::AOF_ENABLED.load()) {
      if (std::optional<std::string> e = persistence::aof::mark_dataset_dropped())
        return "the dataset could not be marked replaced on disk (" + *e + ")";
    }
    swap_under_cut(sv, empty);
  }
  tell_trackers_of_swap(sv);
  return std::nullopt;
}

// Bytes written whole to a new file at `path` and synced. None or the error
// text; a file left behind is the caller's to remove.
std::optional<std::string> write_synced(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::os_error_text(errno);
  std::optional<std::string> e;
  while (!e && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) e = base::os_error_text(n < 0 ? errno : ENOSPC);
    else bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!e) {
    if (const int err = base::fsync_retrying(fd)) e = base::os_error_text(err);
  }
  if (::close(fd) != 0 && !e) e = base::os_error_text(errno);
  return e;
}

// The snapshot file of the incoming dataset, written before it may go live:
// a temporary snapshot name of this process in a range of its own, so that
// no save running meanwhile writes the same name.
class IncomingImage {
 public:
  IncomingImage() : path_(persistence::snapshot::temporary_dump_name((uint64_t{1} << 62) + SEQ.fetch_add(1))) {}
  IncomingImage(const IncomingImage&) = delete;
  IncomingImage& operator=(const IncomingImage&) = delete;
  ~IncomingImage() {
    if (written_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  bool written() const { return written_; }
  // The native payload as it came.
  std::optional<std::string> write(std::string_view payload) {
    written_ = true;
    return write_synced(path_, payload);
  }
  // The staged dataset, frozen (a payload in another format).
  std::optional<std::string> write(const store::Store& staged) {
    written_ = true;
    persistence::snapshot::Error err;
    // Nothing else reaches the staged store: no cut is needed to freeze it.
    std::optional<persistence::snapshot::FrozenDataset> frozen = persistence::snapshot::freeze(staged, err, true);
    if (!frozen) return err.message;
    if (std::optional<persistence::snapshot::Error> e = std::move(*frozen).write_file(path_)) return e->message;
    return std::nullopt;
  }
  // Installed as dump.vmr: nothing to remove any more.
  void installed() { written_ = false; }

 private:
  static inline std::atomic<uint64_t> SEQ{0};
  std::string path_;
  bool written_ = false;
};

// Frees the contents of a store nothing else reaches, its shards shared out
// over up to `threads` threads (this one included), and returns when all
// are gone.
void free_contents(const store::Store& s, std::size_t threads) {
  std::vector<store::ShardLock*> shards;
  for (const store::Db& db : *s)
    for (const auto& shard : *db) shards.push_back(shard.get());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    const mem::value_slab::PurgeHold batched;  // the pages of emptied slabs go back at the end, in runs
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < shards.size();) {
      store::shard_map::ShardMap old;  // freed after the lock is let go of
      store::ShardWrite w = shards[i]->write();
      std::swap(old, w.map());
      w.release();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(threads, shards.size()); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // this thread frees what the missing helpers would have
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

// A replaced dataset on its way out, freed by whichever thread destroys the
// holder (the lazy-free thread) on that thread alone.
class ReplacedContents {
 public:
  explicit ReplacedContents(store::Store s) : s_(std::move(s)) {}
  ReplacedContents(ReplacedContents&&) noexcept = default;
  ReplacedContents& operator=(ReplacedContents&&) = delete;
  ~ReplacedContents() {
    if (s_) free_contents(s_, 1);
  }

 private:
  store::Store s_;
};

std::optional<uint64_t> mem_available() {
  std::ifstream f("/proc/meminfo");
  std::string name;
  uint64_t kb = 0;
  std::string unit;
  while (f >> name >> kb >> unit) {
    if (name == "MemAvailable:") return kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

bool loads_flushing_first(std::string_view payload, uint64_t local_keys, bool flush_before_load) noexcept {
  return is_native_image(payload) && local_keys > 0 && flush_before_load;
}

uint64_t catch_up_cutoff(uint64_t now_ms, uint64_t uptime_s) noexcept {
  if (uptime_s >= UINT64_MAX / 1000) return 0;
  const uint64_t back = (uptime_s + 1) * 1000;
  return now_ms > back ? now_ms - back : 0;
}

uint64_t payload_limit_from(uint64_t maxmemory, std::optional<uint64_t> available) noexcept {
  if (maxmemory != 0) return maxmemory;
  return available.value_or(UINT64_MAX);
}

uint64_t payload_limit() {
  return payload_limit_from(::velmor::RUNTIME_MAXMEMORY.load(std::memory_order_relaxed), mem_available());
}

std::optional<SessionError> install_full_sync(const command_context::Services& sv, replication::ReplState& repl, uint64_t epoch,
                                              std::string& payload, std::string repl_id, uint64_t offset,
                                              const std::optional<std::string>& origin, PayloadLoader load) {
  return install_full_sync(
      sv, repl, epoch, std::string_view(payload), [&payload] { std::string().swap(payload); }, std::move(repl_id),
      offset, origin, load);
}

std::optional<SessionError> install_full_sync(const command_context::Services& sv, replication::ReplState& repl, uint64_t epoch,
                                              std::string_view payload, const std::function<void()>& release,
                                              std::string repl_id, uint64_t offset,
                                              const std::optional<std::string>& origin, PayloadLoader load) {
  base::ReleasableMutexLock sync(repl.role_switch);
  if (repl.replicaof_epoch.load(std::memory_order_acquire) != epoch || !repl.is_replica.load(std::memory_order_acquire))
    return SessionError::superseded();
  const uint64_t local_keys = count_keys(sv.store);
  const uint64_t weighed_keys = keys_the_guard_weighs(sv.store, repl, local_keys);
  const std::size_t databases = sv.store->size();
  const std::size_t shards = store::db_of(sv.store, 0)->size();
  const bool flush_first = loads_flushing_first(
      payload, local_keys, config::in_force::shared_services().repl.flush_before_load.load(std::memory_order_relaxed));
  LoadingFlag loading(repl);
  std::optional<StagedSync> staged;
  // Flushing first, the checkpoint lock is held from before the drop until
  // the swap: no save, checkpoint or turn-on of the log writes the dropped
  // (empty) dataset over the files that still hold the local one. Staging,
  // it is taken for the swap alone.
  std::unique_lock<base::Mutex> checkpoint;
  struct DroppedMark {
    bool raised = false;
    ~DroppedMark() {
      if (raised) persistence::snapshot::LOADING_OVER_DROPPED.store(false);
    }
  } dropped_mark;
  // With the log on, the master's dataset is on disk before it goes live:
  // a native payload is written as it came, before the load (which may take
  // its pages), any other is frozen from the staged store once loaded.
  IncomingImage image;
  auto write_native_image = [&]() -> std::optional<SessionError> {
    if (!persistence::aof::AOF_ENABLED.load() || !is_native_image(payload)) return std::nullopt;
    if (std::optional<std::string> e = image.write(payload))
      return SessionError::link("the full-sync payload could not be written to disk (" + *e +
                                "); the local dataset is untouched");
    return std::nullopt;
  };

  if (flush_first) {
    std::variant<uint64_t, std::string> verified = verify_snapshot(payload);
    if (auto* why = std::get_if<std::string>(&verified))
      return SessionError::link("full-sync payload is not a valid VMR image (" + *why +
                                              "); the local dataset is untouched");
    const uint64_t master_keys = std::get<uint64_t>(verified);
    if (std::optional<GuardRefusal> r = guard_full_sync(weighed_keys, master_keys, origin, cluster_take_over(repl)))
      return of_refusal(std::move(*r));
    if (std::optional<SessionError> e = write_native_image()) return e;
    // From here a failure leaves the replica empty and without a resync
    // point, so its next attempt asks for a full resync.
    repl.set_resync_point(std::nullopt);
    // The dataset being replaced needs no more rebasing of the log.
    cancel_rebase_retries();
    loading.raise();
    {
      std::string busy;
      if (!persistence::snapshot::lock_for_save(checkpoint, busy))
        return SessionError::link("the local dataset could not be dropped (" + busy + "); it is untouched");
      persistence::snapshot::LOADING_OVER_DROPPED.store(true);
      dropped_mark.raised = true;
    }
    {
      store::Store previous = store::new_store(databases, shards);
      if (std::optional<std::string> e = drop_live(sv, previous))
        return SessionError::link(*e + "; the local dataset is untouched");
      // Gone before the load starts, which bounds the memory of this path;
      // until then the replica does nothing else.
      free_contents(previous, std::min<std::size_t>(runtime::cpu_count().value_or(1), 8));
    }
    log_at(base::loglevel::WARN, "Replication: Dropped the " + std::to_string(local_keys) + " local keys before loading " +
                                     std::to_string(master_keys) + " from the master");
    persistence::failpoints::failpoint("full-sync-dropped");
    if (std::optional<uint64_t> delay = load_delay_ms())
      std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
    auto loaded = load(payload, databases, shards);
    if (auto* f = std::get_if<LoadFailure>(&loaded)) return of_load_failure(std::move(*f));
    staged = std::move(std::get<StagedSync>(loaded));
  } else {
    if (std::optional<SessionError> e = write_native_image()) return e;
    auto loaded = load(payload, databases, shards);
    if (auto* f = std::get_if<LoadFailure>(&loaded)) return of_load_failure(std::move(*f));
    staged = std::move(std::get<StagedSync>(loaded));
    if (std::optional<GuardRefusal> r = guard_full_sync(weighed_keys, staged->keys, origin, cluster_take_over(repl)))
      return of_refusal(std::move(*r));
    repl.set_resync_point(std::nullopt);
    // The dataset being replaced needs no more rebasing of the log.
    cancel_rebase_retries();
    loading.raise();
  }
  persistence::failpoints::failpoint("full-sync-loaded");

  payload = {};
  release();
  if (staged->functions)
    log_at(base::loglevel::WARN,
           "Replication: the full-sync payload's function libraries are not loaded: this build was made without Lua");
  // After a flush the replica stays empty, as after a load that failed.
  const std::string untouched = flush_first ? "" : "; the local dataset is untouched";
  {
    // The swap holds the checkpoint lock (flushing first, held since before
    // the drop), which every save, checkpoint and turn-on of the log takes,
    // with the log off too: a turn-on whose cut
    // came after a look at the switch here, and before the swap, would leave
    // its new log going on from the dataset the sync replaced. Under the
    // lock no turn-on is under way, and none starts before the swap.
    std::string busy;
    if (!checkpoint.owns_lock() && !persistence::snapshot::lock_for_save(checkpoint, busy))
      return SessionError::link("the full-sync dataset could not be written to disk (" + busy + ")" + untouched);
    if (persistence::aof::AOF_ENABLED.load()) {
      if (!image.written()) {
        if (std::optional<std::string> e = image.write(staged->store))
          return SessionError::link("the full-sync dataset could not be written to disk (" + *e + ")" + untouched);
      }
      persistence::aof::DiskReplacement r =
          persistence::aof::replace_dataset_on_disk(image.path(), [&] { swap_under_cut(sv, staged->store); });
      if (!r.swapped)
        return SessionError::link("the full-sync dataset could not be written to disk (" + *r.error + ")" + untouched);
      image.installed();
      repl.full_sync_on_disk.store(true, std::memory_order_release);
      // A start as this master's replica goes on from the dataset saved.
      replication::write_resync_point(replication::ResyncPoint{repl_id, offset, 0}, false);
      // The log then does not continue the dataset (LOG_SUPERSEDED stays
      // raised): the session rebases it once the sync is in place.
      if (r.error)
        log_at(base::loglevel::WARN,
               "Replication: the AOF could not be turned over onto the synced dataset (" + *r.error + ")");
    } else {
      sync::write_gate::CutGuard cut = sync::write_gate::cut();
      swap_under_cut(sv, staged->store);
    }
    persistence::snapshot::LOADING_OVER_DROPPED.store(false);
    dropped_mark.raised = false;
    checkpoint.unlock();
  }
  tell_trackers_of_swap(sv);
  persistence::failpoints::failpoint("full-sync-swapped");
  keyspace::field_expiry::rescan(sv.store);
  {
    // The master's definitions and dictionaries replace the cleared ones;
    // with no engine to backfill, registering them is the whole rebuild.
    const std::shared_ptr<search::Catalogue> c = search::catalogue_of(sv.store);
    c->restore_dictionaries(staged->dictionaries);
    if (!staged->schemas.empty()) {
      log_at(base::loglevel::INFO, "Replication: Rebuilding " + std::to_string(staged->schemas.size()) +
                                       " search index(es) from the synced dataset");
      std::vector<std::string> names;
      for (const search::IndexSchema& schema : staged->schemas) names.push_back(schema.name);
      c->register_index_schemas(std::move(staged->schemas));
      // Filled off the session's thread; writes of the stream meanwhile are
      // indexed by their hooks.
      if (sv.search) search::spawn_index_refill(std::move(names), sv.store, sv.search, false);
    }
  }
  repl.set_last_sync_refusal(std::nullopt);
  log_at(base::loglevel::INFO, "Replication: Full sync loaded: " + std::to_string(staged->keys) + " keys (" +
                                   std::to_string(staged->with_deadline) + " with a TTL), replacing " +
                                   std::to_string(local_keys) + " local keys");
  // The staged store now holds the previous contents: freed on the lazy-free
  // thread, so that the stream starts without waiting for it.
  if (!flush_first && local_keys > 0)
    keyspace::lazyfree::free_later(ReplacedContents(std::move(staged->store)), local_keys);
  staged.reset();

  repl.set_resync_point(replication::ResyncPoint{std::move(repl_id), offset, 0});
  repl.set_stream_origin(repl.cluster_link.master_node_id());
  if (repl.master_sends_expired_keys.load(std::memory_order_acquire))
    repl.expires_keys_itself.store(false, std::memory_order_release);
  if (repl.master_sends_expired_fields.load(std::memory_order_acquire))
    repl.expires_fields_itself.store(false, std::memory_order_release);
  sync.release();
  loading.lower();
  note_in_step(repl);

  return std::nullopt;
}

asio::awaitable<StepResult> receive_full_sync(Session& s, std::string repl_id, uint64_t offset, uint64_t payload_len) {
  replication::ReplState& repl = *s.starter->services().repl;
  // A length no memory here can hold is refused before anything is allocated.
  if (payload_len > payload_limit())
    co_return StepResult{SessionError::link("bad payload length: $" + std::to_string(payload_len))};
  if (s.announce)
    log_at(base::loglevel::INFO, "Replication: Receiving full-sync payload (" + std::to_string(payload_len) + " bytes)...");

  // The payload is read straight into its place, the whole rest asked for
  // by each read; a read the guard gave up on keeps the block alive. Long
  // strings and elements take their pages from the block when it is loaded,
  // instead of copying them into fresh ones.
  const auto size = static_cast<std::size_t>(payload_len);
  std::shared_ptr<char[]> payload(mem::map_movable(size), [size](char* p) { mem::unmap_movable(p, size); });
  std::size_t filled = 0;
  while (filled < payload_len) {
    const StepGuard step = s.guard("payload");
    Guarded<std::size_t> got = co_await guarded_some_into(step, s.reader, payload, size, filled);
    if (!got.ok()) co_return StepResult{std::move(got.error)};
    if (*got.value == 0)
      co_return StepResult{SessionError::link("master closed the connection " + std::to_string(filled) +
                                              " bytes into a " + std::to_string(payload_len) + "-byte payload")};
    filled += *got.value;
    repl.note_master_io();
  }

  std::optional<SessionError> failed =
      install_full_sync(s.starter->services(), repl, s.epoch, std::string_view(payload.get(), size),
                        [&payload] { payload.reset(); }, std::move(repl_id), offset, s.expected_origin,
                        load_full_sync_block);
  if (failed) co_return StepResult{std::move(*failed)};
  s.pending = s.reader->take_buffered();
  s.pending_end_offset =
      offset > UINT64_MAX - s.pending.size() ? UINT64_MAX : offset + static_cast<uint64_t>(s.pending.size());
  s.stream_db = 0;
  const command_context::Services& sv = s.starter->services();

  // With the log on, the synced dataset went live as the one the files
  // rebuild, the log continuing it; only a turn-over that failed then leaves
  // a log that does not, rebased here. A log turned on after the swap went
  // on from a snapshot of the synced dataset (the install held the turn-on
  // off until then).
  if (persistence::aof::AOF_ENABLED.load() && persistence::aof::LOG_SUPERSEDED.load()) {
    log_at(base::loglevel::INFO, "Replication: AOF is on \xE2\x80\x94 rebasing it onto the synced dataset");
    const store::Store* live = &sv.store;
    replication::ReplState* state = &repl;
    auto rebase = [live, state]() { return rebase_log_after_sync(*live, *state); };
    auto r = co_await on_pool<std::optional<std::string>>(s.blocking, std::move(rebase));
    std::optional<std::string> failure;
    if (auto* abnormal = std::get_if<std::string>(&r))
      failure = *abnormal;
    else
      failure = std::get<0>(r);
    if (failure)
      log_at(base::loglevel::ERROR, "Replication: post-sync AOF rebase failed (" + *failure +
                                        "); this replica's AOF does not match its dataset \xE2\x80\x94 run "
                                        "BGREWRITEAOF before relying on it");
  }
  co_return std::nullopt;
}

asio::awaitable<StepResult> run_catch_up_deletions(Session& s) {
  replication::ReplState& repl = *s.starter->services().repl;
  const store::Store* live = &s.starter->services().store;
  if (repl.master_sends_expired_keys.load(std::memory_order_acquire) &&
      repl.expires_keys_itself.load(std::memory_order_acquire)) {
    if (s.master_uptime_s) {
      const uint64_t cutoff = catch_up_cutoff(replication::unix_ms(), *s.master_uptime_s);
      auto deletions = [live, cutoff] { return delete_keys_expired_before(*live, cutoff); };
      auto r = co_await on_pool<uint64_t>(s.blocking, std::move(deletions));
      const uint64_t n = r.index() == 0 ? std::get<0>(r) : 0;
      if (n > 0)
        log_at(base::loglevel::INFO, "Replication: Deleted " + std::to_string(n) +
                                         " keys that expired before the master started, which no master would have "
                                         "sent the deletion of");
      repl.expires_keys_itself.store(false, std::memory_order_release);
    } else {
      log_at(base::loglevel::INFO,
             "Replication: The master did not say how long it has been up: keys already past their time are left for "
             "its deletions");
    }
  }
  if (repl.master_sends_expired_fields.load(std::memory_order_acquire) &&
      repl.expires_fields_itself.load(std::memory_order_acquire) && s.master_uptime_s) {
    const uint64_t cutoff = catch_up_cutoff(replication::unix_ms(), *s.master_uptime_s);
    auto removals = [live, cutoff] { return remove_fields_expired_before(*live, cutoff); };
    auto r = co_await on_pool<uint64_t>(s.blocking, std::move(removals));
    const uint64_t n = r.index() == 0 ? std::get<0>(r) : 0;
    if (n > 0)
      log_at(base::loglevel::INFO, "Replication: Removed " + std::to_string(n) +
                                       " hash fields whose deadline passed before the master started, which no master "
                                       "would have sent the deletion of");
    repl.expires_fields_itself.store(false, std::memory_order_release);
  }
  co_return std::nullopt;
}

}  // namespace velmor::replica_client
