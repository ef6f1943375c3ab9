#include "replication/link.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/text.h"
#include "config/settings_in_force.h"
#include "mem/memory_use.h"
#include "replication/cut.h"
#include "replication/state.h"
#include "replication/wait.h"
#include "resp/parse.h"
#include "stats/stats.h"

namespace velmor::replication {

namespace {

namespace log = base::loglevel;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

void info(const std::string& text) {
  if (log::enabled(log::INFO)) log::write(log::INFO, text);
}
void warn(const std::string& text) {
  if (log::enabled(log::WARN)) log::write(log::WARN, text);
}

// The most a writer batch grows to before it is written; it passes this by
// less than one chunk.
constexpr std::size_t BATCH_BYTES = 4194304;
// How much of a batch one socket write may take. A plain async_write hands
// the socket at most 64 KiB per write and waits a turn of the worker between
// writes, so a link on a worker busy with clients would get 64 KiB a turn;
// the whole batch per write lets it send what the socket takes at once.
struct WholeBatch {
  std::size_t operator()(const std::error_code& ec, std::size_t) const noexcept { return ec ? 0 : BATCH_BYTES * 2; }
};
// Unparsed bytes a replica may leave in the reader's buffer.
constexpr std::size_t READER_LIMIT = 65536;

// A wake-up for a coroutine: wakers on other threads post `wake`, which sets
// the flag and ends the current wait. A wake-up given while nothing waits is
// kept (the flag), so the next wait ends at once.
struct Waker {
  explicit Waker(asio::any_io_executor ex) : timer(ex, Clock::time_point::max()), executor(ex) {}
  asio::steady_timer timer;
  asio::any_io_executor executor;
  bool woken = false;

  // A callback any thread may call (it only posts).
  static std::function<void()> poster(const std::shared_ptr<Waker>& self) {
    std::weak_ptr<Waker> weak = self;
    asio::any_io_executor ex = self->executor;
    return [weak, ex] {
      asio::post(ex, [weak] {
        if (auto w = weak.lock()) {
          w->woken = true;
          w->timer.cancel();
        }
      });
    };
  }
  // Waits for a wake-up or the deadline (none: no deadline).
  asio::awaitable<void> wait(std::optional<Clock::time_point> until = std::nullopt) {
    if (woken) {
      woken = false;
      co_return;
    }
    timer.expires_at(until.value_or(Clock::time_point::max()));
    co_await timer.async_wait(use_tuple);
    woken = false;
  }
};

uint64_t wall_ms() { return base::clock::real_ms(); }

// repl-timeout as CONFIG SET left it, at least 1 second.
uint64_t repl_timeout_secs() {
  return std::max<uint64_t>(config::in_force::shared_services().repl.repl_timeout.load(std::memory_order_relaxed), 1);
}

// The liveness check, once: the id is gone (true) or the online replica has
// not acknowledged for longer than repl-timeout (true, with timed_out set).
struct Liveness {
  bool ended = false;
  bool timed_out = false;
};
Liveness check_liveness(const ReplState& repl, uint64_t id) {
  std::shared_ptr<ReplicaProgress> p = repl.replica(id);
  if (!p) return {true, false};
  if (!p->online()) return {};
  const uint64_t limit_ms = repl_timeout_secs() * 1000;
  const uint64_t now = wall_ms();
  const uint64_t last = p->last_ack_ms.load(std::memory_order_relaxed);
  if (now > last && now - last > limit_ms) return {true, true};
  return {};
}

// What the link's tasks share; lives as long as the longest of them.
struct LinkShared {
  LinkShared(asio::ip::tcp::socket& s, std::shared_ptr<void> keep)
      : socket(s), keep_alive(std::move(keep)), supervisor(std::make_shared<Waker>(s.get_executor())) {}
  asio::ip::tcp::socket& socket;
  std::shared_ptr<void> keep_alive;
  std::shared_ptr<Waker> supervisor;  // woken when a task ends
  bool stopping = false;
  bool writer_running = false;
  bool reader_running = false;
  // The replica closed its connection (or it failed): nothing more can be
  // written to it either.
  bool peer_gone = false;
  std::shared_ptr<Waker> writer_wake;
};

// Drains the replica's queue onto the socket; each chunk's bytes and memory
// leave the queue's counters as the chunk is taken into a batch.
asio::awaitable<void> writer_task(std::shared_ptr<LinkShared> sh, ChunkReceiver rx, std::shared_ptr<ReplicaQueue> q) {
  std::shared_ptr<Waker> wake = sh->writer_wake;
  rx.set_waker(Waker::poster(wake));
  std::vector<Chunk> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    if (sh->stopping) break;
    std::optional<Chunk> first = rx.try_recv();
    if (!first) {
      if (rx.senders_gone() && rx.size() == 0) break;
      co_await wake->wait();
      continue;
    }
    if (q->evicted.load(std::memory_order_acquire)) break;
    // The batch: the chunks themselves, written in one gathering write (no
    // copy), up to about BATCH_BYTES.
    batch.clear();
    std::size_t size = (*first)->size();
    q->take_chunk(size);
    batch.push_back(std::move(*first));
    bool emptied = false;
    while (size < BATCH_BYTES) {
      std::optional<Chunk> next = rx.try_recv();
      if (!next) {
        emptied = true;
        break;
      }
      size += (*next)->size();
      q->take_chunk((*next)->size());
      batch.push_back(std::move(*next));
    }
    if (emptied && q->evicted.load(std::memory_order_acquire)) break;
    buffers.clear();
    for (const Chunk& c : batch) buffers.emplace_back(c->data(), c->size());
    stats::TOTAL_NET_OUTPUT_BYTES.fetch_add(size, std::memory_order_relaxed);
    ++stats::TL_WRITES;
    auto [ec, n] = co_await asio::async_write(sh->socket, buffers, WholeBatch(), use_tuple);
    if (ec) break;
  }
  batch.clear();
  // Chunks still queued go with the receiver.
  { ChunkReceiver gone = std::move(rx); }
  q->closed.store(true, std::memory_order_release);
  q->queued_bytes.store(0, std::memory_order_relaxed);
  q->memory_bytes.store(0, std::memory_order_relaxed);
  sh->writer_running = false;
  sh->supervisor->woken = true;
  sh->supervisor->timer.cancel();
}

// An acknowledgement of the replica: noted here once the hub feeds the
// replica (a WAIT then learns of it without a turn of the hub thread),
// through the hub before that, so it lands after the hub's registration.
void note_ack(ReplState& repl, uint64_t id, uint64_t offset) {
  std::shared_ptr<ReplicaProgress> p = repl.replica(id);
  if (p && p->queue()) {
    repl.note_ack(id, offset);
    replica_change::notify_all();
  } else {
    repl.send_to_hub(hub_msg::Ack{id, offset});
  }
}

asio::awaitable<void> reader_task(std::shared_ptr<LinkShared> sh, std::shared_ptr<ReplState> repl, uint64_t id) {
  std::string buf;
  buf.reserve(128);
  char chunk[128];
  resp::parse::Request req;
  while (!sh->stopping) {
    auto [ec, n] = co_await sh->socket.async_read_some(asio::buffer(chunk, sizeof chunk), use_tuple);
    if (ec || n == 0) {
      if (!sh->stopping && ec != asio::error::operation_aborted) sh->peer_gone = true;
      break;
    }
    stats::TOTAL_NET_INPUT_BYTES.fetch_add(n, std::memory_order_relaxed);
    buf.append(chunk, n);
    std::size_t pos = 0;
    while (pos < buf.size() && resp::parse::parse_resp_command(std::string_view(buf).substr(pos), req)) {
      pos += req.consumed;
      if (std::optional<uint64_t> off = parse_ack(req.args)) note_ack(*repl, id, *off);
    }
    buf.erase(0, pos);
    if (buf.size() > READER_LIMIT) {
      warn("Replication: replica " + std::to_string(id) + " sent what is not REPLCONF ACK; disconnecting it");
      break;
    }
  }
  sh->reader_running = false;
  sh->supervisor->woken = true;
  sh->supervisor->timer.cancel();
}

// A fresh registration (and the receiving end of its queue).
std::pair<ReplicaRegistration, ChunkReceiver> new_registration(const std::string& peer, const std::string& ip,
                                                               uint16_t port, uint64_t id) {
  auto [tx, rx] = channel::make<Chunk>();
  ReplicaRegistration reg;
  reg.addr = peer;
  reg.ip = ip;
  reg.sender = std::move(tx);
  reg.queue = std::make_shared<ReplicaQueue>();
  reg.id = id;
  reg.port = port;
  return {std::move(reg), std::move(rx)};
}

// Runs the cut on the blocking pool and waits for it without blocking the
// worker.
asio::awaitable<std::variant<FullSync, std::string>> run_cut(ReplicaRegistration reg, store::Store store,
                                                           std::shared_ptr<ReplState> repl) {
  auto [tx, rx] = channel::one_shot<std::variant<FullSync, std::string>>();
  auto wake = std::make_shared<Waker>(co_await asio::this_coro::executor);
  rx.set_waker(Waker::poster(wake));
  // std::function wants a copyable callable: the job's move-only parts
  // travel behind one shared pointer.
  struct Job {
    ReplicaRegistration reg;
    store::Store store;
    std::shared_ptr<ReplState> repl;
    decltype(tx) answer;
  };
  auto parts = std::make_shared<Job>(Job{std::move(reg), std::move(store), repl, std::move(tx)});
  std::function<void()> job = [parts] {
    parts->answer.send(full_sync_cut(std::move(parts->reg), parts->store, *parts->repl));
  };
  if (repl->run_blocking) {
    repl->run_blocking(std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
  while (!rx.ready()) co_await wake->wait();
  std::optional<std::variant<FullSync, std::string>> got = rx.take();
  if (!got) co_return std::string("the full synchronisation ended abnormally");
  co_return std::move(*got);
}

// Writes every element, in order, counting them as output.
asio::awaitable<std::error_code> write_answer(asio::ip::tcp::socket& socket, const std::vector<std::string>& answer) {
  for (const std::string& part : answer) {
    stats::TOTAL_NET_OUTPUT_BYTES.fetch_add(part.size(), std::memory_order_relaxed);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(part), use_tuple);
    if (ec) co_return ec;
  }
  co_return std::error_code();
}

// The image's pieces in order: its own bytes and, between them, the strings
// it left in the store's bytes.
asio::awaitable<std::error_code> write_image(asio::ip::tcp::socket& socket,
                                             const persistence::snapshot::SpreadImage& image) {
  std::vector<std::string_view> pieces;
  image.for_each_piece([&pieces](std::string_view piece) { pieces.push_back(piece); });
  for (const std::string_view piece : pieces) {
    stats::TOTAL_NET_OUTPUT_BYTES.fetch_add(piece.size(), std::memory_order_relaxed);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece.data(), piece.size()), use_tuple);
    if (ec) co_return ec;
  }
  co_return std::error_code();
}

// Whether the replica may count for WAIT, once this master's record of it
// would come back after a crash. Nothing is sent to it before: a replica
// holding this master's data that a start back without the dataset does not
// know of would load that start's empty dataset over it. The record names
// the cluster node whose id the replica proved on this connection (an
// address stands for nobody: a replica behind NAT, or one that announces
// another address, connects from an address no node has); the cluster layer
// asks the node's role and saves it, which takes a bus round trip and a
// sync. A replica that proved no id, or whose record does not come in time,
// is served without it and does not count until it comes.
asio::awaitable<bool> wait_for_record(ReplState& repl, const std::string& node_id, const std::string& name,
                                      const std::function<bool()>& killed) {
  const ReplicaRecord first = repl.cluster_link.replica_record(node_id, true);
  if (first == ReplicaRecord::on_disk) co_return true;
  if (first == ReplicaRecord::unproven) {
    info("Replication: Replica " + name +
         " proved no cluster node id on its link (CLUSTER PEERPROOF): WAIT does not count that replica");
    co_return false;
  }
  if (first == ReplicaRecord::no_node) {
    info("Replication: No node of this cluster has the id " + node_id + " that replica " + name +
         " proved: WAIT does not count that replica");
    co_return false;
  }
  // At most half of repl-timeout, which bounds the replica's wait for the
  // answer too (if it is set alike there).
  const ClusterLink* link = repl.cluster_link.get();
  const uint64_t wait_ms = std::min<uint64_t>(link != nullptr ? link->record_wait_ms : 0, repl_timeout_secs() * 500);
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms);
  auto wake = std::make_shared<Waker>(co_await asio::this_coro::executor);
  // A save that records the replica rechecks the registered ones, which
  // wakes every replica change listener.
  replica_change::Listening listening(Waker::poster(wake));
  while (Clock::now() < until) {
    co_await wake->wait(std::min(until, Clock::now() + std::chrono::milliseconds(100)));
    if (repl.cluster_link.replica_record(node_id, false) == ReplicaRecord::on_disk) co_return true;
    if (killed && killed()) co_return false;
  }
  // The node table may well name it already: only a save that cannot reach
  // the disk keeps its record off it then.
  const std::optional<std::string> disk = repl.cluster_link.record_failure();
  warn("Replication: Serving replica " + name + " before this master's record of it is on disk (" +
       (disk ? "nodes.conf cannot be saved: " + *disk : std::string("the cluster has not said that it follows this node")) +
       "): WAIT counts it once it is");
  co_return false;
}

}  // namespace

std::variant<std::string, ReplicaHandOver> replica_request(std::span<const std::string_view> args, ReplState& repl,
                                                           clients::ClientRegistryInner& registry, uint64_t client_id,
                                                           const std::function<std::optional<std::string>()>& lost_data) {
  if (repl.is_replica.load(std::memory_order_acquire))
    return std::string(
        "-ERR this server is a replica, and Velmor does not chain replicas: replicate from its master instead\r\n");
  const bool sync = args[0].size() == 4;
  std::optional<PsyncRequest> request = PsyncRequest::parse(args);
  if (!sync) {
    if (lost_data)
      if (std::optional<std::string> answer = lost_data()) return std::move(*answer);
    if (std::optional<uint64_t> fp = repl.start_fingerprint();
        fp && (!request || request->repl_id != repl.repl_id())) {
      // The announcement is used up by this answer.
      const bool announced = registry
                                 .update(client_id,
                                         [](clients::ClientInfo& c) {
                                           const bool was = c.capa_dataset_digest;
                                           c.capa_dataset_digest = false;
                                           return was;
                                         })
                                 .value_or(false);
      if (announced) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*fp));
        return "+DIGEST " + repl.repl_id() + " " + hex + "\r\n";
      }
    }
  }
  ReplicaHandOver h;
  h.request = std::move(request);
  h.sync_command = sync;
  h.announced_port = registry.update(client_id, [](clients::ClientInfo& c) { return c.listening_port; });
  h.node_id = registry.update(client_id, [](clients::ClientInfo& c) { return c.peer_node; }).value_or(std::string());
  if (h.announced_port && *h.announced_port == 0) h.announced_port.reset();
  return h;
}

std::optional<uint64_t> parse_ack(std::span<const std::string_view> args) {
  if (args.size() != 3) return std::nullopt;
  if (!base::ascii_iequal(args[0], "REPLCONF") || !base::ascii_iequal(args[1], "ACK")) return std::nullopt;
  if (!base::is_valid_utf8(args[2])) return std::nullopt;
  return base::read_unsigned(args[2], UINT64_MAX);
}

asio::awaitable<Continuation> request_continuation(ReplState& repl, ReplicaRegistration registration,
                                                   uint64_t last_held) {
  auto [tx, rx] = channel::one_shot<hub_msg::PsyncAnswer>();
  auto wake = std::make_shared<Waker>(co_await asio::this_coro::executor);
  rx.set_waker(Waker::poster(wake));
  // Keep what a refusal needs in case the hub channel is closed: the message
  // (and the registration in it) is dropped then.
  std::optional<ReplicaRegistration> spare(registration);
  if (!repl.send_to_hub(hub_msg::Psync{std::move(registration), last_held, std::move(tx)})) {
    co_return Continuation{false, std::move(spare)};
  }
  // The hub holds the queue's sender now; a copy kept here would keep the
  // writer from seeing the hub let go of the replica.
  spare.reset();
  while (!rx.ready()) co_await wake->wait();
  std::optional<hub_msg::PsyncAnswer> answer = rx.take();
  if (!answer) co_return Continuation{false, std::nullopt};  // dropped unanswered: refused
  if (*answer) co_return Continuation{false, std::move(**answer)};
  co_return Continuation{true, std::nullopt};
}

asio::awaitable<std::error_code> handle_replica_connection(LinkArgs a) {
  ReplState& repl = *a.repl;
  asio::ip::tcp::socket& socket = *a.socket;
  const auto ex = socket.get_executor();

  // Start of the link.
  const uint64_t id = NEXT_REPLICA_ID.fetch_add(1, std::memory_order_relaxed);
  auto [ip, tcp_port] = replication::peer_ip_port(a.peer);
  const uint16_t port = a.announced_port && *a.announced_port != 0 ? *a.announced_port : tcp_port;
  const std::string name = ip + ":" + std::to_string(port);
  auto [reg, rx] = new_registration(a.peer, ip, port, id);
  reg.node_id = a.node_id;
  std::shared_ptr<ReplicaQueue> queue = reg.queue;
  const bool on_record = co_await wait_for_record(repl, a.node_id, name, a.killed);
  if (a.killed && a.killed()) {
    info("Replication: Link to replica " + name + " killed by CLIENT KILL");
    co_return std::error_code();
  }
  reg.on_record = on_record;

  // Continuation or the whole dataset.
  bool ask = false;
  if (a.request) {
    if (a.request->repl_id == repl.repl_id()) {
      ask = true;
    } else if (auto prev = repl.previous_id(); prev && prev->first == a.request->repl_id &&
                                               a.request->offset <= prev->second) {
      ask = true;
    } else {
      repl.partial_syncs_err.fetch_add(1, std::memory_order_relaxed);
    }
  }
  bool continued = false;
  if (ask) {
    // The queue sender travels with the message; the link keeps no sender of
    // its own, so the writer ends when the hub drops the replica.
    ReplicaRegistration sent = std::move(reg);
    Continuation c = co_await request_continuation(repl, std::move(sent), a.request->offset - 1);
    if (c.accepted) {
      continued = true;
    } else if (c.registration) {
      reg = std::move(*c.registration);
    } else {
      // The hub dropped the request and the registration with it: start
      // again with a fresh queue.
      auto fresh = new_registration(a.peer, ip, port, id);
      fresh.first.on_record = on_record;
      fresh.first.node_id = a.node_id;
      reg = std::move(fresh.first);
      rx = std::move(fresh.second);
      queue = reg.queue;
    }
  }

  std::vector<std::string> answer;
  std::optional<persistence::snapshot::SpreadImage> image;  // after `answer`, in a full sync
  int64_t not_counted = 0;
  if (continued) {
    answer.push_back("+CONTINUE " + repl.repl_id() + "\r\n");
  } else {
    std::variant<FullSync, std::string> cut = co_await run_cut(std::move(reg), a.store, a.repl);
    if (std::holds_alternative<std::string>(cut)) {
      repl.send_to_hub(hub_msg::Gone{id});
      co_return std::make_error_code(std::errc::io_error);
    }
    FullSync& fs = std::get<FullSync>(cut);
    not_counted = fs.not_counted;
    if (!a.sync_command) answer.push_back("+FULLRESYNC " + repl.repl_id() + " " + std::to_string(fs.offset) + "\r\n");
    answer.push_back("$" + std::to_string(fs.image.size()) + "\r\n");
    image = std::move(fs.image);
    if (std::shared_ptr<ReplicaProgress> p = repl.replica(id)) p->link_state.store(1, std::memory_order_release);
  }

  // Registered by now (continued, or by the cut): a record that changed
  // since the look above found no replica to recheck.
  repl.recheck_replica_record(id, a.node_id);

  auto release_image = [&] {
    if (not_counted != 0) {
      mem::memory_use::NOT_COUNTED.bytes.fetch_sub(not_counted, std::memory_order_relaxed);
      not_counted = 0;
    }
  };

  std::error_code wec = co_await write_answer(socket, answer);
  if (!wec && image) wec = co_await write_image(socket, *image);
  const bool full = image.has_value();
  answer.clear();
  answer.shrink_to_fit();
  image.reset();
  release_image();
  // Early end: the answer did not go out, or the replica was let go of
  // (evicted, or the hub started a new stream) while it did.
  if (wec || (full && !repl.replica(id))) {
    if (!wec) warn("Replication: replica " + name + " let go of during its full sync");
    repl.send_to_hub(hub_msg::Gone{id});
    co_return std::error_code();
  }
  if (full) info("Replication: Sent full RDB to replica; streaming queued writes from hub");

  // Streaming: the writer drains the queue, the reader takes acknowledgements.
  // The send buffer holds a whole batch, so a batch goes out in one write
  // while the replica reads.
  {
    asio::error_code ignored_ec;
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(BATCH_BYTES)), ignored_ec);
  }
  auto sh = std::make_shared<LinkShared>(socket, a.keep_alive);
  sh->writer_wake = std::make_shared<Waker>(ex);
  sh->writer_running = sh->reader_running = true;
  asio::co_spawn(ex, writer_task(sh, std::move(rx), queue), asio::detached);
  asio::co_spawn(ex, reader_task(sh, a.repl, id), asio::detached);

  // Supervision: the writer's end, CLIENT KILL, the replica closing its
  // connection, or the liveness check. A closed connection ends the link at
  // once: without it a replica that went away would stay registered (and be
  // waited for by WAIT and shutdown) until a write to it failed, which with
  // repl-ping-replica-period 0 and no writes is never.
  Clock::time_point next_check = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (a.killed && a.killed()) {
      info("Replication: Link to replica " + name + " killed by CLIENT KILL");
      break;
    }
    if (!sh->writer_running || sh->peer_gone) break;
    if (Clock::now() >= next_check) {
      next_check = Clock::now() + std::chrono::seconds(1);
      Liveness l = check_liveness(repl, id);
      if (l.ended) {
        if (l.timed_out)
          warn("Replication: disconnecting timedout replica " + name + ": no REPLCONF ACK for " +
               std::to_string(repl_timeout_secs()) +
               " s (repl-timeout)");
        break;
      }
    }
    co_await sh->supervisor->wait(next_check);
  }

  // Stop both tasks and wait until they are out of the socket.
  sh->stopping = true;
  asio::error_code ignored;
  socket.cancel(ignored);
  sh->writer_wake->woken = true;
  sh->writer_wake->timer.cancel();
  while (sh->writer_running || sh->reader_running) {
    co_await sh->supervisor->wait(Clock::now() + std::chrono::milliseconds(50));
    if (sh->reader_running || sh->writer_running) socket.cancel(ignored);
  }
  repl.send_to_hub(hub_msg::Gone{id});
  info("Replication: Replica disconnected");
  co_return std::error_code();
}

}  // namespace velmor::replication
