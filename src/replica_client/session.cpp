// One replica session: connection, AUTH, PING, REPLCONF, the INFO server
// probe, PSYNC and the choice between a continued stream and a full sync.
#include "replica_client/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "command_context/context.h"
#include "config/config.h"
#include "config/settings_in_force.h"
#include "net/listeners.h"
#include "replication/digest.h"
#include "replica_client/cluster_hooks.h"
#include "replica_client/expiry_probe.h"
#include "replica_client/guard.h"
#include "replication/state.h"

namespace velmor::replica_client {

namespace {

// Returns a view into the argument, which must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The rest of the first line of `info` that begins with `prefix`, trimmed.
std::optional<std::string> field(const std::optional<std::string>& info, std::string_view prefix) {
  // No INFO text gives the same answer as a text without the field.
  if (!info) return std::nullopt;
  std::string_view rest = *info;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // On a last line without a newline `nl` is npos, and substr then takes all that is left.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first matching line decides, even with nothing after the prefix: the result is then an
    // empty string, not nullopt.
    if (line.substr(0, prefix.size()) == prefix) return std::string(trim(line.substr(prefix.size())));
  }
  return std::nullopt;
}

// An unsigned decimal with an optional leading '+', digits only.
template <class T>
std::optional<T> unsigned_decimal(std::string_view s) {
  // Only one '+' is dropped. "++5" and "-5" fail in from_chars, which takes neither sign for an
  // unsigned type, and a lone "+" fails as empty.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows in `ec`, trailing characters in `p`: "12a" parses as 12 but stops before the
  // end, so it is rejected.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> version_in(const std::optional<std::string>& info) { return field(info, "velmor_version:"); }

// A missing line and one that is not a plain number both give nullopt.
std::optional<uint64_t> uptime_in(const std::optional<std::string>& info) {
  const std::optional<std::string> v = field(info, "uptime_in_seconds:");
  return v ? unsigned_decimal<uint64_t>(*v) : std::nullopt;
}

// True from version 1.2 on: "1.2.0", "1.2-x" and "2.0" pass, "1.1.9" does not. An unknown version,
// one without a separator such as "2", or one with a part that is not a number gives false.
bool dd_deleted_by(const std::optional<std::string>& version) {
  if (!version) return false;
  const std::string_view v = *version;
  const std::size_t cut = v.find_first_of("-.");
  if (cut == std::string_view::npos) return false;
  const std::optional<uint32_t> major = unsigned_decimal<uint32_t>(v.substr(0, cut));
  const std::string_view rest = v.substr(cut + 1);
  // The minor part ends at the next '-' or '.', or at the end of the text, so "1.2" works without
  // a third part.
  const std::optional<uint32_t> minor = unsigned_decimal<uint32_t>(rest.substr(0, rest.find_first_of("-.")));
  if (!major || !minor) return false;
  return *major >= 2 || (*major == 1 && *minor >= 2);
}



namespace {


using base::loglevel::log_at;

// substr stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits at runs of blanks, tabs and line ends. The words are views into the argument, so the
// string behind it must stay unchanged while they are used.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    const std::size_t b = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    // Trailing blanks leave an empty range at the end, which is no word.
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// An IPv6 address is put in brackets so that its own colons cannot be confused with the one before
// the port.
std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// The session's link-state bookkeeping, only while the epoch is still ours.
void mark_link_down(const Session& s, uint8_t state) {
  replication::ReplState& r = s.repl();
  // A superseded session must not overwrite the link state that a newer client may already have
  // written.
  if (r.replicaof_epoch.load(std::memory_order_acquire) != s.epoch) return;
  // exchange tells whether the link was up until now. The down time is set only on that change, or
  // when none was recorded yet, so a row of failed attempts keeps the time the outage began.
  const bool was_up = r.master_link_up.exchange(false, std::memory_order_acq_rel);
  r.sync_phase.store(state, std::memory_order_release);
  if (was_up || r.master_link_down_since_ms.load(std::memory_order_acquire) == 0)
    r.master_link_down_since_ms.store(base::clock::real_ms(), std::memory_order_release);
}

// For the dataset digest: bare hex digits without "0x", at most 64 bits in value. Anything else
// gives nullopt, which the handshake treats as no digest.
std::optional<uint64_t> hex64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// For bulk lengths and offsets. "-1" gives nullopt, so a null bulk reply is never read as a
// length.
std::optional<uint64_t> decimal64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Connects to host:port under the "connect" guard.
struct Connected {
  // Either the socket is set or `error` says why it is not.
  std::optional<asio::ip::tcp::socket> socket;
  std::string error;
};

// Resolves and connects with neither a time limit nor an epoch check; guarded_connect adds both
// from outside. Resolve and connect errors come back as text in the result.
asio::awaitable<Connected> connect_op(std::string host, uint16_t port) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  Connected out;
  if (rec) {
    out.error = rec.message();
    co_return out;
  }
  if (endpoints.empty()) {
    out.error = "could not resolve to any address";
    co_return out;
  }
  asio::ip::tcp::socket socket(ex);
  // Tries the resolved addresses in turn until one accepts, so a name with several addresses fails
  // only when none of them does.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec) {
    out.error = cec.message();
    co_return out;
  }
  out.socket.emplace(std::move(socket));
  co_return out;
}

// A generic guarded wait for the connection (the reads use link_io's).
asio::awaitable<Guarded<asio::ip::tcp::socket>> guarded_connect(const StepGuard& g, std::string host, uint16_t port) {
  // Checked before anything is started, so a superseded session does not even open a connection.
  if (g.repl->replicaof_epoch.load(std::memory_order_acquire) != g.epoch)
    co_return Guarded<asio::ip::tcp::socket>::failed(SessionError::superseded());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& e) : timer(e) {}
    std::optional<Connected> result;
    asio::steady_timer timer;
  };
  // Shared by this coroutine and the one connecting. After a timeout this one returns while the
  // other may still be running, and its pointer keeps the result and the timer alive for it.
  auto state = std::make_shared<State>(ex);
  // The lambda captures nothing and gets its data as parameters: those are copied into the
  // coroutine's frame, while captures would vanish with the temporary lambda at its first
  // suspension.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<State> st, std::string h, uint16_t p) -> asio::awaitable<void> {
        st->result = co_await connect_op(std::move(h), p);
        // Wakes the waiting loop at once instead of letting it sleep out its slice.
        st->timer.cancel();
      }(state, std::move(host), port),
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + g.timeout;
  for (;;) {
    // The connection may have finished before the timer was armed. Its cancel would then have hit
    // nothing, so the result is looked at before waiting as well.
    if (state->result) break;
    // The slice bounds how late a newer epoch or the deadline is noticed: at most about 200 ms.
    state->timer.expires_after(std::chrono::milliseconds(200));
    (void)co_await state->timer.async_wait(use_tuple);
    // The result comes before the epoch and the deadline, so a connection made in the last slice
    // is used and not reported as a timeout.
    if (state->result) break;
    if (g.repl->replicaof_epoch.load(std::memory_order_acquire) != g.epoch)
      co_return Guarded<asio::ip::tcp::socket>::failed(SessionError::superseded());
    if (std::chrono::steady_clock::now() >= deadline)
      co_return Guarded<asio::ip::tcp::socket>::failed(SessionError::link(
          std::string(g.label) + ": no response from master within " + std::to_string(g.seconds()) + "s"));
  }
  Connected& c = *state->result;
  if (!c.socket) co_return Guarded<asio::ip::tcp::socket>::failed(SessionError::link(std::string(g.label) + ": " + c.error));
  co_return Guarded<asio::ip::tcp::socket>::of(std::move(*c.socket));
}

// The port told to the master, first match wins: the announced port if one is set, the current
// plaintext port, the configured port, then the current TLS port. With port 0 and only TLS
// listening, it is the last of these.
uint16_t announced_port(const Session& s) {
  const config::Config& options = *s.starter->services().options;
  // The announced port in force: CONFIG SET changes it for the next handshake.
  const uint16_t announced =
      config::in_force::shared_services().repl.replica_announced_port.load(std::memory_order_relaxed);
  if (announced != 0) return announced;
  uint16_t p = net::listeners::current_port(options.port, options.tls_port, net::listeners::Kind::plaintext);
  if (p == 0) p = options.port;
  if (p == 0) p = net::listeners::current_port(options.port, options.tls_port, net::listeners::Kind::tls);
  return p;
}

std::string cmd(std::initializer_list<std::string_view> args) {
  return encode_command(std::span<const std::string_view>(args.begin(), args.size()));
}

// Writes one encoded command; the write error ends the session.
asio::awaitable<std::optional<SessionError>> send(Session& s, std::string bytes) {
  // `bytes` is a by-value parameter, so it lives in this coroutine's frame until the write is
  // over. A nullopt result means written, not answered: the caller has to read the reply before it
  // sends the next command, because replies are matched by order alone.
  const IoResult r = co_await s.writer->write_all(bytes);
  if (!r.ok()) co_return SessionError::link(r.text());
  co_return std::nullopt;
}

// In cluster mode, the replica proves its node id to its master on this
// link (cluster/peer_proof.h): the master knows its replicas by their ids,
// never by the address a connection comes from, and counts this one for
// WAIT only on the proof. A proof that cannot be given leaves the replica
// served and uncounted; the link goes on either way. One more try with the
// next key the master hands, when the first was refused (the master restarted
// since it handed it).
// Links made again in a row to prove the node id: each waits twice as long,
// up to a minute (one replica session runs at a time in a process).
std::atomic<uint32_t> RELINKS_TO_PROVE{0};

// Asks for a challenge, has the answer made on the pool, sends it and reads the verdict, at most
// twice. Only a failed send or read returns an error; a proof that did not succeed is logged and
// the handshake goes on.
asio::awaitable<std::optional<SessionError>> prove_identity(Session& s) {
  const replication::ClusterLink* link = s.repl().cluster_link.get();
  if (link == nullptr || !link->prove_to_master) co_return std::nullopt;
  // The key of the refused proof, handed to the second try so that the answer can take it into
  // account.
  std::string tried;
  std::string why;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string ask = cmd({"CLUSTER", "PEERNONCE"});
    if (auto e = co_await send(s, ask)) co_return *e;
    Guarded<LineResult> challenge = co_await guarded_line(s.guard("CLUSTER PEERNONCE"), s.reader);
    if (!challenge.ok()) co_return challenge.error;
    const std::string line(trim(challenge.value->line));
    // Runs on a pool thread, so it takes copies of all it needs and touches nothing of the
    // session.
    auto answer = [prove = link->prove_to_master, line, tried] { return prove(line, tried); };
    using Step = std::variant<std::monostate, replication::IdentityProof, std::string>;
    std::variant<Step, std::string> made = co_await on_pool<Step>(s.blocking, std::move(answer));
    // A string at this outer level means the job itself failed; a string inside the Step below
    // means the job ran but could make no proof. Neither is tried again on this link.
    if (std::string* failed = std::get_if<std::string>(&made)) {
      why = *failed;
      break;
    }
    Step& step = std::get<Step>(made);
    if (std::holds_alternative<std::monostate>(step)) co_return std::nullopt;  // a master older than the proof
    if (std::string* none = std::get_if<std::string>(&step)) {
      why = *none;
      s.proof_wanting_key = tried;
      break;
    }
    replication::IdentityProof& proof = std::get<replication::IdentityProof>(step);
    if (auto e = co_await send(s, proof.request)) co_return *e;
    Guarded<LineResult> verdict = co_await guarded_line(s.guard("CLUSTER PEERPROOF"), s.reader);
    if (!verdict.ok()) co_return verdict.error;
    const std::string_view said = trim(verdict.value->line);
    // Success also ends the doubling of the wait, so a later failure starts at one second again.
    if (said == "+OK") {
      RELINKS_TO_PROVE.store(0, std::memory_order_relaxed);
      co_return std::nullopt;
    }
    // Drops the '-' of an error reply, as the text goes into the log line below.
    why = std::string(said.substr(said.starts_with('-') ? 1 : 0));
    // The request has been sent by now, so the key can be moved out of the proof.
    tried = std::move(proof.key);
    s.proof_wanting_key = tried;
  }
  const uint32_t relinks = RELINKS_TO_PROVE.fetch_add(1, std::memory_order_relaxed);
  // `relinks` is the count before this failure: waits of 1, 2, 4, 8, 16 and 32 s, then 60, since 1
  // << 6 is 64 and is cut. Holding the shift at 6 keeps it in range for any count.
  const std::chrono::seconds again(std::min<int64_t>(int64_t{1} << std::min<uint32_t>(relinks, 6), 60));
  // Still unset only when the pool job failed in the first round; the other ways out of the loop
  // have set it.
  if (!s.proof_wanting_key) s.proof_wanting_key = tried;
  s.prove_again_at = std::chrono::steady_clock::now() + again;
  log_at(base::loglevel::WARN, "Replication: Could not prove this replica's cluster node id to its master (" + why +
                                   "): the master serves it but does not count it for WAIT; this replica links again "
                                   "to prove it in " +
                                   std::to_string(again.count()) + " s, or once the master hands it a new key");
  co_return std::nullopt;
}

// The handshake up to the reply to PSYNC and what follows it.
asio::awaitable<SessionOutcome> handshake(Session& s) {
  replication::ReplState& repl = s.repl();

  // Connection.
  Guarded<asio::ip::tcp::socket> sock = co_await guarded_connect(s.guard("connect"), s.host, s.port);
  if (!sock.ok()) co_return sock.error;
  asio::ip::tcp::socket& socket = *sock.value;
  std::error_code ec;
  // Sends small commands at once instead of holding them back to be merged with later ones.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return SessionError::link(ec.message());
  tune_replication_socket(socket.native_handle());
  {
    // The addresses have to be read before the socket is moved into the stream. Failing to read
    // them does not end the session: the peer falls back to the host:port label and the local
    // address is left as it was.
    std::error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    s.peer_addr = pec ? s.master_label : endpoint_text(peer);
    std::error_code lec;
    const auto local = socket.local_endpoint(lec);
    if (!lec) s.local_addr = endpoint_text(local);
  }
  s.writer = tcp_stream(std::move(socket));
  // One reader serves the whole session. It may hold bytes beyond the line it returned, so a
  // second reader on the same link would miss them.
  s.reader = std::make_shared<LinkReader>(s.writer);

  // Authentication.
  const config::in_force::ReplSettings& settings = config::in_force::shared_services().repl;
  // Read anew at each handshake, so changed credentials apply from the next attempt on.
  const std::string auth = settings.master_auth();
  if (!auth.empty()) {
    std::string user = settings.master_user();
    // Without a user name the two-argument form still goes out, naming the user "default".
    if (user.empty()) user = "default";
    const std::string c1 = cmd({"AUTH", user, auth});
    if (auto e = co_await send(s, c1)) co_return *e;
    Guarded<LineResult> r = co_await guarded_line(s.guard("AUTH"), s.reader);
    if (!r.ok()) co_return r.error;
    const std::string& line = r.value->line;
    if (!starts_with(line, "+OK")) {
      std::string_view why = line;
      while (!why.empty() && why.front() == '-') why.remove_prefix(1);
      // A rejected login counts as a link error, so client_loop tries again after a second.
      co_return SessionError::link("master rejected AUTH: " + std::string(why));
    }
  }

  // PING.
  {
    const IoResult w = co_await s.writer->write_all("*1\r\n$4\r\nPING\r\n");
    if (!w.ok()) co_return SessionError::link(w.text());
    Guarded<LineResult> r = co_await guarded_line(s.guard("PING"), s.reader);
    if (!r.ok()) co_return r.error;
    const std::string& line = r.value->line;
    // Told apart from other wrong answers so that the log names the settings to change.
    if (line.size() >= 7 && starts_with(line, "-NOAUTH"))
      co_return SessionError::link(
          "master requires authentication \u2014 set `masterauth` (and `masteruser` for an ACL user) on this replica");
    // PONG may also come as a bulk string. Its second line has to be read off here, or it would be
    // taken for the reply to REPLCONF.
    if (starts_with(line, "$4")) {
      Guarded<LineResult> more = co_await guarded_line(s.guard("PING"), s.reader);
      if (!more.ok()) co_return more.error;
    } else if (!starts_with(line, "+PONG")) {
      co_return SessionError::link("expected PONG, got: " + line);
    }
  }

  // Listening port and capabilities.
  const std::string port_text = std::to_string(announced_port(s));
  const std::string c2 = cmd({"REPLCONF", "listening-port", port_text});
  if (auto e = co_await send(s, c2)) co_return *e;
  if (auto e = co_await expect_ok(s.guard("REPLCONF listening-port"), s.reader)) co_return *e;
  const std::string c3 = cmd({"REPLCONF", "capa", "psync2"});
  if (auto e = co_await send(s, c3)) co_return *e;
  if (auto e = co_await expect_ok(s.guard("REPLCONF capa"), s.reader)) co_return *e;

  // INFO server: how the master propagates expirations, its version, uptime.
  const std::string c4 = cmd({"INFO", "server"});
  if (auto e = co_await send(s, c4)) co_return *e;
  // Stays empty when the master answers with an error or with a length that is no number, such as
  // "$-1". The handshake goes on without the text; only a failed read or an oversized reply ends
  // it.
  std::optional<std::string> info;
  {
    Guarded<LineResult> r = co_await guarded_line(s.guard("INFO server"), s.reader);
    if (!r.ok()) co_return r.error;
    const std::string& line = r.value->line;
    if (starts_with(line, "$")) {
      if (const std::optional<uint64_t> n = decimal64(std::string_view(line).substr(1))) {
        // An INFO text past the line limit is a broken master, not a reason to
        // allocate whatever it announces.
        if (*n > LinkReader::MAX_LINE)
          co_return SessionError::link("INFO server: reply of " + std::to_string(*n) + " bytes is longer than " +
                                       std::to_string(LinkReader::MAX_LINE));
        // The two extra bytes are the line end after the text; left unread, they would be the
        // start of the next reply. The limit above also keeps this sum from overflowing.
        Guarded<std::string> body = co_await guarded_exact(s.guard("INFO server"), s.reader, *n + 2);
        if (!body.ok()) co_return body.error;
        info = base::to_utf8_lossy(*body.value);
      }
    }
  }
  const std::optional<std::string> version = version_in(info);
  // Stored in every session, also as false for an unknown version, so that nothing learnt from an
  // earlier master stays in force.
  repl.master_dd_deletes_docs.store(dd_deleted_by(version), std::memory_order_release);
  // A view into `info`, which must not change while the two expiry checks below use it.
  const std::optional<std::string_view> info_view =
      info ? std::optional<std::string_view>(*info) : std::optional<std::string_view>();
  const bool keys_sent = expiry_propagated_by(info_view);
  repl.master_sends_expired_keys.store(keys_sent, std::memory_order_release);
  if (!keys_sent) {
    log_at(base::loglevel::INFO, "Replication: The master (Velmor " + version.value_or("?") +
                                     ") does not send the deletion of the keys it expires: this replica expires "
                                     "keys itself while it follows it");
    // Set here but never cleared here: a master that does send the deletions leaves the flag as it
    // finds it.
    repl.expires_keys_itself.store(true, std::memory_order_release);
  } else if (!info) {
    log_at(base::loglevel::INFO,
           "Replication: The master did not answer INFO server: it is taken to send the deletion of every key it "
           "expires, and this replica expires none itself");
  }
  s.master_uptime_s = uptime_in(info);
  // Asked separately from the keys, as a master may send the deletion of expired keys without
  // doing so for hash fields.
  const bool fields_sent = field_expiry_propagated_by(info_view);
  repl.master_sends_expired_fields.store(fields_sent, std::memory_order_release);
  if (!fields_sent) {
    log_at(base::loglevel::INFO,
           "Replication: The master does not say it sends the deletion of the hash fields it expires: this replica "
           "expires hash fields itself while it follows it");
    repl.expires_fields_itself.store(true, std::memory_order_release);
  }

  const std::string c5 = cmd({"REPLCONF", "capa", "dataset-digest", "capa", "lost-data"});
  if (auto e = co_await send(s, c5)) co_return *e;
  {
    // The reply is read to keep the order but not looked at: a master that answers with an error
    // is followed all the same, unlike with the two REPLCONF commands above.
    Guarded<LineResult> r = co_await guarded_line(s.guard("REPLCONF capa dataset-digest"), s.reader);
    if (!r.ok()) co_return r.error;
  }

  // Has to come before PSYNC: once that is answered, the link carries the payload or the stream
  // and no more replies to commands.
  if (auto e = co_await prove_identity(s)) co_return *e;

  // PSYNC.
  s.first_point = repl.resync_point();
  s.working_point = s.first_point;
  // Clearing `working_point` records that a full resync was requested; the check on +CONTINUE
  // below relies on it.
  auto psync_full = [&]() -> asio::awaitable<std::optional<SessionError>> {
    s.working_point.reset();
    const std::string c6 = cmd({"PSYNC", "?", "-1"});
    co_return co_await send(s, c6);
  };
  if (!s.working_point) {
    if (auto e = co_await psync_full()) co_return *e;
  } else {
    // The master is asked for the first byte not yet held: with offset 1000 applied, the request
    // names 1001.
    const std::string next = std::to_string(s.working_point->offset + 1);
    const std::string c7 = cmd({"PSYNC", s.working_point->repl_id, next});
    if (auto e = co_await send(s, c7)) co_return *e;
  }
  Guarded<LineResult> reply = co_await guarded_line(s.guard("PSYNC"), s.reader);
  if (!reply.ok()) co_return reply.error;
  std::string line = reply.value->line;
  std::string trimmed(trim(line));

  if (starts_with(trimmed, "+LOSTDATA ")) {
    const std::string lost(trim(std::string_view(trimmed).substr(10)));
    // The guard weighs the number of keys held here against what the master says it lost. A
    // refusal ends the session before any transfer is requested, so the local data stays;
    // otherwise a full resync is asked for.
    const uint64_t keys = count_keys(s.starter->services().store);
    if (std::optional<SessionError> refusal =
            lost_data_refusal(repl, keys, lost, settings.full_sync_guard.load(std::memory_order_acquire)))
      co_return *refusal;
    if (auto e = co_await psync_full()) co_return *e;
    reply = co_await guarded_line(s.guard("PSYNC"), s.reader);
    if (!reply.ok()) co_return reply.error;
    line = reply.value->line;
    trimmed = std::string(trim(line));
  } else if (starts_with(trimmed, "+DIGEST ")) {
    const std::vector<std::string_view> w = words(std::string_view(trimmed).substr(8));
    const std::string id = w.empty() ? std::string() : std::string(w[0]);
    // The reply carries the stream id and then the digest in hex. Without a second word there is
    // nothing to compare, and a full resync follows.
    const std::optional<uint64_t> theirs = w.size() >= 2 ? hex64(w[1]) : std::nullopt;
    std::optional<uint64_t> ours;
    // Hashing the whole dataset takes long, so it is done only for a usable id and digest, and on
    // the pool so that the network thread is not held up.
    if (theirs && id.size() == 40 && s.blocking != nullptr) {
      const store::Store* live = &s.starter->services().store;
      auto digest = [live] { return replication::digest::dataset_digest(*live); };
      std::variant<uint64_t, std::string> d = co_await on_pool<uint64_t>(s.blocking, std::move(digest));
      // If the job failed, `ours` stays empty and the answer is a full resync, as for a differing
      // digest.
      if (d.index() == 0) ours = std::get<0>(d);
    }
    if (theirs && ours && *theirs == *ours && id.size() == 40) {
      log_at(base::loglevel::INFO, "Replication: This dataset is the master's at the start of its stream " + id +
                                       " \u2014 asking to be continued from there");
      // Equal data means standing at the very start of the master's stream: offset 0, so the
      // request below names byte 1 by the same plus-one rule.
      s.working_point = replication::ResyncPoint{id, 0, 0};
      const std::string c8 = cmd({"PSYNC", id, "1"});
      if (auto e = co_await send(s, c8)) co_return *e;
    } else {
      if (auto e = co_await psync_full()) co_return *e;
    }
    // Only one such detour is followed. Another +DIGEST or +LOSTDATA at this point matches neither
    // word expected below and ends the session as a link error.
    reply = co_await guarded_line(s.guard("PSYNC"), s.reader);
    if (!reply.ok()) co_return reply.error;
    line = reply.value->line;
    trimmed = std::string(trim(line));
  }

  // These are views into `trimmed`, which must not be assigned again from here on.
  const std::vector<std::string_view> w = words(trimmed);
  std::string first = w.empty() ? std::string() : std::string(w[0]);
  // Drops every leading '+'; a word made of nothing else becomes empty. Together with the
  // upper-casing below, "+continue" and "CONTINUE" are the same answer.
  first.erase(0, first.find_first_not_of('+') == std::string::npos ? first.size() : first.find_first_not_of('+'));
  for (char& c : first) c = base::ascii_upper(c);

  if (first == "CONTINUE") {
    // After a request for a full resync there is no point to continue from, so this answer cannot
    // be followed.
    if (!s.working_point) co_return SessionError::link("master answered +CONTINUE to a request for a full resync");
    // Stream bytes may have arrived together with the reply line and already sit in the reader.
    // They are the beginning of the stream and would be lost if not taken over.
    s.pending = s.reader->take_buffered();
    // The offset once the pending bytes are applied: 1000 with 14 bytes pending gives 1014.
    s.pending_end_offset = s.working_point->offset + s.pending.size();
    s.stream_db = s.working_point->db;
    // The master may go on under a new 40-character id. The held point is then renamed with its
    // data kept, so that the next PSYNC asks under the id the master now uses.
    if (w.size() >= 2 && w[1].size() == 40 && (s.working_point->repl_id.size() != 40 || w[1] != s.working_point->repl_id)) {
      if (std::optional<replication::ResyncPoint> held = repl.resync_point()) {
        log_at(base::loglevel::INFO,
               "Replication: The master continues " + held->repl_id + " as " + std::string(w[1]));
        repl.rename_resync_point(std::string(w[1]));
      }
    }
    repl.set_stream_origin(repl.cluster_link.master_node_id());
    log_at(base::loglevel::INFO, "Replication: Partial resync: continuing from offset " +
                                     std::to_string(s.working_point->offset) + " \u2014 no dataset transfer");
    note_in_step(repl);
    // Has to finish before the stream is read. A result here ends the session; none means go on.
    if (StepResult r = co_await run_catch_up_deletions(s)) co_return *r;
    co_return co_await run_stream(s);
  }
  // Needs all three words: FULLRESYNC, the stream id and the offset.
  if (first != "FULLRESYNC" || w.size() < 3)
    co_return SessionError::link("expected +FULLRESYNC or +CONTINUE, got: " + line);

  const std::string id(w[1]);
  const std::optional<uint64_t> offset = decimal64(w[2]);
  if (!offset)
    co_return SessionError::link("expected numeric replication offset after FULLRESYNC, got `" + std::string(w[2]) +
                                 "`");
  if (s.announce) log_at(base::loglevel::INFO, "Replication: Full resync from " + id + " offset=" + std::to_string(*offset));
  // Like mark_link_down, writes the phase only while the epoch is still this session's. The phase
  // goes from 1 at the start to 2 here, and back to 0 at the end.
  if (repl.replicaof_epoch.load(std::memory_order_acquire) == s.epoch) repl.sync_phase.store(2, std::memory_order_release);
  repl.session_flag.store(true, std::memory_order_release);
  repl.session_stamp_ms.store(0, std::memory_order_release);
  // Works from `first_point`, because asking for a full resync has cleared `working_point`.
  s.expected_origin = expected_origin(repl, s.first_point, id, base::clock::real_ms());

  Guarded<LineResult> header = co_await guarded_line(s.guard("payload header"), s.reader);
  if (!header.ok()) co_return header.error;
  const std::string& h = header.value->line;
  if (!starts_with(h, "$")) co_return SessionError::link("expected payload bulk header, got: " + h);
  const std::optional<uint64_t> len = decimal64(trim(std::string_view(h).substr(1)));
  // Checked before any of the payload is received. A header without a plain length, such as
  // "$EOF:" and a marker, fails here too.
  if (!len || *len > payload_limit()) co_return SessionError::link("bad payload length: " + h);
  // Only a payload taken in without an end of its own leads on to the stream.
  if (StepResult r = co_await receive_full_sync(s, id, *offset, *len)) co_return *r;
  co_return co_await run_stream(s);
}

}  // namespace

replication::ReplState& Session::repl() const { return starter->repl(); }

bool Session::superseded() const {
  // Any difference counts, not only a higher number: the epoch this session was started with is
  // the only one it may act for.
  return repl().replicaof_epoch.load(std::memory_order_acquire) != epoch;
}

// Sets up the session, runs the handshake with all that follows it and clears up afterwards.
// `starter` and `blocking` are kept as pointers, so both must outlive the call; `streamed` may be
// null.
asio::awaitable<SessionOutcome> run_replication_session(std::string host, uint16_t port, uint64_t epoch,
                                                        const ReplicaStarter& starter, bool announce,
                                                        asio::thread_pool& blocking, bool* streamed) {
  Session s;
  s.host = std::move(host);
  s.port = port;
  s.epoch = epoch;
  s.starter = &starter;
  s.announce = announce;
  s.blocking = &blocking;
  replication::ReplState& repl = s.repl();
  if (!s.superseded()) mark_link_down(s, 1);
  s.master_label = s.host + ":" + std::to_string(s.port);
  const uint64_t t = repl.repl_timeout_secs.load(std::memory_order_acquire);
  // A timeout setting of 0 is taken as one second, so that each step still has time to be
  // answered.
  s.step_timeout = std::chrono::seconds(t == 0 ? 1 : t);

  SessionOutcome out = co_await handshake(s);
  mark_link_down(s, 0);
  // There is no writer when the connection was never made.
  if (s.writer) s.writer->close();
  // Tells client_loop whether the stream was reached, in which case it counts the session as a
  // clean start.
  if (streamed != nullptr) *streamed = s.streamed;
  co_return out;
}

}  // namespace velmor::replica_client
