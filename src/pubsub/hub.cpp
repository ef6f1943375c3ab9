/*
 * Routes each published message to the subscribers of its channel and of matching patterns, and
 * closes those that fall too far behind. deliver builds a tagged frame under the shared hub lock
 * and passes it to hand_over, which adds its charge to the subscriber's account and queues it. The
 * connection's writer later calls accept, which takes the same charge off and turns the tag into a
 * real protocol header. Subscribers over a limit are only marked and collected while the lock is
 * held; close_condemned runs after its release. A watcher thread applies the soft limit to
 * subscribers that receive nothing new.
 */
#include "pubsub/hub.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/glob.h"
#include "base/loglevel.h"
#include "base/thread_names.h"

namespace velmor::pubsub {

namespace {

using ReadLock = types::ReadGuard;
using WriteLock = types::WriteGuard;

// The tables' key type for a lookup.
absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

const std::chrono::steady_clock::time_point& start_instant() {
  // The static is set by whichever call comes first, and later calls measure from that moment.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

// A delivery's frame with the tag in place of the header byte.
std::string delivery_frame(std::string_view word, std::optional<std::string_view> pattern, std::string_view channel,
                           std::string_view payload) {
  std::string f;
  f.reserve(32 + word.size() + channel.size() + payload.size() + (pattern ? pattern->size() + 16 : 0));
  // For "hi" on channel "news" the bytes are the tag, "3\r\n", then the bulks "message", "news"
  // and "hi". The part count is a single digit, which lets accept start reading at the fixed
  // offset 4.
  f.push_back(FRAME_TAG);
  f.push_back(pattern ? '4' : '3');
  f.append("\r\n");
  write_bulk(f, word);
  if (pattern) write_bulk(f, *pattern);
  write_bulk(f, channel);
  write_bulk(f, payload);
  return f;
}

// Reads one bulk string at `pos`, moving past it.
std::optional<std::string_view> read_bulk(std::string_view f, std::size_t& pos) {
  // The result is a view into `f`, so it lives only as long as that buffer. On failure `pos` stays
  // where it was.
  if (pos >= f.size() || f[pos] != '$') return std::nullopt;
  const std::size_t eol = f.find("\r\n", pos);
  if (eol == std::string_view::npos) return std::nullopt;
  std::size_t len = 0;
  for (std::size_t i = pos + 1; i < eol; ++i) {
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
    len = len * 10 + static_cast<std::size_t>(f[i] - '0');
  }
  // The data is taken by its length, not by searching for the next CRLF, so a payload may itself
  // contain CRLF. For "$5\r\nhello\r\n" at 0, start is 4 and `pos` moves to 11.
  const std::size_t start = eol + 2;
  if (start + len + 2 > f.size()) return std::nullopt;
  pos = start + len + 2;
  return f.substr(start, len);
}

void condemn(const std::shared_ptr<Subscriber>& sub, std::vector<std::shared_ptr<Subscriber>>& condemned) {
  // With the flag up, a further match in the same publish is turned away by hand_over's first
  // check, so one publish lists the subscriber once.
  sub->dropped.store(true, std::memory_order_relaxed);
  condemned.push_back(sub);
}

base::Mutex SERVER_HUB_MU;
PubSubHub& server_hub_cell() VELMOR_REQUIRES(SERVER_HUB_MU) {
  // Starts as an empty handle without shared state, which is why publishing before set_server_hub
  // reaches nobody.
  static PubSubHub hub;
  return hub;
}

void watch_soft_limit(std::weak_ptr<Shared> weak) {
  base::thread_names::set_current("velmor-pubsub-limit");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The thread holds only a weak reference between rounds, so it does not keep the hub alive; it
    // ends at the first wake-up after the last handle is gone.
    std::shared_ptr<Shared> s = weak.lock();
    if (!s) return;
    if (s->subscriptions.load(std::memory_order_relaxed) == 0) continue;
    // Uses the same + 1 as the stamps in over_since, where 0 is reserved for "not over the limit".
    const uint64_t now = uptime_secs() + 1;
    std::vector<std::shared_ptr<Subscriber>> condemned;
    {
      ReadLock g(s->lock);
      for (const Shared::Table& table : std::as_const(s->tables)) {
        for (const auto& [name, subs] : table) {
          for (const std::shared_ptr<Subscriber>& sub : subs) {
            const uint64_t since = sub->over_since.load(std::memory_order_relaxed);
            // A stamp of 11, made at uptime 10, is due when `now` reaches 71, at uptime 70.
            // Another thread may stamp after `now` was read, so a later stamp counts as zero
            // elapsed instead of wrapping round.
            if (since == 0 || (now > since ? now - since : 0) < SOFT_PERIOD_SECS) continue;
            // The writer may have drained the queue since the stamp was made, so the current byte
            // count decides as well.
            if (sub->pending_bytes.load(std::memory_order_relaxed) <= SOFT_LIMIT) continue;
            // A subscriber can appear under many names and in several tables; the exchange lets
            // only the first sighting list it, and skips one that a publisher has already
            // condemned.
            if (sub->dropped.exchange(true, std::memory_order_relaxed)) continue;
            condemned.push_back(sub);
          }
        }
      }
    }
    close_condemned(condemned);
  }
}

}  // namespace

std::function<void(std::function<void()>)> START_WATCHER = [](std::function<void()> body) {
  // Nobody joins this thread; the watcher's own loop decides when it ends.
  std::thread(std::move(body)).detach();
};

uint64_t uptime_secs() {
  const auto d = std::chrono::steady_clock::now() - start_instant();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// ---- subscriber ------------------------------------------------------------------

bool Subscriber::has(std::size_t table, std::string_view name) const {
  base::MutexLock g(mu_);
  return sets_[table].contains(key(name));
}

bool Subscriber::insert(std::size_t table, std::string_view name) {
  base::MutexLock g(mu_);
  // The second member of the result tells whether the name was new, which is what the caller is
  // told.
  return sets_[table].emplace(key(name)).second;
}

void Subscriber::erase(std::size_t table, std::string_view name) {
  base::MutexLock g(mu_);
  sets_[table].erase(key(name));
}

std::vector<std::string> Subscriber::names(std::size_t table) const {
  base::MutexLock g(mu_);
  // Copies the names so that the caller can walk them without the mutex.
  return std::vector<std::string>(sets_[table].begin(), sets_[table].end());
}

bool Subscriber::accept(std::string& frame) {
  if (frame.empty() || frame[0] != FRAME_TAG) return true;
  const std::string_view f(frame);
  std::size_t pos = 4;  // tag, part count, CRLF
  // The second bulk is the name subscribed to: the channel for "message" and "smessage", the
  // pattern for "pmessage", where the channel follows as a third.
  const std::optional<std::string_view> word = read_bulk(f, pos);
  const std::optional<std::string_view> origin = read_bulk(f, pos);
  if (!word || !origin) return false;
  std::size_t table = CHANNELS;
  std::string_view channel = *origin;
  if (*word == "pmessage") {
    table = PATTERNS;
    const std::optional<std::string_view> ch = read_bulk(f, pos);
    if (!ch) return false;
    channel = *ch;
  } else if (*word == "smessage") {
    table = SHARD_CHANNELS;
  }
  const std::optional<std::string_view> payload = read_bulk(f, pos);
  if (!payload) return false;
  // Must stay the same sum as in deliver, or the account drifts with every frame. The pattern's
  // length is not charged on either side.
  const uint64_t charge = channel.size() + payload->size() + DELIVERY_OVERHEAD;
  uint64_t before = pending_bytes.load(std::memory_order_relaxed);
  // The loop subtracts but stops at 0, since an unsigned underflow would look like a huge backlog.
  // A failed exchange reloads `before`, so each retry works from the current value.
  while (!pending_bytes.compare_exchange_weak(before, before > charge ? before - charge : 0,
                                              std::memory_order_relaxed)) {
  }
  if ((before > charge ? before - charge : 0) <= SOFT_LIMIT) over_since.store(0, std::memory_order_relaxed);
  // Checked after the charge is settled: a frame dropped because its name was unsubscribed while
  // it waited has left the queue too, and its bytes must not stay on the account.
  if (!has(table, *origin)) return false;
  // Both headers are one byte long, so the tag is replaced in place. The protocol is read now, not
  // when the frame was queued, so a switch in between is respected.
  frame[0] = protocol.load(std::memory_order_relaxed) >= 3 ? '>' : '*';
  return true;
}

// ---- hand-over -------------------------------------------------------------------

bool hand_over(const std::shared_ptr<Subscriber>& sub, std::string frame, uint64_t charge,
               std::optional<uint64_t> from, std::vector<std::shared_ptr<Subscriber>>& condemned) {
  if (sub->dropped.load(std::memory_order_relaxed)) return false;
  // fetch_add returns the old value, so the charge is added again to get the total including this
  // frame. Exactly 8388608 bytes still counts as within the soft limit.
  const uint64_t total = sub->pending_bytes.fetch_add(charge, std::memory_order_relaxed) + charge;
  if (total <= SOFT_LIMIT) {
    if (sub->over_since.load(std::memory_order_relaxed) != 0) sub->over_since.store(0, std::memory_order_relaxed);
  } else if (total > HARD_LIMIT) {
    condemn(sub, condemned);
    return false;
  } else {
    const uint64_t now = uptime_secs() + 1;
    uint64_t since = 0;
    // Succeeds only while the stamp is 0, so the first frame over the limit starts the period and
    // later ones leave its start alone. On failure `since` receives the existing stamp, from which
    // the elapsed time is worked out.
    if (!sub->over_since.compare_exchange_strong(since, now, std::memory_order_relaxed)) {
      if ((now > since ? now - since : 0) >= SOFT_PERIOD_SECS) {
        condemn(sub, condemned);
        return false;
      }
    }
  }
  // Set before the frame is queued, because the writer may pick it up at once, ahead of the
  // publisher's own reply.
  if (from && *from == sub->client_id) sub->hold.store(true, std::memory_order_relaxed);
  return sub->send(std::move(frame));
}

void close_condemned(std::span<const std::shared_ptr<Subscriber>> condemned) {
  for (const std::shared_ptr<Subscriber>& sub : condemned) {
    if (base::loglevel::enabled(base::loglevel::WARN)) {
      base::loglevel::write(base::loglevel::WARN,
                            "Client id=" + std::to_string(sub->client_id) + " closed: it is subscribed and " +
                                std::to_string(sub->pending_bytes.load(std::memory_order_relaxed)) +
                                " bytes behind, over the pub/sub output buffer limit");
    }
    // A subscriber may be built with an empty close function, and calling that would throw.
    if (sub->close) sub->close();
  }
}

bool condemn_now(Subscriber& sub) {
  // The exchange makes one caller the winner, so `close` is not called here for a subscriber that
  // a limit has already condemned.
  if (sub.dropped.exchange(true, std::memory_order_relaxed)) return false;
  if (sub.close) sub.close();
  return true;
}

// ---- hub -------------------------------------------------------------------------

PubSubHub PubSubHub::create() {
  auto s = std::make_shared<Shared>();
  std::weak_ptr<Shared> weak = s;
  try {
    // The lambda captures the weak pointer; capturing `s` would keep the hub and its thread alive
    // for good.
    START_WATCHER([weak] { watch_soft_limit(weak); });
  } catch (const std::exception& e) {
    // Without the watcher a subscriber that stays over the soft limit while
    // nothing more is published to it is not closed; hand-overs still apply
    // both limits.
    if (base::loglevel::enabled(base::loglevel::WARN)) {
      base::loglevel::write(base::loglevel::WARN,
                            std::string("Could not start the velmor-pubsub-limit thread (") + e.what() +
                                "): pub/sub output limits are applied only when messages are handed over");
    }
  }
  return PubSubHub(std::move(s));
}

namespace {

// Hands a message to the subscribers of `channel` in the channel table (and,
// unless `shard`, of every matching pattern), or of the shard channel.
// Returns the subscribers reached.
uint64_t deliver(const std::shared_ptr<Shared>& s, std::string_view channel, std::string_view payload,
                 std::optional<uint64_t> from, bool shard) {
  // Without any subscription the publish ends here, before taking the lock or building a frame.
  if (!s || s->subscriptions.load(std::memory_order_relaxed) == 0) return 0;
  const uint64_t charge = channel.size() + payload.size() + DELIVERY_OVERHEAD;
  uint64_t count = 0;
  std::vector<std::shared_ptr<Subscriber>> condemned;
  {
    ReadLock g(s->lock);
    const Shared::Table& exact = std::as_const(s->tables)[shard ? SHARD_CHANNELS : CHANNELS];
    if (auto it = exact.find(key(channel)); it != exact.end()) {
      // Built once per name and copied for each subscriber, since hand_over takes its frame by
      // value.
      const std::string frame = delivery_frame(shard ? "smessage" : "message", std::nullopt, channel, payload);
      for (const std::shared_ptr<Subscriber>& sub : it->second)
        if (hand_over(sub, frame, charge, from, condemned)) ++count;
    }
    if (!shard) {
      for (const auto& [pattern, subs] : std::as_const(s->tables)[PATTERNS]) {
        if (!(pattern == "*" || base::glob::matches(pattern, channel))) continue;
        // The frame carries the pattern, so each matching pattern needs its own. A client
        // subscribed to "news" and "n*" gets two frames for one message on "news" and counts
        // twice.
        const std::string frame = delivery_frame("pmessage", pattern, channel, payload);
        for (const std::shared_ptr<Subscriber>& sub : subs)
          if (hand_over(sub, frame, charge, from, condemned)) ++count;
      }
    }
  }
  // The shared lock is gone by now; a close that led to remove on this thread would need it
  // exclusively.
  close_condemned(condemned);
  return count;
}

}  // namespace

uint64_t PubSubHub::publish_from(std::string_view channel, std::string_view payload,
                                 std::optional<uint64_t> from) const {
  return deliver(s_, channel, payload, from, false);
}

uint64_t PubSubHub::spublish_from(std::string_view channel, std::string_view payload,
                                  std::optional<uint64_t> from) const {
  return deliver(s_, channel, payload, from, true);
}

std::vector<std::string> PubSubHub::names(std::size_t table, std::optional<std::string_view> pattern) const {
  std::vector<std::string> out;
  if (!s_) return out;
  {
    ReadLock g(s_->lock);
    for (const auto& [name, subs] : std::as_const(s_->tables)[table]) {
      if (pattern && *pattern != "*" && !base::glob::matches(*pattern, name)) continue;
      out.push_back(name);
    }
  }
  // Hash tables have no useful order, so the names are sorted, after the lock is released.
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, uint64_t>> PubSubHub::counts(std::size_t table,
                                                                std::span<const std::string_view> names) const {
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(names.size());
  if (!s_) {
    for (std::string_view n : names) out.emplace_back(std::string(n), 0);
    return out;
  }
  // One lock spans the whole loop, so all counts describe the same moment. A name asked for twice
  // is answered twice, and an unknown one gets 0.
  ReadLock g(s_->lock);
  for (std::string_view n : names) {
    const Shared::Table& t = std::as_const(s_->tables)[table];
    const auto it = t.find(key(n));
    out.emplace_back(std::string(n), it == t.end() ? 0 : it->second.size());
  }
  return out;
}

uint64_t PubSubHub::numpat() const {
  if (!s_) return 0;
  ReadLock g(s_->lock);
  // The table size is enough because remove erases a pattern together with its last subscriber.
  return std::as_const(s_->tables)[PATTERNS].size();
}

std::vector<std::shared_ptr<Subscriber>> PubSubHub::subscribers() const {
  std::vector<std::shared_ptr<Subscriber>> out;
  if (!s_) return out;
  // Subscribers are told apart by address, as one may be listed under several names. The returned
  // shared pointers keep them alive after the lock is released.
  absl::flat_hash_set<const Subscriber*> seen;
  ReadLock g(s_->lock);
  for (const Shared::Table& table : std::as_const(s_->tables))
    for (const auto& [name, subs] : table)
      for (const std::shared_ptr<Subscriber>& sub : subs)
        if (seen.insert(sub.get()).second) out.push_back(sub);
  return out;
}

void PubSubHub::add(std::size_t table, std::string_view name, const std::shared_ptr<Subscriber>& sub) const {
  // Needs a handle that has shared state, as does remove. A pair added twice would receive each
  // message twice.
  WriteLock g(s_->lock);
  s_->tables[table][key(name)].push_back(sub);
  s_->subscriptions.fetch_add(1, std::memory_order_relaxed);
}

void PubSubHub::remove(std::size_t table, std::string_view name, const Subscriber* sub) const {
  WriteLock g(s_->lock);
  Shared::Table& t = s_->tables[table];
  const auto it = t.find(key(name));
  if (it == t.end()) return;
  std::vector<std::shared_ptr<Subscriber>>& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() != sub) continue;
    // The last entry fills the gap, which avoids shifting the rest but does not keep the order of
    // subscribers.
    list[i] = std::move(list.back());
    list.pop_back();
    s_->subscriptions.fetch_sub(1, std::memory_order_relaxed);
    break;
  }
  // An empty list must go, or names and numpat would still report a name that nobody listens to.
  if (list.empty()) t.erase(it);
}

// ---- the server's hub ------------------------------------------------------------

void set_server_hub(PubSubHub hub) {
  base::MutexLock g(SERVER_HUB_MU);
  server_hub_cell() = std::move(hub);
}

PubSubHub server_hub() {
  base::MutexLock g(SERVER_HUB_MU);
  // Returns a copy sharing the same state, so the mutex is held only for the copy and not while
  // publishing.
  return server_hub_cell();
}

uint64_t publish(std::string_view channel, std::string_view message) {
  return server_hub().publish_from(channel, message, std::nullopt);
}

// ---- frames ----------------------------------------------------------------------

void write_header(std::string& buf, uint8_t protocol, std::size_t parts) {
  buf.push_back(protocol >= 3 ? '>' : '*');
  buf.append(std::to_string(parts));
  buf.append("\r\n");
}

void write_bulk(std::string& buf, std::string_view bytes) {
  // The length counts bytes and comes first, so any content can follow: "hi" becomes
  // "$2\r\nhi\r\n".
  buf.push_back('$');
  buf.append(std::to_string(bytes.size()));
  buf.append("\r\n");
  buf.append(bytes);
  buf.append("\r\n");
}

void write_ack(std::string& buf, uint8_t protocol, std::string_view word, std::optional<std::string_view> channel,
               uint64_t count) {
  write_header(buf, protocol, 3);
  write_bulk(buf, word);
  if (channel) {
    write_bulk(buf, *channel);
  } else {
    // Without a channel the second part is a null, which protocol 3 writes as "_" and protocol 2
    // as a bulk of length -1. The header still announces three parts.
    buf.append(protocol >= 3 ? "_\r\n" : "$-1\r\n");
  }
  buf.push_back(':');
  buf.append(std::to_string(count));
  buf.append("\r\n");
}

}  // namespace velmor::pubsub
