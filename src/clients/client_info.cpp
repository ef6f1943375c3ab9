/*
 * Keeps the activity clock, publishes each client's last command and counters without locks, and
 * renders or filters client records. The connection's side writes into the shared Activity, and
 * to_list_line loads those figures one by one and joins them with the record's own fields into one
 * line of key=value pairs. Idle time is counted from the process-wide EPOCH, while age is counted
 * from the record's own creation time. Rendering dereferences the activity and query-buffer
 * pointers unchecked, so a record must come from create or shared_copy.
 */
#include "clients/client_info.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/names.h"
#include "base/text.h"
#include "base/utf8.h"

namespace velmor::clients {

uint64_t mono_us() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::atomic<uint64_t> EPOCH{0};

uint64_t epoch_us() {
  uint64_t e = EPOCH.load(std::memory_order_acquire);
  if (e != 0) [[likely]]
    return e;
  // 0 marks "unset"; a monotonic reading of 0 would only mean a clock that has
  // just started, and 1 µs later is as good an origin.
  uint64_t now = std::max<uint64_t>(mono_us(), 1);
  // Only one thread can replace the 0. A loser has the winner's value loaded into e by the failed
  // exchange, so all threads return the same origin.
  if (EPOCH.compare_exchange_strong(e, now, std::memory_order_acq_rel)) return now;
  return e;  // another thread fixed it first
}

// The comparison keeps the unsigned subtraction from wrapping when now was read before the origin
// was fixed. Fractions are cut: 2,500,000 µs past the origin gives 2.
uint64_t seconds_since_epoch(uint64_t now_mono_us) {
  uint64_t e = epoch_us();
  return now_mono_us > e ? (now_mono_us - e) / 1'000'000 : 0;
}

// ---- Activity ----

namespace {

// Pads the bytes with zeros to N whole words and overwrites every word, so a shorter name leaves
// no tail of a longer one behind. Input beyond N * 8 bytes is cut.
template <std::size_t N>
void store_words(std::array<std::atomic<uint64_t>, N>& words, std::string_view bytes) {
  std::array<char, N * 8> buf{};
  // An empty view may carry a null data(); memcpy forbids null even for 0 bytes.
  if (!bytes.empty()) std::memcpy(buf.data(), bytes.data(), std::min(bytes.size(), buf.size()));
  for (std::size_t i = 0; i < N; ++i) {
    uint64_t w;
    std::memcpy(&w, buf.data() + i * 8, 8);
    words[i].store(w, std::memory_order_relaxed);
  }
}

template <std::size_t N, std::size_t B>
void load_words(const std::array<std::atomic<uint64_t>, N>& words, std::array<char, B>& out) {
  static_assert(N * 8 == B);
  for (std::size_t i = 0; i < N; ++i) {
    uint64_t w = words[i].load(std::memory_order_relaxed);
    std::memcpy(out.data() + i * 8, &w, 8);
  }
}

}  // namespace

// An overlong name is cut, but an overlong second argument is dropped whole. Both lengths share
// one word so that they are published together: "client" and "list" store 6 | (4 << 8) = 1030.
void Activity::record_command(std::string_view first, std::string_view second) {
  std::size_t cmd_len = std::min(first.size(), CMD_BYTES);
  std::size_t sub_len = second.size() <= SUB_BYTES ? second.size() : 0;
  store_words(cmd_words_, first.substr(0, cmd_len));
  store_words(sub_words_, second.substr(0, sub_len));
  // Release: a reader that sees the new lengths also sees the new bytes.
  name_lens_.store(cmd_len | (sub_len << 8), std::memory_order_release);
}

Activity::LastCommand Activity::last_command() const {
  LastCommand out;
  // Loaded before the words, pairing with the release store in record_command. The words may still
  // come from a later command, so the lengths are bounded by the arrays and not by the bytes
  // found.
  uint64_t lens = name_lens_.load(std::memory_order_acquire);
  out.cmd_len = std::min<std::size_t>(lens & 0xff, CMD_BYTES);
  out.sub_len = std::min<std::size_t>((lens >> 8) & 0xff, SUB_BYTES);
  load_words(cmd_words_, out.cmd);
  load_words(sub_words_, out.sub);
  return out;
}

void Activity::append_push(std::string_view frame) {
  base::MutexLock g(push_mu_);
  push_buf_.append(frame);
  push_pending.store(true, std::memory_order_release);
}

std::string Activity::take_push() {
  base::MutexLock g(push_mu_);
  // Lowered under the same lock that append_push holds while raising it, so a frame appended after
  // this take raises the flag again and is not left unnoticed.
  push_pending.store(false, std::memory_order_relaxed);
  return std::exchange(push_buf_, std::string());
}

// ---- ClientInfo ----

std::pair<ClientInfo, KillReceiver> ClientInfo::create(uint64_t id, std::string addr) {
  auto [kill_tx, kill_rx] = one_shot<Fired>();
  ClientInfo info;
  info.id = id;
  info.addr = std::move(addr);
  info.created_us = mono_us();
  info.kill = std::move(kill_tx);
  info.activity = std::make_shared<Activity>();
  // The clock is read before seconds_since_epoch fixes the origin, so for the first client now is
  // not past the origin and the result is 0.
  info.activity->last_active.store(seconds_since_epoch(mono_us()), std::memory_order_relaxed);
  info.qbuf_figures = std::make_shared<std::atomic<uint64_t>>(0);
  return {std::move(info), std::move(kill_rx)};
}

// Fields are copied one by one because the kill and unblock senders cannot be copied and stay
// empty here. A field added to ClientInfo must be added here too, or copies silently carry its
// default.
ClientInfo ClientInfo::shared_copy() const {
  ClientInfo c;
  c.id = id;
  c.addr = addr;
  c.laddr = laddr;
  c.name = name;
  c.user = user;
  c.user_incarnation = user_incarnation;
  c.flags = flags;
  c.lib_name = lib_name;
  c.lib_ver = lib_ver;
  c.created_us = created_us;
  c.sub = sub;
  c.psub = psub;
  c.ssub = ssub;
  c.resp = resp;
  c.redirect = redirect;
  c.tracking_prefixes = tracking_prefixes;
  c.tracking = tracking;
  c.bcast = bcast;
  c.optin = optin;
  c.optout = optout;
  c.noloop = noloop;
  c.broken_redirect = broken_redirect;
  c.caching = caching;
  c.no_evict = no_evict;
  c.blocked = blocked;
  c.in_timeout = in_timeout;
  c.asking = asking;
  c.readonly = readonly;
  c.listening_port = listening_port;
  c.capa_dataset_digest = capa_dataset_digest;
  c.lost_data = lost_data;
  c.peer_marks = peer_marks;
  c.peer_node = peer_node;
  c.peer_membership = peer_membership;
  c.peer_older = peer_older;
  c.peer_challenge = peer_challenge;
  // Copying the sender counts as one more sender, so the queue does not close while this copy
  // lives.
  c.push = push;
  c.activity = activity;
  c.qbuf_figures = qbuf_figures;
  return c;
}

void ClientInfo::forget_peer() {
  peer_marks = {};
  peer_node.clear();
  peer_membership = 0;
  peer_older = false;
  peer_challenge.clear();
}

uint64_t ClientInfo::age_seconds(uint64_t now_mono_us) const {
  return now_mono_us > created_us ? (now_mono_us - created_us) / 1'000'000 : 0;
}

ClientType ClientInfo::client_type() const {
  // A replica connection is never reported as anything else, hence S first.
  if (flags.find('S') != std::string::npos) return ClientType::kReplica;
  if (flags.find('M') != std::string::npos) return ClientType::kMaster;
  if (sub != 0 || psub != 0 || ssub != 0) return ClientType::kPubsub;
  return ClientType::kNormal;
}

std::string ClientInfo::flags_text() const {
  // The stored "N" is removed first so that it never stands beside another letter: "N" with
  // tracking gives "t", and "S" with a subscription and blocked gives "SPb".
  std::string out = flags == "N" ? std::string() : flags;
  if (sub != 0 || psub != 0 || ssub != 0) out += 'P';
  if (blocked) out += 'b';
  if (tracking) out += 't';
  if (no_evict) out += 'e';
  if (out.empty()) out.push_back('N');
  return out;
}

std::string ClientInfo::command_text() const {
  Activity::LastCommand last = activity->last_command();
  std::string first;
  append_lossy_utf8(first, last.first());
  if (first.empty()) return "NULL";
  std::string second;
  append_lossy_utf8(second, last.second());
  if (!second.empty()) {
    // The container lookup gets an upper-case copy, and first keeps its own case until the final
    // lowering. "CLIENT" with "LIST" becomes "client|list"; for a command that is no container the
    // second argument is left out.
    std::string upper = first;
    for (char& c : upper) c = base::ascii_upper(c);
    if (command_table::arity::is_container(upper)) {
      first += '|';
      first += second;
    }
  }
  return base::ascii_lower(first);
}

void append_lossy_utf8(std::string& out, std::string_view bytes) { base::utf8::append_lossy(out, bytes); }

namespace {

// Appends "key=value " pieces without temporary strings.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out) {}
  void text(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += '=';
    out_ += value;
    out_ += ' ';
  }
  void num(std::string_view key, uint64_t value) {
    out_ += key;
    out_ += '=';
    digits(value);
    out_ += ' ';
  }
  void snum(std::string_view key, int64_t value) {
    out_ += key;
    out_ += '=';
    if (value < 0) {
      out_ += '-';
      // Negating after the cast to unsigned is defined even for the smallest int64_t, whose
      // positive counterpart does not fit the signed type. For -1 this yields 1.
      digits(0 - static_cast<uint64_t>(value));
    } else {
      digits(static_cast<uint64_t>(value));
    }
    out_ += ' ';
  }

 private:
  void digits(uint64_t v) {
    // The largest uint64_t has 20 digits, so to_chars always has room and its error code needs no
    // check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  std::string& out_;
};

}  // namespace

std::string ClientInfo::to_list_line() const { return to_list_line(mono_us()); }

std::string ClientInfo::to_list_line(uint64_t now_mono_us) const {
  const Activity& a = *activity;
  auto load = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  uint64_t now_s = seconds_since_epoch(now_mono_us);
  uint64_t last = load(a.last_active);
  uint64_t tx = load(a.tx_figures);
  uint64_t qb = qbuf_figures->load(std::memory_order_relaxed);
  uint64_t cmds = load(a.cmds);
  uint64_t running = load(a.cmd_running);

  std::string out;
  out.reserve(512);
  LineWriter w(out);
  w.num("id", id);
  w.text("addr", addr);
  w.text("laddr", laddr);
  out += "fd=0 ";
  w.text("name", name);
  w.num("age", age_seconds(now_mono_us));
  // The connection may store a newer last_active after now was read, so a later value shows as 0
  // instead of wrapping.
  w.num("idle", now_s > last ? now_s - last : 0);
  w.text("flags", flags_text());
  w.num("db", load(a.db));
  w.num("sub", sub);
  w.num("psub", psub);
  w.num("ssub", ssub);
  // The high half holds the queue length plus one: 0 shows as -1 outside MULTI, 1 as 0 for an
  // empty transaction, and 4 as 3 queued commands.
  w.snum("multi", static_cast<int64_t>(tx >> 32) - 1);
  w.num("watch", tx & 0xffffffffu);
  w.num("qbuf", qb >> 32);
  w.num("qbuf-free", qb & 0xffffffffu);
  // Replies waiting for the client to read, and frames queued for its push
  // writer (MONITOR lines, invalidations, pub/sub messages), show as output
  // memory.
  const uint64_t omem = load(a.out_pending) + push.queued_bytes();
  out += "argv-mem=0 multi-mem=0 rbs=0 rbp=0 obl=0 oll=0 ";
  w.num("omem", omem);
  out += "omem-shared=0 ";
  w.num("omem-unshared", omem);
  w.num("tot-mem", (qb >> 32) + (qb & 0xffffffffu) + omem);
  out += "events=r ";
  w.text("cmd", command_text());
  w.text("user", user);
  if (redirect) {
    w.num("redir", *redirect);
  } else {
    out += "redir=-1 ";
  }
  w.num("resp", resp);
  w.text("lib-name", lib_name);
  w.text("lib-ver", lib_ver);
  out += "io-thread=0 ";
  w.num("tot-net-in", load(a.net_in));
  w.num("tot-net-out", load(a.net_out));
  // The command being run (such as this CLIENT LIST) is not counted yet.
  w.num("tot-cmds", cmds > running ? cmds - running : 0);
  w.num("read-events", load(a.read_events));
  w.num("avg-pipeline-len-sum", load(a.pipeline_sum));
  w.num("avg-pipeline-len-cnt", load(a.pipeline_cnt));
  // Every piece ends in a space, and the last one becomes the newline that ends the line.
  out.back() = '\n';
  return out;
}

// ---- ClientFilter ----

bool ClientFilter::matches(const ClientInfo& record, uint64_t caller_id) const {
  return matches(record, caller_id, mono_us());
}

// All conditions that are set must hold. The caller passes now, so a whole listing can be judged
// against a single clock reading.
bool ClientFilter::matches(const ClientInfo& record, uint64_t caller_id, uint64_t now_mono_us) const {
  if (skipme && record.id == caller_id) return false;
  // A list that is present but empty matches no record, unlike an absent one, which matches all.
  if (ids && std::find(ids->begin(), ids->end(), record.id) == ids->end()) return false;
  if (addr && *addr != record.addr) return false;
  if (laddr && *laddr != record.laddr) return false;
  if (user && *user != record.user) return false;
  if (client_type && *client_type != record.client_type()) return false;
  // Age is in whole seconds, so a record 59.9 seconds old counts as 59 and fails a maxage of 60.
  if (maxage && record.age_seconds(now_mono_us) < *maxage) return false;
  return true;
}

}  // namespace velmor::clients
