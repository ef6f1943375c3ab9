// The replication state's own operations: role switches, continuation points,
// the replica tables, the taps and the hub channel (see state.h).
#include <chrono>
#include <cstdio>
#include <random>

#include "base/clock.h"
#include "base/loglevel.h"
#include "replication/state.h"
#include "replication/wait.h"
#include "sync/write_gate.h"

namespace velmor::replication {

namespace {

uint64_t now_ms() noexcept { return base::clock::real_ms(); }

void info(const std::string& line) {
  if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, line);
}

// Whether `addr` is host:port, the host in any letter case.
bool same_address(const std::optional<std::pair<std::string, uint16_t>>& addr, std::string_view b,
                  uint16_t port) noexcept {
  // Without an address nothing matches. Below, only A to Z are folded, so the result does not
  // depend on a locale.
  if (!addr || addr->second != port) return false;
  const std::string_view a = addr->first;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Each of the 20 rounds uses the low byte of one draw and writes its high half first, so 0xa7
// becomes "a7". The generator belongs to the thread, so callers need no lock.
std::string generate_repl_id() {
  // A generator seeded once per thread from the system's entropy.
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(40);
  for (int i = 0; i < 20; ++i) {
    const auto b = static_cast<uint8_t>(rng() & 0xff);
    id.push_back(HEX[b >> 4]);
    id.push_back(HEX[b & 15]);
  }
  return id;
}

ReplState::ReplState() : repl_id_(generate_repl_id()) {
  // The sender works from construction on; hub_shared_ keeps the channel's common part, to which
  // take_hub_receiver attaches the receiving end later.
  hub_ = channel::make_unattached<HubMsg>(hub_shared_);
}

HubReceiver ReplState::take_hub_receiver() {
  // The exchange lets exactly one caller through, even when two arrive together; later callers get
  // an empty receiver.
  if (hub_taken_.exchange(true)) return HubReceiver();
  return channel::attach_receiver(hub_shared_);
}

// ---- texts ---------------------------------------------------------------------------

std::string ReplState::role() const {
  base::ReaderLock g(text_mu_);
  return role_;
}
std::string ReplState::repl_id() const {
  base::ReaderLock g(text_mu_);
  return repl_id_;
}
std::optional<std::pair<std::string, uint64_t>> ReplState::previous_id() const {
  base::ReaderLock g(text_mu_);
  return previous_id_;
}
std::optional<std::pair<std::string, uint16_t>> ReplState::master_addr() const {
  base::ReaderLock g(text_mu_);
  return master_addr_;
}
void ReplState::set_master_addr(std::optional<std::pair<std::string, uint16_t>> addr) {
  base::WriterLock g(text_mu_);
  master_addr_ = std::move(addr);
}
std::optional<std::pair<std::string, uint16_t>> ReplState::followed_master() const {
  base::ReaderLock g(text_mu_);
  if (role_ != "slave") return std::nullopt;
  return master_addr_;
}
std::optional<std::string> ReplState::stream_origin() const {
  base::ReaderLock g(text_mu_);
  return stream_origin_;
}
void ReplState::set_stream_origin(std::optional<std::string> origin) {
  base::WriterLock g(text_mu_);
  stream_origin_ = std::move(origin);
}
std::pair<std::string, std::string> ReplState::credentials() const {
  base::ReaderLock g(text_mu_);
  return {master_user_, master_auth_};
}
void ReplState::set_master_auth(std::string auth) {
  base::WriterLock g(text_mu_);
  master_auth_ = std::move(auth);
}
void ReplState::set_master_user(std::string user) {
  base::WriterLock g(text_mu_);
  master_user_ = std::move(user);
}
std::optional<std::string> ReplState::last_sync_refusal() const {
  base::ReaderLock g(text_mu_);
  return last_sync_refusal_;
}
void ReplState::set_last_sync_refusal(std::optional<std::string> why) {
  base::WriterLock g(text_mu_);
  last_sync_refusal_ = std::move(why);
}

void ReplState::note_master_io() { master_last_io_ms.store(now_ms(), std::memory_order_relaxed); }

int64_t ReplState::master_last_io_seconds_ago() const {
  const uint64_t last = master_last_io_ms.load(std::memory_order_relaxed);
  // -1 means that the link is down or nothing was heard on it yet. Otherwise the result is whole
  // seconds, rounded down: 2999 ms ago gives 2. A clock that reads earlier than the stamp gives 0
  // instead of a wrapped unsigned difference.
  if (!master_link_up.load(std::memory_order_relaxed) || last == 0) return -1;
  const uint64_t now = now_ms();
  return now > last ? static_cast<int64_t>((now - last) / 1000) : 0;
}

std::optional<uint64_t> ReplState::master_link_down_since_seconds() const {
  if (master_link_up.load(std::memory_order_relaxed)) return std::nullopt;
  const uint64_t since = master_link_down_since_ms.load(std::memory_order_relaxed);
  const uint64_t now = now_ms();
  // A link that is down with no recorded moment is reported as down for 0 seconds; none is kept
  // for a link that is up.
  if (since == 0 || now == 0) return 0;
  return now > since ? (now - since) / 1000 : 0;
}

// ---- continuation points --------------------------------------------------------------

void ReplState::set_resync_point(std::optional<ResyncPoint> point) {
  base::MutexLock g(resync_mu_);
  has_resync_point.store(point.has_value(), std::memory_order_relaxed);
  // The offset and database go into the atomics, from which resync_point() takes them. With no
  // point given they keep their old values, which resync_point() does not read while none is held.
  if (point) {
    resync_db_.store(point->db, std::memory_order_relaxed);
    resync_offset_.store(point->offset, std::memory_order_release);
  }
  resync_point_ = std::move(point);
}

void ReplState::rename_resync_point(std::string id) {
  base::MutexLock g(resync_mu_);
  // The position needs no update here: it lives in the atomics and carries on under the new id.
  if (resync_point_) resync_point_->repl_id = std::move(id);
}

void ReplState::advance_resync_point(uint64_t offset, uint64_t db) {
  // Only this caller writes the database outside set_resync_point, and only
  // under the mutex: a relaxed read of it is its own last write.
  if (db != resync_db_.load(std::memory_order_relaxed)) {
    // Both values change under the mutex that resync_point() holds while it reads. Going from
    // offset 100 in database 0 to 150 in database 3, a reader gets 100 with 0 or 150 with 3, never
    // 150 with 0.
    base::MutexLock g(resync_mu_);
    resync_db_.store(db, std::memory_order_relaxed);
    resync_offset_.store(offset, std::memory_order_release);
    return;
  }
  resync_offset_.store(offset, std::memory_order_release);
}

std::optional<ResyncPoint> ReplState::resync_point() const {
  base::MutexLock g(resync_mu_);
  // The copy supplies only the id. Its offset and database are those given when the point was set
  // and may be long out of date, so the atomics replace them.
  std::optional<ResyncPoint> p = resync_point_;
  if (p) {
    p->offset = resync_offset_.load(std::memory_order_acquire);
    p->db = resync_db_.load(std::memory_order_relaxed);
  }
  return p;
}

std::optional<uint64_t> ReplState::start_fingerprint() const {
  base::MutexLock g(fingerprint_mu_);
  return start_fingerprint_;
}

// ---- replicas ---------------------------------------------------------------------------

uint64_t ReplState::change_count() const {
  base::MutexLock g(change_mu_);
  return changes_;
}

// The caller takes change_count() before it tests its own condition. A change that falls between
// that test and this call makes the counts differ, so the wait returns at once and no wake-up is
// lost. A change and a timeout return alike, so the caller must test its condition again.
void ReplState::wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const {
  // The deadline is fixed once, so wake-ups without a change do not lengthen the wait, and the
  // steady clock keeps it clear of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock g(change_mu_);
  while (changes_ == seen) {
    if (!change_cv_.wait_until(change_mu_, deadline)) break;
  }
}

void ReplState::notify_replica_change() {
  {
    // The count rises under the mutex, so a waiter cannot miss the change between comparing the
    // count and going to sleep.
    base::MutexLock g(change_mu_);
    ++changes_;
  }
  change_cv_.notify_all();
}

// offsets_mu_ is held to the end, so registrations run one at a time; the other two table locks
// are taken inside it, in the documented order. An id found in both tables gets its existing
// progress back, and the new arguments are dropped.
std::shared_ptr<ReplicaProgress> ReplState::register_replica_at(uint64_t id, std::string ip, uint16_t port,
                                                                uint64_t offset, uint64_t sent_bytes,
                                                                uint8_t link_state, bool on_record,
                                                                std::string node_id) {
  base::MutexLock offsets(offsets_mu_);
  {
    base::MutexLock g(replicas_mu_);
    if (replica_offsets_.contains(id))
      if (auto it = replicas_.find(id); it != replicas_.end()) return it->second;
  }
  // The next write to the stream carries a SELECT.
  stream_db.store(-1, std::memory_order_relaxed);
  replica_offsets_[id] = offset;
  auto p = std::make_shared<ReplicaProgress>();
  p->base_offset = offset;
  // The acknowledged offset starts equal to base_offset. forget_replica and acknowledged_by rely
  // on this: only a value above the base shows that the replica itself acknowledged something.
  p->acked_offset.store(offset, std::memory_order_relaxed);
  p->sent_bytes.store(sent_bytes, std::memory_order_relaxed);
  p->link_state.store(link_state, std::memory_order_relaxed);
  p->on_record.store(on_record, std::memory_order_relaxed);
  // Registration counts as a first sign of life; with 0 here, good_replica_count would see an
  // enormous lag until the first acknowledgement.
  p->last_ack_ms.store(now_ms(), std::memory_order_relaxed);
  {
    base::MutexLock g(replicas_mu_);
    replicas_[id] = p;
  }
  {
    base::MutexLock g(listing_mu_);
    // The replica begins again: what it acknowledged before, it may have
    // lost since (a restart without its files).
    for (auto it = ended_acks_.begin(); !node_id.empty() && it != ended_acks_.end(); ++it) {
      if (it->node_id != node_id) continue;
      ended_acks_.erase(it);
      // keep_ended_ack holds one entry per node id, so there is no second one to find, and the
      // erase has made the iterator invalid.
      break;
    }
    replica_listing_.push_back(ReplicaListing{std::move(ip), id, port, std::move(node_id)});
  }
  registered_replicas.fetch_add(1, std::memory_order_relaxed);
  // This takes change_mu_ while offsets_mu_ is still held, so code that holds change_mu_ must not
  // take a table lock.
  notify_replica_change();
  return p;
}

// The tables are visited in another order than at registration, so each lock is released before
// the next is taken; nesting them here could deadlock with register_replica_at. In between, other
// threads can find the replica in some tables and not in others.
void forget_replica(ReplState& repl, uint64_t id) {
  std::optional<uint64_t> acked;
  {
    base::MutexLock g(repl.replicas_mu_);
    if (auto it = repl.replicas_.find(id); it != repl.replicas_.end()) {
      const uint64_t offset = it->second->acked_offset.load(std::memory_order_acquire);
      // A replica that began at 500 and still stands at 500 leaves nothing behind; one that
      // reached 620 leaves 620.
      if (offset > it->second->base_offset) acked = offset;
    }
  }
  {
    base::MutexLock g(repl.listing_mu_);
    for (auto it = repl.replica_listing_.begin(); it != repl.replica_listing_.end(); ++it) {
      if (it->id != id) continue;
      // The acknowledgement is kept in the same hold of listing_mu_ that removes the listing, so a
      // reader of both lists under that lock does not find the node id missing from both.
      if (acked && !it->node_id.empty()) repl.keep_ended_ack(it->node_id, *acked);
      repl.replica_listing_.erase(it);
      break;
    }
  }
  {
    base::MutexLock g(repl.replicas_mu_);
    repl.replicas_.erase(id);
  }
  {
    base::MutexLock g(repl.offsets_mu_);
    // The counter falls only when an entry was really removed. Forgetting an unknown id, or the
    // same id twice, would otherwise wrap the unsigned count below 0.
    if (repl.replica_offsets_.erase(id) != 0) repl.registered_replicas.fetch_sub(1, std::memory_order_relaxed);
  }
  repl.notify_replica_change();
}

std::vector<ReplicaListing> ReplState::replica_listing() const {
  base::MutexLock g(listing_mu_);
  return replica_listing_;
}

// A known node id keeps its place and the larger of the two offsets, so a link that ends late with
// an older offset takes nothing back. The place is that of the first insertion: with 16 entries
// held, a new node id pushes out the one at the front, even if that one was updated recently.
void ReplState::keep_ended_ack(const std::string& node_id, uint64_t offset) {
  for (EndedAck& e : ended_acks_) {
    if (e.node_id != node_id) continue;
    e.offset = std::max(e.offset, offset);
    return;
  }
  if (ended_acks_.size() >= ENDED_ACKS_KEPT) ended_acks_.erase(ended_acks_.begin());
  ended_acks_.push_back(EndedAck{node_id, offset});
}

// The link ids are collected under listing_mu_ and looked up after it is released, because
// replicas_mu_ comes before it in the lock order. An ended entry can stand beside a live link when
// the old link ends after the new one registered, so the larger offset wins: 900 kept and 950
// acknowledged on a link that began at 800 give 950.
std::optional<uint64_t> ReplState::acknowledged_by(std::string_view node_id) const {
  std::vector<uint64_t> links;
  std::optional<uint64_t> furthest;
  if (node_id.empty()) return furthest;
  {
    base::MutexLock g(listing_mu_);
    for (const ReplicaListing& l : replica_listing_)
      if (l.node_id == node_id) links.push_back(l.id);
    for (const EndedAck& e : ended_acks_)
      if (e.node_id == node_id) furthest = e.offset;
  }
  for (const uint64_t id : links) {
    const std::shared_ptr<ReplicaProgress> p = replica(id);
    if (!p) continue;
    const uint64_t offset = p->acked_offset.load(std::memory_order_acquire);
    if (offset > p->base_offset) furthest = std::max(furthest.value_or(0), offset);
  }
  return furthest;
}

void ReplState::forget_ended_acks() {
  base::MutexLock g(listing_mu_);
  ended_acks_.clear();
}

std::shared_ptr<ReplicaProgress> ReplState::replica(uint64_t id) const {
  base::MutexLock g(replicas_mu_);
  auto it = replicas_.find(id);
  // The shared handle keeps the progress usable after forget_replica has taken it out of the
  // table.
  return it == replicas_.end() ? nullptr : it->second;
}

std::map<uint64_t, uint64_t> ReplState::replica_offsets() const {
  base::MutexLock g(offsets_mu_);
  return replica_offsets_;
}

void ReplState::recheck_replica_records() {
  {
    base::MutexLock g(record_mu_);
    // The loop runs over a copy, so listing_mu_ is not held while the cluster link is asked;
    // record_mu_ is.
    for (const ReplicaListing& l : replica_listing()) {
      const std::shared_ptr<ReplicaProgress> p = replica(l.id);
      if (!p) continue;
      // Only on_disk puts the replica on record; any other answer takes it off.
      p->on_record.store(cluster_link.replica_record(l.node_id, false) == ReplicaRecord::on_disk,
                         std::memory_order_release);
    }
  }
  // Parked WAITs count again, and links waiting for their record look.
  notify_replica_change();
  replica_change::notify_all();
}

void ReplState::recheck_replica_record(uint64_t id, const std::string& node_id) {
  bool changed = false;
  {
    base::MutexLock g(record_mu_);
    const std::shared_ptr<ReplicaProgress> p = replica(id);
    if (!p) return;
    const bool on = cluster_link.replica_record(node_id, false) == ReplicaRecord::on_disk;
    // The exchange hands back the previous answer, so waiters are woken only when the answer
    // differs from it.
    changed = p->on_record.exchange(on, std::memory_order_acq_rel) != on;
  }
  if (!changed) return;
  notify_replica_change();
  replica_change::notify_all();
}

std::size_t ReplState::good_replica_count(uint64_t max_lag_s) const {
  const uint64_t now = now_ms();
  base::MutexLock g(replicas_mu_);
  std::size_t n = 0;
  for (const auto& [id, p] : replicas_) {
    if (!p->counts()) continue;
    const uint64_t last = p->last_ack_ms.load(std::memory_order_relaxed);
    // Whole seconds are compared: a last acknowledgement 10999 ms ago is a lag of 10 and still
    // passes a limit of 10. A stamp ahead of the clock counts as no lag.
    const uint64_t lag = now > last ? (now - last) / 1000 : 0;
    if (lag <= max_lag_s) ++n;
  }
  return n;
}

bool ReplState::lacks_good_replicas() const {
  const uint32_t need = min_replicas_to_write.load(std::memory_order_relaxed);
  const uint64_t lag = min_replicas_max_lag.load(std::memory_order_relaxed);
  // Either setting at 0 turns the requirement off, and a replica is never held to it.
  if (need == 0 || lag == 0 || is_replica.load(std::memory_order_relaxed)) return false;
  return good_replica_count(lag) < need;
}

bool ReplState::is_already_following(std::string_view host, uint16_t port) const {
  // Only the role and the address are compared here; whether a replication client is running is
  // what client_follows tests.
  if (!is_replica.load(std::memory_order_relaxed)) return false;
  base::ReaderLock g(text_mu_);
  return same_address(master_addr_, host, port);
}

bool ReplState::client_follows(std::string_view host, uint16_t port) const {
  const uint64_t running = client_epoch.load(std::memory_order_acquire);
  // A switch to master raises replicaof_epoch at once, while the client puts its own epoch back to
  // 0 only as it stops. A client started under epoch 7 therefore stops matching as soon as the
  // count is 8, even if it is still winding down.
  if (running == 0 || running != replicaof_epoch.load(std::memory_order_acquire)) return false;
  base::ReaderLock g(text_mu_);
  return same_address(master_addr_, host, port);
}

// ---- taps -----------------------------------------------------------------------------------

void ReplState::attach_tap(uint64_t id, ChunkSender sender) {
  base::WriterLock g(taps_mu_);
  taps_.push_back(StreamTap{id, std::move(sender)});
  tap_count.store(taps_.size(), std::memory_order_release);
}

void ReplState::detach_tap(uint64_t id) {
  base::WriterLock g(taps_mu_);
  std::erase_if(taps_, [&](const StreamTap& t) { return t.id == id; });
  tap_count.store(taps_.size(), std::memory_order_release);
}

void ReplState::feed_taps(std::string_view bytes) {
  base::ReaderLock g(taps_mu_);
  if (taps_.empty()) return;
  // The bytes are copied once, and each tap gets a handle to that copy, so the caller's buffer
  // need not outlive this call. The result of a send is ignored: a tap whose channel refuses stays
  // listed until detach_tap.
  Chunk chunk = std::make_shared<const std::string>(bytes);
  for (const StreamTap& t : taps_) (void)t.sender.send(chunk);
}

// ---- role switches ----------------------------------------------------------------------------

void ReplState::become_slave() {
  // Declared out here so that the cut, once taken, lasts to the end of the method: no write slips
  // in between reading the offset and replacing the replication id. A node that is a replica
  // already takes no cut and keeps the resync point it has.
  sync::write_gate::CutGuard cut;
  if (!is_replica.load(std::memory_order_relaxed)) {
    cut = sync::write_gate::cut();
    const uint64_t offset = master_offset.load(std::memory_order_relaxed);
    // A point is made only when replicas or a backlog stand behind the stream and its offset is
    // past 0. At offset 4200 with an unknown stream database (-1), the point is 4200 in database
    // 0.
    if ((registered_replicas.load(std::memory_order_relaxed) > 0 || backlog_active.load(std::memory_order_relaxed)) &&
        offset != 0) {
      const int64_t db = stream_db.load(std::memory_order_relaxed);
      // The id is copied now because the end of this method replaces it; afterwards the old one
      // lives on only in the resync point.
      const std::string id = repl_id();
      info("Replication: This node's dataset is offset " + std::to_string(offset) + " of its own stream " + id +
           ": a master that continues that stream can continue this node");
      set_resync_point(ResyncPoint{id, offset, db < 0 ? 0 : static_cast<uint64_t>(db)});
    }
  }
  is_replica.store(true, std::memory_order_relaxed);
  // From here the data comes from a master, whose promises this node never
  // hears of.
  note_promises_unknown();
  {
    base::WriterLock g(text_mu_);
    role_ = "slave";
  }
  forget_ended_acks();
  notify_replica_change();
  (void)send_to_hub(hub_msg::BecameReplica{});
  // This second hold of text_mu_ is possible only because the one around role_ has ended; the lock
  // must not be taken twice on one thread.
  base::WriterLock g(text_mu_);
  previous_id_.reset();
  repl_id_ = generate_repl_id();
}

void ReplState::become_master() {
  base::MutexLock role(role_switch);
  switch_to_master();
}

bool ReplState::become_master_unless_following() {
  base::MutexLock role(role_switch);
  if (master_addr()) return false;
  // role_switch is held already, so the shared body is called; become_master would take the mutex
  // a second time.
  switch_to_master();
  return true;
}

void ReplState::switch_to_master() {
  // From here client_follows() rejects a client started under an earlier epoch, before the role
  // and address change.
  replicaof_epoch.fetch_add(1, std::memory_order_relaxed);
  std::optional<ResyncPoint> point;
  const bool was_replica = is_replica.load(std::memory_order_relaxed);
  if (was_replica) {
    base::MutexLock e(epoch_guard);
    // The point must be read before it is cleared further down. On a node that is a master already
    // none is read, so the offset, the previous id and the backlog stay as they are.
    point = resync_point();
  }
  is_replica.store(false, std::memory_order_relaxed);
  {
    // Address and role change in one hold, so followed_master(), which reads both, never sees the
    // role "slave" with the address already gone.
    base::WriterLock g(text_mu_);
    master_addr_.reset();
    role_ = "master";
    last_sync_refusal_.reset();
    stream_origin_.reset();
  }
  master_link_up.store(false, std::memory_order_relaxed);
  sync_phase.store(0, std::memory_order_relaxed);
  full_sync_in_progress.store(false, std::memory_order_relaxed);
  master_link_down_since_ms.store(0, std::memory_order_relaxed);
  session_stamp_ms.store(0, std::memory_order_relaxed);
  session_flag.store(false, std::memory_order_relaxed);
  set_resync_point(std::nullopt);
  forget_ended_acks();
  if (point) {
    // The node goes on counting where its master's stream left it, so its replicas' offsets keep
    // their meaning.
    master_offset.store(point->offset, std::memory_order_relaxed);
    std::string now_id;
    {
      base::WriterLock g(text_mu_);
      // The number is one past the point: a node promoted at 5000 records 5001, the first position
      // after the part it shares with the old stream. repl_id_ itself is not redrawn here;
      // become_slave has already replaced the id of this node's former stream.
      previous_id_ = std::make_pair(point->repl_id, point->offset + 1);
      now_id = repl_id_;
    }
    backlog_active.store(true, std::memory_order_relaxed);
    (void)send_to_hub(hub_msg::RestartBacklog{point->offset});
    info("Replication: Promoted; the stream " + point->repl_id + " goes on as " + now_id + " from offset " +
         std::to_string(point->offset) + " \xE2\x80\x94 its replicas can be continued");
  }
}

// Sets the stream's id and offset only; role, master address and previous id stay as they are. The
// offset is stored before the hub is told to restart its backlog there.
void ReplState::resume_as_master(std::string id, uint64_t offset) {
  {
    base::WriterLock g(text_mu_);
    repl_id_ = std::move(id);
  }
  // Kept acknowledgements use the old numbering: after a restart at 0, an entry of 900 would seem
  // to be ahead of the whole stream.
  forget_ended_acks();
  master_offset.store(offset, std::memory_order_relaxed);
  backlog_active.store(true, std::memory_order_relaxed);
  (void)send_to_hub(hub_msg::RestartBacklog{offset});
}

void ReplState::fingerprint_at_start(uint64_t digest, uint64_t elapsed_ms) {
  {
    base::MutexLock g(fingerprint_mu_);
    start_fingerprint_ = digest;
  }
  // repl_id() returns a copy and has let go of its reader lock before resume_as_master takes
  // text_mu_ for writing.
  resume_as_master(repl_id(), 0);
  info("Replication: dataset fingerprinted in " + std::to_string(elapsed_ms) +
       " ms \xE2\x80\x94 a replica that holds the same data will be continued rather than sent it");
}

void ReplState::note_database_selected(uint64_t db) {
  // The test comes before the cut, so later selections do not hold up the writers. Two threads may
  // both pass it; the second merely stores true again.
  if (db == 0 || other_db_selected.load(std::memory_order_relaxed)) return;
  // Under the cut, no write is between its encoding and its delivery while
  // the stream switches to a SELECT per write. A thread inside the gate gets
  // an empty cut (its own command is the only writer it could wait for).
  sync::write_gate::CutGuard cut = sync::write_gate::cut();
  other_db_selected.store(true, std::memory_order_relaxed);
}

}  // namespace velmor::replication
