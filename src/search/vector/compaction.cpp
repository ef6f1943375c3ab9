#include "search/vector/compaction.h"

#include <deque>
#include <thread>
#include <utility>

#include "base/cond_var.h"
#include "base/exit_now.h"
#include "base/loglevel.h"
#include "base/thread_names.h"

namespace velmor::search::vector {

class CompactionChannel {
 public:
  explicit CompactionChannel(std::size_t capacity) : capacity_(capacity) {}

  std::optional<CompactionRequest> try_send(CompactionRequest r) VELMOR_EXCLUDES(mu_) {
    {
      base::MutexLock hold(mu_);
      if (!receiver_ || queue_.size() >= capacity_) return r;
      queue_.push_back(std::move(r));
    }
    cv_.notify_one();
    return std::nullopt;
  }
  std::optional<CompactionRequest> receive() VELMOR_EXCLUDES(mu_) {
    base::MutexLock hold(mu_);
    while (queue_.empty() && senders_ > 0) cv_.wait(mu_);
    if (queue_.empty()) return std::nullopt;
    CompactionRequest r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  void add_sender() VELMOR_EXCLUDES(mu_) {
    base::MutexLock hold(mu_);
    ++senders_;
  }
  void drop_sender() VELMOR_EXCLUDES(mu_) {
    {
      base::MutexLock hold(mu_);
      --senders_;
    }
    cv_.notify_all();
  }
  void drop_receiver() VELMOR_EXCLUDES(mu_) {
    base::MutexLock hold(mu_);
    receiver_ = false;
    queue_.clear();
  }

 private:
  const std::size_t capacity_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<CompactionRequest> queue_ VELMOR_GUARDED_BY(mu_);
  uint64_t senders_ VELMOR_GUARDED_BY(mu_) = 0;
  bool receiver_ VELMOR_GUARDED_BY(mu_) = true;
};

CompactionSender::CompactionSender(std::shared_ptr<CompactionChannel> c) : channel_(std::move(c)) {
  if (channel_) channel_->add_sender();
}
CompactionSender::CompactionSender(const CompactionSender& o) : CompactionSender(o.channel_) {}
CompactionSender& CompactionSender::operator=(const CompactionSender& o) {
  if (this != &o) {
    drop();
    channel_ = o.channel_;
    if (channel_) channel_->add_sender();
  }
  return *this;
}
CompactionSender& CompactionSender::operator=(CompactionSender&& o) noexcept {
  if (this != &o) {
    drop();
    channel_ = std::move(o.channel_);
  }
  return *this;
}
CompactionSender::~CompactionSender() { drop(); }
void CompactionSender::drop() noexcept {
  if (channel_) channel_->drop_sender();
  channel_.reset();
}
std::optional<CompactionRequest> CompactionSender::try_send(CompactionRequest r) const {
  if (!channel_) return r;
  return channel_->try_send(std::move(r));
}

CompactionReceiver::CompactionReceiver(std::shared_ptr<CompactionChannel> c) : channel_(std::move(c)) {}
CompactionReceiver::~CompactionReceiver() {
  if (channel_) channel_->drop_receiver();
}
std::optional<CompactionRequest> CompactionReceiver::receive() { return channel_->receive(); }

std::pair<CompactionSender, CompactionReceiver> compaction_channel(std::size_t capacity) {
  auto c = std::make_shared<CompactionChannel>(capacity);
  return {CompactionSender(c), CompactionReceiver(c)};
}

bool compaction_due(const HnswIndex& g) noexcept {
  const uint64_t t = g.tombstones();
  const uint64_t l = g.live();
  if (t < 64 || l + t == 0) return false;
  if (static_cast<double>(t) / static_cast<double>(l + t) < 0.2) return false;
  return !g.compacting.load(std::memory_order_acquire) && !g.dropped.load(std::memory_order_acquire);
}

void request_compaction_if_due(const CompactionSender& sender, std::string_view index, std::string_view field,
                               const HnswIndex& g) {
  if (compaction_due(g)) (void)sender.try_send({std::string(index), std::string(field)});
}

namespace {

void skipped(const CompactionRequest& r, std::string_view reason) {
  if (base::loglevel::enabled(base::loglevel::WARN))
    base::loglevel::write(base::loglevel::WARN, "HNSW compaction skipped for '" + r.index + "' field '" + r.field +
                                                    "': " + std::string(reason));
}

// Replays onto `fresh` what the old graph journaled during the rebuild, and
// sends later writes through stale references of the old graph there too.
void replay_journal(HnswIndex& old, const std::shared_ptr<HnswIndex>& fresh) {
  base::MutexLock hold(old.journal_mu);
  for (HnswIndex::JournalEntry& e : old.journal) {
    if (e.vector) {
      hnsw_insert_doc(*fresh, std::move(e.key), std::move(*e.vector), e.metric, e.doc_id);
    } else {
      hnsw_remove(*fresh, e.key);
    }
  }
  old.journal.clear();
  old.successor = fresh;
  old.retired.store(true, std::memory_order_release);
}

void end_journal(HnswIndex& old) {
  base::MutexLock hold(old.journal_mu);
  old.journal.clear();
  old.journal.shrink_to_fit();
}

}  // namespace

void compact_one(CompactionHost& host, const CompactionRequest& r) {
  // 1-3. The field, claimed for this rebuild.
  std::variant<CompactionHost::Found, std::string> found = host.find(r);
  if (auto* reason = std::get_if<std::string>(&found)) return skipped(r, *reason);
  CompactionHost::Found f = std::get<CompactionHost::Found>(std::move(found));
  const std::shared_ptr<HnswIndex> old = std::move(f.graph);
  bool clear = false;
  if (!old->compacting.compare_exchange_strong(clear, true, std::memory_order_seq_cst))
    return skipped(r, "compaction already in progress");
  if (!f.field) {
    old->compacting.store(false, std::memory_order_seq_cst);
    return skipped(r, "vector field metadata missing");
  }
  const CompactionField& field = *f.field;
  // Why the graph `g` is no longer wanted, if it is not; asked every
  // REBUILD_CHECK steps (the first step included), so a request taken up for
  // an index being dropped ends before it builds anything. The host is asked
  // only where no shard lock is held (its catalogue lock comes before them).
  uint64_t steps = 0;
  std::optional<std::string> unwanted;
  const auto stop = [&](const HnswIndex& g, bool ask_host) {
    if (steps++ % REBUILD_CHECK == 0) {
      if (old->dropped.load(std::memory_order_acquire) || g.dropped.load(std::memory_order_acquire))
        unwanted = "index dropped during compaction";
      else if (ask_host)
        unwanted = host.lost(r, g);
    }
    return unwanted.has_value();
  };
  const auto give_up = [&] {
    end_journal(*old);
    old->compacting.store(false, std::memory_order_seq_cst);
    skipped(r, *unwanted);
  };
  // 4. Collect the live vectors in id order.
  std::vector<std::pair<std::string, std::vector<float>>> pairs;
  {
    SharedHold hold(old->nodes);
    const uint64_t n = old->table.size();
    for (uint64_t i = 0; i < n; ++i) {
      const auto id = static_cast<uint32_t>(i);
      const std::optional<std::span<const float>> v = old->vector(id);
      const HnswNode* node = old->table.get(id);
      if (!v || !node) continue;
      pairs.emplace_back(node->key, std::vector<float>(v->begin(), v->end()));
    }
  }
  const uint64_t collected = pairs.size();
  // 5. Rebuild, private to this thread until the swap.
  auto fresh = HnswIndex::make(old->m(), old->ef_construction());
  for (auto& [key, v] : pairs) {
    if (stop(*old, true)) return give_up();
    hnsw_insert_doc(*fresh, std::move(key), std::move(v), field.metric, NO_ID);
  }
  std::vector<std::pair<std::string, std::vector<float>>>().swap(pairs);
  if (testing::AFTER_REBUILD) testing::AFTER_REBUILD();
  // 6-7. Swap, with the journal replayed before the catalogue lets writers in.
  // The drop mark moves with the graph: it is set under the catalogue's read
  // lock, so it is either on `old` by now or will be put on `fresh`.
  std::optional<std::string> refused = host.swap(r, old, fresh, [&] {
    fresh->dropped.store(old->dropped.load(std::memory_order_acquire), std::memory_order_release);
    replay_journal(*old, fresh);
  });
  if (refused) {
    end_journal(*old);
    old->compacting.store(false, std::memory_order_seq_cst);
    return skipped(r, *refused);
  }
  // 8. Catch up with documents the new graph lacks.
  uint64_t added = 0;
  {
    std::vector<std::string> held = fresh->key_list();
    absl::flat_hash_map<std::string, bool, text::SeededHash, std::equal_to<>> has;
    has.reserve(held.size());
    for (std::string& k : held) has.emplace(std::move(k), true);
    // The walk holds a shard lock while it asks: only the drop mark is read
    // (a flush or replacement leaves the walk little or nothing to add).
    steps = 0;
    host.each_document(
        r, field,
        [&](std::string_view key) { return !unwanted && !stop(*fresh, false) && !has.contains(key); },
        [&](std::string_view key, std::vector<float> v) {
          hnsw_insert_doc(*fresh, std::string(key), std::move(v), field.metric, NO_ID);
          ++added;
        });
  }
  if (unwanted) return give_up();
  // 9.
  end_journal(*old);
  old->compacting.store(false, std::memory_order_seq_cst);
  if (base::loglevel::enabled(base::loglevel::INFO))
    base::loglevel::write(base::loglevel::INFO, "HNSW compaction complete for '" + r.index + "' field '" + r.field +
                                                    "': " + std::to_string(collected + added) + " live vectors");
}

void compaction_loop(CompactionReceiver receiver, std::shared_ptr<CompactionHost> host) {
  while (std::optional<CompactionRequest> r = receiver.receive()) compact_one(*host, *r);
}

CompactionSender spawn_compaction_worker(std::shared_ptr<CompactionHost> host) {
  auto [sender, receiver] = compaction_channel(COMPACTION_QUEUE);
  try {
    std::thread([receiver = std::move(receiver), host = std::move(host)]() mutable {
      base::thread_names::set_current("hnsw-compaction");
      compaction_loop(std::move(receiver), std::move(host));
    }).detach();
  } catch (const std::system_error&) {
    base::loglevel::write(base::loglevel::FATAL, "failed to spawn HNSW compaction worker");
    base::exit_now(1);
  }
  return std::move(sender);
}

}  // namespace velmor::search::vector
