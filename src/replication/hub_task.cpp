/*
 * Runs one thread that feeds the write stream to the registered replicas and keeps the backlog
 * from which a returning replica can continue. run_hub takes messages from the channel in batches,
 * passes them in order to Hub::handle, and calls Hub::tick about once a second between them. The
 * replica list and the backlog are used on that thread without a lock; other threads see the
 * atomics in ReplState, ReplicaQueue and ReplicaProgress. A path that takes a replica off the list
 * must also call forget_replica, or the state would go on listing it.
 */
#include "replication/hub_task.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/thread_names.h"
#include "client_pause/client_pause.h"
#include "config/settings_in_force.h"
#include "mem/memory_use.h"
#include "replication/state.h"
#include "replication/wait.h"
#include "resp/parse.h"
#include "sync/write_gate.h"

namespace velmor::replication {

namespace {

namespace log = base::loglevel;

void info(const std::string& text) {
  if (log::enabled(log::INFO)) log::write(log::INFO, text);
}
void warn(const std::string& text) {
  if (log::enabled(log::WARN)) log::write(log::WARN, text);
}

constexpr std::string_view PING = "*1\r\n$4\r\nPING\r\n";
constexpr auto TICK = std::chrono::seconds(1);

// Truncates, so 1999 ms counts as 1 s, and a negative span becomes 0 instead of wrapping to a huge
// unsigned value.
uint64_t whole_seconds(Hub::Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

// Read afresh for each chunk and each tick, so a changed setting takes effect without restarting
// the hub. The loads are relaxed because the values do not depend on one another.
HubSettings hub_settings_in_force() {
  const config::in_force::ReplSettings& r = config::in_force::shared_services().repl;
  constexpr auto R = std::memory_order_relaxed;
  HubSettings s;
  s.backlog_size = r.repl_backlog_size.load(R);
  s.backlog_ttl_secs = r.repl_backlog_ttl.load(R);
  s.ping_period_secs = r.repl_ping_replica_period.load(R);
  s.replica_max_backlog_bytes = r.repl_replica_max_backlog_bytes.load(R);
  s.replica_sync_max_backlog_bytes = r.repl_replica_sync_max_backlog_bytes.load(R);
  return s;
}

Hub::Hub(std::shared_ptr<ReplState> repl) : repl_(std::move(repl)), last_ping_(Clock::now()) {}

Hub::~Hub() { drop_all_replicas(); }

HubSettings Hub::settings() const { return test_settings_ ? *test_settings_ : hub_settings_in_force(); }

void Hub::top_of_turn() {
  // An evicted replica's queue still holds memory until its writer has drained it or ended, so it
  // stays in the figures below until then.
  std::erase_if(evicted_, [](const std::shared_ptr<ReplicaQueue>& q) {
    return q->closed.load(std::memory_order_acquire) || q->memory_bytes.load(std::memory_order_relaxed) == 0;
  });
  // The peak is the largest single queue, not the sum: queues of 10, 40 and 25 bytes publish 40.
  // Chunks are shared between the queues, so a sum would count the same bytes several times.
  uint64_t peak = 0;
  auto consider = [&](const ReplicaQueue& q) {
    if (!q.closed.load(std::memory_order_relaxed)) peak = std::max(peak, q.memory_bytes.load(std::memory_order_relaxed));
  };
  for (const ChannelReplica& r : replicas_) consider(*r.queue);
  for (const auto& q : evicted_) consider(*q);
  if (peak != reported_peak_) {
    reported_peak_ = peak;
    mem::memory_use::REPLICA_QUEUED.store(peak, std::memory_order_relaxed);
    repl_->replica_queue_peak.store(peak, std::memory_order_relaxed);
  }
}

void Hub::handle(HubMsg msg) {
  // Every message but stream bytes may change what a WAIT counts; bytes do
  // only when a replica is dropped.
  const bool bytes = std::holds_alternative<hub_msg::Bytes>(msg);
  const std::size_t before = replicas_.size();
  std::visit(
      [this](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, hub_msg::ChannelReplicaAt>) {
          on_channel_replica_at(std::move(m));
        } else if constexpr (std::is_same_v<T, hub_msg::Bytes>) {
          if (m.chunk) on_bytes(m.chunk);
        } else if constexpr (std::is_same_v<T, hub_msg::MasterBytes>) {
          on_master_bytes(std::move(m));
        } else if constexpr (std::is_same_v<T, hub_msg::Ack>) {
          on_ack(m);
        } else if constexpr (std::is_same_v<T, hub_msg::Gone>) {
          on_gone(m.replica_id);
        } else if constexpr (std::is_same_v<T, hub_msg::Psync>) {
          on_psync(std::move(m));
        } else if constexpr (std::is_same_v<T, hub_msg::Barrier>) {
          // Messages are handled one at a time in channel order, so reaching this one proves that
          // those before it are done.
          m.done.send(true);
        } else if constexpr (std::is_same_v<T, hub_msg::RestartBacklog>) {
          restart_backlog(m.offset);
          publish_backlog_stats();
        } else if constexpr (std::is_same_v<T, hub_msg::BecameReplica>) {
          on_became_replica();
        }
      },
      std::move(msg));
  if (!bytes || replicas_.size() != before) replica_change::notify_all();
}

void Hub::publish_backlog_stats() {
  repl_->backlog_first_byte_offset.store(backlog_.first_offset(), std::memory_order_relaxed);
  repl_->backlog_histlen.store(backlog_.active() ? backlog_.length() : 0, std::memory_order_relaxed);
}

void Hub::restart_backlog(uint64_t offset) {
  const bool was_active = backlog_.active();
  // Read before the restart, which moves the end; the log line needs the old value.
  const uint64_t old_end = backlog_.end();
  if (!backlog_.restart(offset)) return;
  if (was_active)
    info("Replication: Backlog restarted at offset " + std::to_string(offset) + " (it ended at " +
         std::to_string(old_end) + ")");
}

void Hub::on_bytes(const Chunk& chunk) {
  const HubSettings s = settings();
  const uint64_t n = chunk->size();
  if (backlog_.active()) backlog_.append(*chunk, backlog_capacity(s.backlog_size));
  // The index moves on only when the replica is kept. After an erase, the next replica has slid
  // into position i.
  for (std::size_t i = 0; i < replicas_.size();) {
    ChannelReplica& r = replicas_[i];
    // Added before the send, because the writer may take the chunk at once; subtracting first
    // would wrap the unsigned counters.
    r.queue->add_chunk(n);
    // Counted as sent before the writer can see it: the link's reader notes
    // acknowledgements itself, and one may come back before this returns.
    r.progress->sent_bytes.fetch_add(n, std::memory_order_release);
    if (!r.sender.send(chunk)) {
      r.queue->take_chunk(n);
      r.progress->sent_bytes.fetch_sub(n, std::memory_order_relaxed);
      forget_replica(*repl_, r.id);
      warn("Replication: Channel replica " + r.name + " disconnected (hub send failed)");
      replicas_.erase(replicas_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const uint64_t queued = r.queue->queued_bytes.load(std::memory_order_relaxed);
    r.peak = std::max(r.peak, queued);
    // The larger of the two limits, so that a sync limit set below the normal one does not make a
    // full sync stricter than plain streaming. With 256 MB normal and 64 MB for sync, the limit
    // here is 256 MB.
    const uint64_t sync_limit = std::max(s.replica_max_backlog_bytes, s.replica_sync_max_backlog_bytes);
    const uint64_t limit = r.in_full_sync ? sync_limit : s.replica_max_backlog_bytes;
    if (queued > limit) {
      r.queue->evicted.store(true, std::memory_order_release);
      // Keeps the queue visible to top_of_turn after its replica leaves the list, since its chunks
      // are not freed yet.
      evicted_.push_back(r.queue);
      forget_replica(*repl_, r.id);
      warn("Replication: Channel replica " + r.name + " exceeded backlog limit (" + std::to_string(queued) + " > " +
           std::to_string(limit) + " bytes" +
           (r.in_full_sync ? ", repl-replica-sync-max-backlog-bytes, during its full sync" : "") + ") \u2014 evicting");
      replicas_.erase(replicas_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // Being online is not enough to go back to the normal limit: the queue may still hold what
    // gathered during the full sync, and the next chunk would then evict the replica. With a
    // normal limit of 256 MB, the switch waits until at most 64 MB is queued. This is checked when
    // a chunk is sent, so an idle stream leaves the flag as it is.
    if (r.in_full_sync && queued <= s.replica_max_backlog_bytes / 4 && r.progress->online()) {
      r.in_full_sync = false;
      info("Replication: Replica " + r.name + " is streaming: its queue peaked at " + std::to_string(r.peak) +
           " bytes during the full sync (repl-replica-sync-max-backlog-bytes " + std::to_string(sync_limit) +
           ", repl-replica-max-backlog-bytes " + std::to_string(s.replica_max_backlog_bytes) + ")");
    }
    ++i;
  }
}

void Hub::drop_all_replicas() {
  for (ChannelReplica& r : replicas_) forget_replica(*repl_, r.id);
  replicas_.clear();
}

void Hub::on_channel_replica_at(hub_msg::ChannelReplicaAt m) {
  const uint64_t offset = m.offset;
  // Replicas already fed have been sent the stream up to the backlog's end. If the image was cut
  // at another offset, the same offset would mean different bytes to them and to the new replica,
  // so they cannot share one stream.
  if (backlog_.active() && backlog_.end() != offset && !replicas_.empty()) {
    warn("Replication: The stream's offset is " + std::to_string(offset) + " but " +
         std::to_string(replicas_.size()) + " replica(s) were sent it to " + std::to_string(backlog_.end()) +
         "; disconnecting them, and starting a new replication id so that each resyncs in full");
    drop_all_replicas();
    repl_->start_new_stream_id();
  }
  restart_backlog(offset);
  repl_->backlog_active.store(true, std::memory_order_release);
  ReplicaRegistration& reg = m.registration;
  std::shared_ptr<ReplicaProgress> progress =
      repl_->register_replica_at(reg.id, reg.ip, reg.port, offset, 0, 0, reg.on_record, reg.node_id);
  // Done while `reg` still owns its queue; the push_back below moves the members out.
  progress->attach_queue(reg.queue);
  info("Replication: Channel replica registered: " + reg.addr);
  replicas_.push_back(ChannelReplica{std::move(reg.addr), std::move(reg.sender), std::move(reg.queue),
                                     std::move(progress), reg.id, 0, true});
}

void Hub::on_master_bytes(hub_msg::MasterBytes m) {
  const uint64_t n = m.bytes.size();
  // The message gives the offset just after its bytes, while the backlog needs the one where they
  // begin: 120 bytes ending at 500 begin at 380. An offset smaller than the length gives 0 instead
  // of wrapping.
  restart_backlog(m.offset >= n ? m.offset - n : 0);
  backlog_.append(m.bytes, backlog_capacity(settings().backlog_size));
  publish_backlog_stats();
}

void Hub::on_ack(const hub_msg::Ack& m) { repl_->note_ack(m.replica_id, m.offset); }

void Hub::on_gone(uint64_t id) {
  for (std::size_t i = 0; i < replicas_.size();) {
    if (replicas_[i].id != id) {
      ++i;
      continue;
    }
    if (replicas_[i].in_full_sync)
      info("Replication: Replica " + replicas_[i].name + " left during its full sync; its queue peaked at " +
           std::to_string(replicas_[i].peak) + " bytes");
    replicas_.erase(replicas_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Runs even when the list had no such replica, as after an eviction, where the link's end is
  // reported later than its removal.
  forget_replica(*repl_, id);
}

void Hub::on_psync(hub_msg::Psync m) {
  ReplicaRegistration& reg = m.registration;
  const uint64_t p = m.offset;
  bool refused = false;
  std::string copy;
  if (!backlog_.active()) {
    refused = true;
  } else if (!backlog_.holds_after(p)) {
    // The first offset held is end - length + 1: a backlog of 200 bytes ending at 1000 holds 801
    // to 1000.
    info("Replication: Partial resync not possible for " + reg.addr + ": offset " + std::to_string(p) +
         " is not in the backlog, which holds offsets " + std::to_string(backlog_.end() - backlog_.length() + 1) +
         " to " + std::to_string(backlog_.end()) + " (repl-backlog-size) \u2014 sending the dataset");
    refused = true;
  } else {
    copy = backlog_.copy_after(p);
    // Holding the offset is not enough. If the copy began in the middle of a command, the replica
    // would parse the rest of the stream from the wrong place.
    if (!resp::parse::can_start_command(copy)) {
      warn("Replication: Partial resync refused for " + reg.addr + ": offset " + std::to_string(p) +
           " is not where a command begins in this master's stream \u2014 sending the dataset");
      refused = true;
    }
  }
  if (refused) {
    repl_->partial_syncs_err.fetch_add(1, std::memory_order_relaxed);
    // The registration goes back to the link together with its sender and queue, so they are not
    // lost with the refused request.
    m.answer.send(std::optional<ReplicaRegistration>(std::move(reg)));
    return;
  }
  const uint64_t len = copy.size();
  // Registered as online, with the `len` backlog bytes already counted as sent. From offset 900
  // with 100 bytes of backlog, the replica is complete once it acknowledges 1000.
  std::shared_ptr<ReplicaProgress> progress =
      repl_->register_replica_at(reg.id, reg.ip, reg.port, p, len, 2, reg.on_record, reg.node_id);
  progress->attach_queue(reg.queue);
  // A replica that already holds everything gets no empty chunk; it just joins the live stream.
  if (len != 0) {
    reg.queue->add_chunk(len);
    if (!reg.sender.send(std::make_shared<const std::string>(std::move(copy)))) {
      reg.queue->take_chunk(len);
      forget_replica(*repl_, reg.id);
      return;  // the answer closes unanswered with `m`
    }
  }
  repl_->partial_syncs_ok.fetch_add(1, std::memory_order_relaxed);
  info("Replication: Partial resync for " + reg.addr + ": continuing from offset " + std::to_string(p) + " (" +
       std::to_string(len) + " bytes of backlog)");
  const uint64_t id = reg.id;
  // Joins the list in the same turn that copied the backlog, so no chunk can fall between the copy
  // and the first live bytes. It starts under the normal queue limit, not the full-sync one.
  replicas_.push_back(ChannelReplica{reg.addr, reg.sender, reg.queue, std::move(progress), id, len, false});
  // Accepted: the answer carries no registration. The link waits for it
  // until it comes; a link that ends later says so with Gone.
  m.answer.send(std::nullopt);
}

void Hub::on_became_replica() {
  for (ChannelReplica& r : replicas_) {
    forget_replica(*repl_, r.id);
    info("Replication: Replica " + r.name + " disconnected: this node is now a replica itself");
  }
  replicas_.clear();
}

void Hub::tick(Clock::time_point now) {
  const HubSettings s = settings();
  publish_backlog_stats();

  // Backlog release once no replica has been connected for repl-backlog-ttl.
  if (replicas_.empty() && backlog_.active()) {
    // Set on the first tick that finds no replica and then left alone, so the time to live is
    // counted from there.
    if (!no_replica_since_) no_replica_since_ = now;
  } else {
    no_replica_since_.reset();
  }
  // A time to live of 0 keeps the backlog for good.
  if (no_replica_since_ && s.backlog_ttl_secs != 0 && whole_seconds(now - *no_replica_since_) >= s.backlog_ttl_secs) {
    // Under the slot shared: a registration made under a write cut never
    // races with the release.
    sync::write_gate::WriteGuard slot = sync::write_gate::enter();
    // Looks at the state's own count because a replica may be registered there while its message
    // still waits in the channel. When the count is not 0, `no_replica_since_` stays set and the
    // next tick tries again.
    if (repl_->registered_replicas.load(std::memory_order_acquire) == 0) {
      repl_->backlog_active.store(false, std::memory_order_release);
      // Writes are not counted in the stream's offsets from here.
      repl_->forget_ended_acks();
      backlog_.release();
      no_replica_since_.reset();
      publish_backlog_stats();
      info("Replication: No replica for " + std::to_string(s.backlog_ttl_secs) + "s \u2014 replication backlog released");
    }
  }

  // PING into the stream, in stream order behind every chunk sent before it.
  if (s.ping_period_secs != 0 && !replicas_.empty() && whole_seconds(now - last_ping_) >= s.ping_period_secs) {
    // Moved even when the PING is then held back by a pause or the end of the stream, so the next
    // attempt comes a full period later, not on the next tick.
    last_ping_ = now;
    sync::write_gate::WriteGuard slot = sync::write_gate::enter();
    if (!repl_->stream_ended.load(std::memory_order_acquire)) {
      const int64_t until = client_pause::PAUSE_UNTIL_MS.load(std::memory_order_acquire);
      const int64_t now_ms = static_cast<int64_t>(base::clock::real_ms());
      bool send = true;
      if (until > 0 && now_ms < until) {
        send = false;
      } else if (until > 0) {
        int64_t expected = until;
        // Clears the deadline only if it is still the expired one read above, so a pause set in
        // the meantime is not wiped out. The flag is ended only by the thread whose exchange
        // succeeds.
        if (client_pause::PAUSE_UNTIL_MS.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
          client_pause::end_handoff_flag();
      }
      if (send) {
        // The offset grows by the PING's 14 bytes, and the bytes are queued inside the same gate
        // entry, so a write cut cannot fall between the two. Sending through the channel, not
        // straight to the replicas, keeps the PING behind chunks already counted in the offset.
        repl_->master_offset.fetch_add(PING.size(), std::memory_order_acq_rel);
        repl_->send_to_hub(hub_msg::Bytes{std::make_shared<const std::string>(PING)});
      }
    }
  }
}

namespace {

// Small stream chunks queued one after the other are joined into one chunk
// (up to COALESCE_BYTES), so that a burst of small writes reaches every
// replica queue, and wakes each replica's writer, once rather than once per
// write. A large chunk goes on as it is, shared, never copied here. Other
// messages are handled one by one, in channel order.
constexpr std::size_t COALESCE_BYTES = 1 << 16;
constexpr std::size_t SMALL_CHUNK = 1 << 12;
// How long the hub lets stream bytes gather while writes keep coming.
constexpr std::chrono::microseconds LINGER{200};

// The next message of `batch` from `at` (which moves past what it took).
HubMsg next_of(std::vector<HubMsg>& batch, std::size_t& at) {
  const std::size_t first = at++;
  if (!std::holds_alternative<hub_msg::Bytes>(batch[first])) return std::move(batch[first]);
  std::size_t total = 0, end = first;
  // The total is tested before a chunk is added, so a run can pass 65536 slightly: 65535 bytes
  // gathered plus one chunk of 4095 gives 69630.
  for (; end < batch.size() && total < COALESCE_BYTES; ++end) {
    const hub_msg::Bytes* b = std::get_if<hub_msg::Bytes>(&batch[end]);
    // Stopping at the first message of another kind keeps the channel's order: a Psync or Barrier
    // must see exactly the bytes sent before it.
    if (b == nullptr || (b->chunk && b->chunk->size() >= SMALL_CHUNK)) break;
    if (b->chunk) total += b->chunk->size();
  }
  if (end == first) end = first + 1;  // a large chunk alone
  at = end;
  // A run of one is passed on as it came, which saves a copy.
  if (end == first + 1) return std::move(batch[first]);
  std::string joined;
  joined.reserve(total);
  for (std::size_t i = first; i < end; ++i)
    if (const Chunk& c = std::get<hub_msg::Bytes>(batch[i]).chunk) joined.append(*c);
  return hub_msg::Bytes{std::make_shared<const std::string>(std::move(joined))};
}

}  // namespace

void run_hub(std::shared_ptr<ReplState> repl, HubReceiver rx) {
  Hub hub(repl);
  Hub::Clock::time_point next_tick = Hub::Clock::now();  // the first tick fires at once
  // What the channel held at the last look, taken in one go; handled in
  // order, the tick checked between messages.
  std::vector<HubMsg> batch;
  std::size_t at = 0;
  // The last look found stream bytes: the next one lingers so that the
  // writes of the meantime come as one run (writers send their bytes
  // lazily; every other message ends the linger at once).
  bool streaming = false;
  for (;;) {
    hub.top_of_turn();
    const Hub::Clock::time_point now = Hub::Clock::now();
    if (now >= next_tick) {
      hub.tick(now);
      // Missed ticks are skipped, not bunched.
      next_tick += TICK;
      // If a tick due at 10.0 s runs at 13.4 s, adding one second gives 11.0, already past, so the
      // next is set to 14.4.
      if (next_tick <= now) next_tick = now + TICK;
      continue;
    }
    if (at == batch.size()) {
      at = 0;
      bool got;
      if (streaming) {
        // Capped by the time left to the tick, so gathering bytes does not delay it. Rounding up
        // avoids a wait of zero, which would make the loop spin just before the tick.
        const auto linger = std::min(LINGER, std::chrono::ceil<std::chrono::microseconds>(next_tick - now));
        got = rx.recv_all_lingering(batch, linger);
      } else {
        got = rx.recv_all_for(batch, std::chrono::ceil<std::chrono::milliseconds>(next_tick - now));
      }
      if (!got) {
        streaming = false;
        // Ends only with the channel empty too, so messages sent before the last sender went away
        // are still handled.
        if (rx.senders_gone() && rx.size() == 0) return;
        continue;
      }
      streaming = std::any_of(batch.begin(), batch.end(),
                              [](const HubMsg& m) { return std::holds_alternative<hub_msg::Bytes>(m); });
    }
    hub.handle(next_of(batch, at));
  }
}

void start_hub(std::shared_ptr<ReplState> repl) {
  // Taken here and not on the new thread, so messages sent right after this returns find a
  // receiver and are not dropped.
  HubReceiver rx = repl->take_hub_receiver();
  // The thread is detached and owns its share of the state, so the state lives at least as long as
  // the loop.
  std::thread([repl = std::move(repl), rx = std::move(rx)]() mutable {
    base::thread_names::set_current("velmor-repl-hub");
    run_hub(std::move(repl), std::move(rx));
  }).detach();
}

}  // namespace velmor::replication
