/*
 * Keeps connected clients in one mutex-guarded hash table and counts admissions apart from it in
 * an atomic, since a connection holds its place before and after it has a record. Methods that
 * remove records or take channel ends move them out under the lock, then signal and destroy them
 * after it is released. The process-wide counts follow flags inside the records, so code that
 * changes a flag or removes a record must adjust the matching count exactly once. The rest fits
 * the open-file limit to maxclients, ties a master link's record to an object's lifetime, and
 * decides which replies a connection suppresses.
 */
#include "clients/registry.h"

#include <array>
#include <cstdlib>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "base/text.h"
#include "base/loglevel.h"
#include "stats/stats.h"

namespace velmor::clients {

namespace {

// A null slot is free. Slots are filled from the front and not cleared here, so a registered hook
// stays for the life of the process.
std::array<std::atomic<DepartureHook>, 8> DEPARTURE_HOOKS{};

// Called without the table lock, so a hook may take its time or use the registry.
void run_departure_hooks(uint64_t id) {
  for (auto& slot : DEPARTURE_HOOKS)
    if (DepartureHook hook = slot.load(std::memory_order_acquire)) hook(id);
}

}  // namespace

// The compare-and-swap claims the first null slot, so two concurrent registrations cannot share
// one. Registering the same hook twice takes two slots and runs it twice per departure.
void on_departure(DepartureHook hook) {
  for (auto& slot : DEPARTURE_HOOKS) {
    DepartureHook empty = nullptr;
    if (slot.compare_exchange_strong(empty, hook, std::memory_order_acq_rel)) return;
  }
  std::abort();  // more subsystems than slots: raise the count above
}


std::atomic<uint64_t> MAX_CLIENTS{10000};
std::atomic<uint64_t> NEXT_CLIENT_ID{1};
std::atomic<uint64_t> IN_TIMEOUT_TABLE{0};
std::atomic<uint64_t> TRACKING_CLIENT_COUNT{0};
std::atomic<uint64_t> ADMIT_LAST{0};

namespace {

// Checked before a log line is built, so that quieter levels skip the string work.
bool verbose() { return base::loglevel::LOG_LEVEL.load(std::memory_order_relaxed) >= 3; }

// Drawn once, on first use; the language makes initialisation of a local static thread-safe. Every
// registry in the process hashes with the same seed.
uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

// Gives back the counts a removed record held.
void release_counts(const ClientInfo& record) {
  if (record.in_timeout) IN_TIMEOUT_TABLE.fetch_sub(1, std::memory_order_relaxed);
  if (record.tracking) TRACKING_CLIENT_COUNT.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

ClientRegistry new_client_registry() { return std::make_shared<ClientRegistryInner>(); }

ClientRegistryInner::ClientRegistryInner() : clients_(16, SeededIdHash{process_seed()}) {}

// An existing record with the same id is swapped out rather than merged. Only the ASKING count is
// adjusted for it.
void ClientRegistryInner::register_client(ClientInfo info) {
  if (verbose()) {
    base::loglevel::write(3, "Client id=" + std::to_string(info.id) + " connected from " + info.addr);
  }
  std::optional<ClientInfo> replaced;
  {
    base::MutexLock g(mu_);
    // Read before the move below, because after a successful insert `info` has been moved from.
    const bool asked = info.asking;
    // When the id is already present, try_emplace leaves its arguments unmoved, so `info` is still
    // whole for the assignment that replaces the old record.
    auto [it, inserted] = clients_.try_emplace(info.id, std::move(info));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(info);
    }
    // Moves the count by the difference between the two records: a replaced asking record and a
    // new asking one leave it unchanged, while a new asking record alone adds one.
    count_asking(replaced && replaced->asking, asked);
  }
  // The replaced record is dropped here, outside the lock, counters untouched.
}

// Safe to call for an id that kill or kill_matching already removed: the counts were released
// there and are not touched again, but the departure hooks still run.
void ClientRegistryInner::unregister(uint64_t id) {
  std::optional<ClientInfo> record;
  {
    base::MutexLock g(mu_);
    auto it = clients_.find(id);
    if (it != clients_.end()) {
      count_asking(it->second.asking, false);
      record.emplace(std::move(it->second));
      clients_.erase(it);
    }
  }
  if (record) {
    if (record->in_timeout) IN_TIMEOUT_TABLE.fetch_sub(1, std::memory_order_relaxed);
    if (verbose()) {
      uint64_t now = mono_us();
      // Both times are unsigned, so a creation time later than `now` would wrap to a huge value;
      // it reads as 0.0 instead. A difference of 2500000 microseconds prints as 2.5.
      double secs = now > record->created_us ? static_cast<double>(now - record->created_us) / 1e6 : 0.0;
      char elapsed[32];
      std::snprintf(elapsed, sizeof elapsed, "%.1f", secs);
      std::string line = "Client id=" + std::to_string(id) + " (" + record->addr;
      if (!record->name.empty()) line += ", name=" + record->name;
      line += ") disconnected after ";
      line += elapsed;
      line += 's';
      base::loglevel::write(3, line);
    }
    // Saved first because the record is destroyed on the next line, before the count is lowered.
    bool tracking = record->tracking;
    record.reset();
    if (tracking) TRACKING_CLIENT_COUNT.fetch_sub(1, std::memory_order_relaxed);
  }
  // Outside the `if`, so state that subsystems keep for this id is dropped even when no record was
  // found.
  run_departure_hooks(id);
}

std::optional<ClientInfo> ClientRegistryInner::get(uint64_t id) const {
  base::MutexLock g(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  return it->second.shared_copy();
}

uint8_t ClientRegistryInner::get_resp(uint64_t id) const {
  base::MutexLock g(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? 2 : it->second.resp;
}

bool ClientRegistryInner::get_asking(uint64_t id) const {
  // The common case, no client asking, ends here without contending for the lock.
  if (asking_.load(std::memory_order_relaxed) == 0) return false;
  base::MutexLock g(mu_);
  auto it = clients_.find(id);
  return it != clients_.end() && it->second.asking;
}

bool ClientRegistryInner::get_readonly(uint64_t id) const {
  base::MutexLock g(mu_);
  auto it = clients_.find(id);
  return it != clients_.end() && it->second.readonly;
}

// `in_timeout` matters only when `blocked` is present; a client that stops waiting always has the
// flag cleared.
void ClientRegistryInner::set_blocked(uint64_t id, std::optional<UnblockSender> blocked, bool in_timeout) {
  // The previous sender (or the given one, when absent) is released after the
  // lock; its receiver then sees the channel closed.
  UnblockSender released;
  {
    base::MutexLock g(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) {
      if (blocked) released = std::move(*blocked);
    } else {
      ClientInfo& r = it->second;
      released = std::move(r.unblock);
      r.blocked = blocked.has_value();
      if (blocked) {
        r.unblock = std::move(*blocked);
        // The count moves only when the flag changes, so two successive timed waits without a
        // clear between them count once, and a change from a timed to an untimed wait takes one
        // off.
        if (in_timeout != r.in_timeout) {
          r.in_timeout = in_timeout;
          if (in_timeout) {
            IN_TIMEOUT_TABLE.fetch_add(1, std::memory_order_relaxed);
          } else {
            IN_TIMEOUT_TABLE.fetch_sub(1, std::memory_order_relaxed);
          }
        }
      } else if (r.in_timeout) {
        r.in_timeout = false;
        IN_TIMEOUT_TABLE.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }
  // Moving the sender out leaves the optional engaged, so this still tells a started wait from an
  // ended one. It runs after the lock and even when the id had no record.
  if (blocked) client_pause::went_on(id);
}

void ClientRegistryInner::kill(uint64_t id) {
  KillSender signal;
  std::optional<ClientInfo> removed;
  {
    base::MutexLock g(mu_);
    auto it = clients_.find(id);
    // An unarmed signal means someone else has already taken it, so the record is left for the
    // connection itself to unregister.
    if (it == clients_.end() || !it->second.kill.armed()) return;
    signal = std::move(it->second.kill);
    count_asking(it->second.asking, false);
    removed.emplace(std::move(it->second));
    clients_.erase(it);
  }
  // The counts are released here because the connection's own later unregister will find no record
  // and so will not release them.
  signal.send(Fired{});
  release_counts(*removed);
}

bool ClientRegistryInner::unblock(uint64_t id, blocking::Unblock how) {
  UnblockSender sender;
  {
    base::MutexLock g(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return false;
    // Taking the sender out means one wait gets at most one notice from here; a later call finds
    // it gone until set_blocked stores another.
    sender = std::move(it->second.unblock);
  }
  return sender.send(how);
}

std::size_t ClientRegistryInner::unblock_all(blocking::Unblock how) {
  std::vector<UnblockSender> senders;
  {
    base::MutexLock g(mu_);
    for (auto& entry : clients_)
      if (entry.second.unblock.armed()) senders.push_back(std::move(entry.second.unblock));
  }
  std::size_t reached = 0;
  for (UnblockSender& s : senders)
    if (s.send(how)) ++reached;
  return reached;
}

// The result counts signals, not removals. If three records match, all armed and one of them the
// caller's, three signals fire, two records go and 3 is returned. A matching record whose signal
// was already taken is removed but not counted.
std::size_t ClientRegistryInner::kill_matching(const ClientFilter& filter, uint64_t caller_id) {
  std::vector<KillSender> signals;
  std::vector<ClientInfo> removed;
  {
    base::MutexLock g(mu_);
    const uint64_t now = mono_us();
    // Ids are collected first because erasing inside the range loop would invalidate the iterator
    // it stands on.
    std::vector<uint64_t> ids;
    for (const auto& [id, record] : clients_) {
      if (filter.matches(record, caller_id, now)) ids.push_back(id);
    }
    for (uint64_t id : ids) {
      auto it = clients_.find(id);
      if (it == clients_.end()) continue;
      if (it->second.kill.armed()) signals.push_back(std::move(it->second.kill));
      // The caller's own record stays: its connection ends after this reply is
      // written, and unregisters itself then.
      if (id != caller_id) {
        count_asking(it->second.asking, false);
        removed.push_back(std::move(it->second));
        clients_.erase(it);
      }
    }
  }
  for (KillSender& s : signals) s.send(Fired{});
  for (const ClientInfo& r : removed) release_counts(r);
  return signals.size();
}

// The lock is held until the text is complete, since the sorted pointers refer to records inside
// the table.
std::string ClientRegistryInner::list_lines(const ClientFilter& filter, uint64_t caller_id) const {
  std::string out;
  base::MutexLock g(mu_);
  const uint64_t now = mono_us();
  std::vector<const ClientInfo*> matching;
  for (const auto& [id, record] : clients_) {
    if (filter.matches(record, caller_id, now)) matching.push_back(&record);
  }
  // The hash table has no useful order; sorting pointers avoids copying whole records.
  std::sort(matching.begin(), matching.end(),
            [](const ClientInfo* a, const ClientInfo* b) { return a->id < b->id; });
  for (const ClientInfo* r : matching) out += r->to_list_line(now);
  return out;
}

std::size_t ClientRegistryInner::connected_clients() const {
  base::MutexLock g(mu_);
  std::size_t n = 0;
  for (const auto& [id, record] : clients_) {
    if (record.flags.find('S') == std::string::npos) ++n;
  }
  return n;
}

std::vector<std::tuple<uint64_t, std::string, uint64_t>> ClientRegistryInner::replica_users() const {
  std::vector<std::tuple<uint64_t, std::string, uint64_t>> out;
  base::MutexLock g(mu_);
  for (const auto& [id, record] : clients_)
    if (record.flags.find('S') != std::string::npos) out.emplace_back(id, record.user, record.user_incarnation);
  return out;
}

// Besides the query buffer figures, each sum includes the output still pending and the bytes
// queued for push.
std::pair<uint64_t, uint64_t> ClientRegistryInner::buffer_totals() const {
  std::pair<uint64_t, uint64_t> totals{0, 0};
  base::MutexLock g(mu_);
  for (const auto& [id, record] : clients_) {
    uint64_t q = record.qbuf_figures->load(std::memory_order_relaxed);
    // One atomic holds two 32-bit figures, so a single load reads both from the same moment. A
    // high half of 5 and a low half of 3 add 8.
    uint64_t v = (q >> 32) + (q & 0xffffffffu);
    if (record.activity) v += record.activity->out_pending.load(std::memory_order_relaxed);
    v += record.push.queued_bytes();
    if (record.flags.find('S') != std::string::npos) {
      totals.second += v;
    } else {
      totals.first += v;
    }
  }
  return totals;
}

// ---- admission ----

Admission& Admission::operator=(Admission&& other) noexcept {
  // The place held so far is given back before the other is taken over. The moved-from side is
  // left with a null registry, so its destructor gives nothing back.
  if (this != &other) {
    if (registry_) registry_->admitted_.fetch_sub(1, std::memory_order_relaxed);
    registry_ = std::move(other.registry_);
  }
  return *this;
}

Admission::~Admission() {
  if (registry_) registry_->admitted_.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<Admission> admit(const ClientRegistry& registry) {
  const uint64_t cap = MAX_CLIENTS.load(std::memory_order_relaxed);
  uint64_t n = registry->admitted_.load(std::memory_order_relaxed);
  // A failed swap reloads `n`, so the limit is tested again against the current count. With a cap
  // of 100 and 99 admitted, two racing accepts cannot both get in: the loser sees 100 and leaves
  // the loop.
  while (n < cap) {
    if (registry->admitted_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
      stats::TOTAL_CONNECTIONS_RECEIVED.fetch_add(1, std::memory_order_relaxed);
      return Admission(registry);
    }
  }
  stats::REJECTED_CONNECTIONS.fetch_add(1, std::memory_order_relaxed);
  if (base::loglevel::LOG_LEVEL.load(std::memory_order_relaxed) >= 1) {
    auto wall = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Kept at 1 or more because 0 in ADMIT_LAST means no warning was logged yet.
    uint64_t now = std::max<int64_t>(wall.count(), 1);
    uint64_t last = ADMIT_LAST.load(std::memory_order_relaxed);
    // Only the thread whose swap succeeds logs: one warning per 10 seconds.
    if ((last == 0 || now >= last + 10) &&
        ADMIT_LAST.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      base::loglevel::write(1, std::to_string(cap) + " clients connected (maxclients); closing new connections");
    }
  }
  return std::nullopt;
}

void turn_away(int fd) {
  const char* p = TURN_AWAY_REPLY.data();
  std::size_t left = TURN_AWAY_REPLY.size();
  // One deadline covers all the waits together, so a peer that drains slowly cannot restart the
  // second with each partial write.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool is_socket = true;
  while (left > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. Descriptors that
    // are not sockets fall back to write after the first ENOTSOCK.
    ssize_t n = is_socket ? ::send(fd, p, left, MSG_NOSIGNAL) : ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOTSOCK && is_socket) {
      is_socket = false;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left truncates to 0 and ends the attempt, which also keeps a
      // negative timeout, meaning forever, away from poll.
      if (wait.count() <= 0) break;
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, static_cast<int>(wait.count()));
      continue;
    }
    break;  // any other error: the client is told nothing more
  }
  ::close(fd);
}

// ---- open-file limit ----

namespace {

int64_t as_signed(rlim_t v) {
  // RLIM_INFINITY and other values past INT64_MAX would read as negative.
  return v > static_cast<rlim_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(v);
}

class ProcessOpenFileLimits final : public OpenFileLimits {
 public:
  std::error_code read(int64_t& soft, int64_t& hard) override {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {errno, std::system_category()};
    soft = as_signed(rl.rlim_cur);
    hard = as_signed(rl.rlim_max);
    return {};
  }
  bool try_set_soft(int64_t soft, int64_t hard) override {
    rlimit rl{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
    // INT64_MAX stands for an unlimited hard limit after as_signed; passing it on as a finite
    // number would lower the hard limit, which an unprivileged process cannot raise again.
    if (hard == std::numeric_limits<int64_t>::max()) rl.rlim_max = RLIM_INFINITY;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
  }
};

}  // namespace

// With soft 1024, hard 4096 and maxclients 10000, the target is 4096, the smaller of hard and
// 10032. If every attempt works the search tries 2560, then 3328, and ends at 4096, which leaves
// room for 4064 clients.
ClientsThatFit clients_that_fit(uint64_t maxclients, OpenFileLimits& limits) {
  ClientsThatFit out;
  int64_t soft = 0, hard = 0;
  out.error = limits.read(soft, hard);
  if (out.error) return out;
  constexpr int64_t kReserved = static_cast<int64_t>(RESERVED_FDS);
  // Compared before adding, so that a huge maxclients saturates instead of overflowing.
  const int64_t wanted = maxclients > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - kReserved)
                             ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(maxclients) + kReserved;
  int64_t lo = soft;
  // When the soft limit already reaches this value the loop does not run, so the limit is never
  // lowered.
  int64_t hi = std::min(hard, wanted);
  // The highest soft limit that can be set, found by halving: failures only
  // narrow the search, and the limit is left at the last value that worked.
  while (lo < hi) {
    // Rounds up: with lo 5 and hi 6 it tries 6. Rounding down would try 5 again and never finish.
    int64_t mid = lo + (hi - lo + 1) / 2;
    if (limits.try_set_soft(mid, hard)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  out.clients = lo <= kReserved ? 0 : std::min<uint64_t>(maxclients, static_cast<uint64_t>(lo - kReserved));
  return out;
}

ClientsThatFit clients_that_fit(uint64_t maxclients) {
  ProcessOpenFileLimits limits;
  return clients_that_fit(maxclients, limits);
}

// ---- master link ----

MasterLink MasterLink::register_client(ClientRegistry registry, std::string addr, std::string laddr) {
  MasterLink link;
  link.id_ = NEXT_CLIENT_ID.fetch_add(1, std::memory_order_relaxed);
  auto [record, kill_rx] = ClientInfo::create(link.id_, std::move(addr));
  record.laddr = std::move(laddr);
  // assign() rather than = "…": g++ 12 at -O3 warns falsely (-Wrestrict) on
  // assigning short literals.
  record.flags.assign(1, 'M');
  record.user.assign("(superuser)");
  // The activity is copied out before the record moves into the table, so the link and the record
  // share one object.
  link.activity_ = record.activity;
  link.kill_ = std::move(kill_rx);
  registry->register_client(std::move(record));
  // Set last, since the registry pointer is what marks the link as owning a record.
  link.registry_ = std::move(registry);
  return link;
}

MasterLink& MasterLink::operator=(MasterLink&& other) noexcept {
  if (this != &other) {
    // Unregisters the link's present record first; overwriting the id without this would leave
    // that record in the table.
    release();
    registry_ = std::move(other.registry_);
    activity_ = std::move(other.activity_);
    id_ = other.id_;
    kill_ = std::move(other.kill_);
  }
  return *this;
}

MasterLink::~MasterLink() { release(); }

void MasterLink::release() {
  // A null registry means moved from or already released, so each record is unregistered once.
  if (!registry_) return;
  registry_->unregister(id_);
  registry_.reset();
  activity_.reset();
  kill_ = KillReceiver();
}

// ---- CLIENT REPLY gate ----

namespace {

using base::ascii_iequal;

}  // namespace

// SKIP first gates its own reply: settling that moves kSkipRequested to kSkipping, and settling
// the next command drops its reply and returns to kOn. The batch length recorded is the cut point:
// a reply that began at 40 is removed by resizing back to 40.
void ReplyGate::decide(std::size_t argc, std::string_view a0, std::string_view a1, std::string_view a2,
                       std::size_t batch_len) {
  if (argc == 3 && ascii_iequal(a0, "client") && ascii_iequal(a1, "reply")) {
    if (ascii_iequal(a2, "skip")) {
      // SKIP while replies are off does not change the mode, so it cannot turn them back on.
      if (mode == kOn) mode = kSkipRequested;
      gate(batch_len, false);
      return;
    }
    if (ascii_iequal(a2, "off")) {
      mode = kOff;
      gate(batch_len, false);
      return;
    }
    if (ascii_iequal(a2, "on")) {
      // Returns without gating, so the reply to ON itself is delivered.
      mode = kOn;
      return;
    }
  }
  if (mode == kOn) return;
  // The subscribe family (SUBSCRIBE … SUNSUBSCRIBE) is answered in every mode.
  constexpr std::string_view kSuffix = "subscribe";
  // The size test comes first because a shorter name would make the subtraction wrap and substr
  // throw. Matching the ending covers psubscribe and unsubscribe alike.
  bool subscribe_family = a0.size() >= kSuffix.size() && ascii_iequal(a0.substr(a0.size() - kSuffix.size()), kSuffix);
  gate(batch_len, subscribe_family);
}

}  // namespace velmor::clients
