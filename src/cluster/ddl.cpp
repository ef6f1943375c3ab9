#include "cluster/ddl.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "base/text.h"
#include "cluster/peer_marks.h"
#include "resp/write.h"

namespace velmor::cluster::ddl {

namespace {

std::string lossy_upper(std::string_view bytes) {
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Whether an error's first word, its code word, is `code`: the words after
// it may be a client's.
bool code_word_is(std::string_view error_text, std::string_view code) {
  return error_text.starts_with(code) && (error_text.size() == code.size() || error_text[code.size()] == ' ');
}

ReplyRead transport(std::string text) { return ReplyRead{ReplyRead::Kind::transport, std::move(text)}; }

ReplyRead read_at(peer_link::Reader& reader, uint32_t depth) {
  // Schema commands are answered with flat replies; the bound only keeps a
  // confused peer from driving the recursion down the stack.
  if (depth > MAX_DEPTH) return transport("a reply nested too deep");
  std::string raw;
  if (std::optional<std::string> failure = reader.read_line(raw)) return transport(std::move(*failure));
  const std::string_view line = trim_trailing_space(raw);
  if (line.empty()) return transport("unexpected reply: ");
  const std::string_view rest = line.substr(1);
  switch (line[0]) {
    case '+':
    case ':':
    case ',':
    case '#':
    case '_':
      return {};
    case '-':
      return ReplyRead{ReplyRead::Kind::peer_error, std::string(rest)};
    case '$': {
      const std::optional<int64_t> len = base::read_signed(rest);
      if (!len) return transport("bad reply");
      if (*len < 0) return {};
      // The payload and its line end are skipped, never kept.
      if (std::optional<std::string> failure = reader.read_exact(static_cast<uint64_t>(*len) + 2, nullptr))
        return transport(std::move(*failure));
      return {};
    }
    case '*':
    case '~':
    case '%': {
      const std::optional<int64_t> parsed = base::read_signed(rest);
      if (!parsed) return transport("bad reply");
      int64_t count = *parsed;
      if (line[0] == '%' && count > 0) count = count > INT64_MAX / 2 ? INT64_MAX : count * 2;
      for (int64_t i = 0; i < count; ++i) {
        ReplyRead element = read_at(reader, depth + 1);
        if (element.kind != ReplyRead::Kind::plain) return element;
      }
      return {};
    }
    default:
      return transport("unexpected reply: " + std::string(line));
  }
}

}  // namespace

std::string_view trim_trailing_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = base::next_code_point(text, i);
    if (!base::is_unicode_space(c)) end = i;
  }
  return text.substr(0, end);
}

bool names_missing_index(std::string_view error_text) { return code_word_is(error_text, "SEARCH_INDEX_NOT_FOUND"); }

std::vector<Target> targets(const ClusterState& cluster) {
  const NodeId me = cluster.my_node_id();
  std::vector<Target> out;
  lock_order::Read r(cluster.nodes_lock);
  for (const auto& [id, n] : cluster.nodes) {
    if (id == me || !n.has(MASTER) || n.has(HANDSHAKE)) continue;
    if (n.ip.empty() || n.client_port == 0) continue;
    out.push_back(Target{n.ip, n.client_port, id});
  }
  return out;
}

std::optional<peer_proof::Standing> spreading_claim(const clients::ClientInfo& client) {
  if (client.name != CLIENT_NAME || (client.peer_node.empty() && !client.peer_older)) return std::nullopt;
  return peer_proof::standing_of(client);
}

bool is_spreading_peer(const ClusterState& cluster, clients::ClientRegistryInner& registry, uint64_t client_id) {
  const std::optional<peer_proof::Standing> claim =
      registry.update(client_id, [](const clients::ClientInfo& c) { return spreading_claim(c); }).value_or(std::nullopt);
  return claim && peer_proof::is_a_node(cluster, *claim);
}

std::string encode(std::span<const std::string_view> argv) { return resp::write::encode_resp_command(argv); }
std::string encode(std::span<const std::string> argv) { return resp::write::encode_resp_command(argv); }

ReplyRead read_reply(peer_link::Reader& reader) { return read_at(reader, 0); }

namespace {

// What one master came to: why it did not take the command, or that it is
// a replica by its own word.
struct Ran {
  std::optional<Failure> failure;
  bool replica = false;
};

// run_on over a connection already open; it stays open.
Ran run_over(peer_link::Connection& conn, const Target& target, const peer_proof::Prover& prover,
             const std::string& user, const std::string& password, const clients::PeerMarks& marks,
             std::span<const std::string> argv) {
  // The marks and the command go out only once the proof held, so that
  // nothing of them runs on a connection that is not this node's there. The
  // first refusal before the proof is the likely cause when it fails too.
  peer_proof::Opened opened = peer_proof::open_on(conn, prover, target.id, {user, password, CLIENT_NAME});
  if (std::string* failure = std::get_if<std::string>(&opened.proved))
    return Ran{Failure{opened.refused_before && !opened.cut_before ? std::move(*opened.refused_before)
                                                                   : std::move(*failure)}};
  std::variant<peer_proof::Proved, std::string>& proved = opened.proved;
  std::optional<std::string>& refused_before = opened.refused_before;
  // A replica by its own word is no master to ask: its master spreads to it.
  if (std::get<peer_proof::Proved>(proved).replica) return Ran{std::nullopt, true};

  std::string request;
  std::size_t replies = 1;
  if (!marks.empty()) {
    request += encode(peer_marks::command(marks));
    ++replies;
  }
  request += encode(argv);
  // Not all of it written: the command, last, never arrived whole, and a
  // master runs no part of a request.
  if (std::optional<std::string> failure = conn.write_all(request)) return Ran{Failure{std::move(*failure)}};

  bool refused_marks = false;
  for (std::size_t i = 0; i < replies; ++i) {
    ReplyRead r = read_reply(conn);
    if (r.kind == ReplyRead::Kind::plain) continue;
    // The whole request is there: the master may have run the command, or
    // run it yet, whatever became of its answer.
    if (r.kind == ReplyRead::Kind::transport) return Ran{Failure{std::move(r.text), true}};
    if (i + 1 < replies) {
      // A master that refuses the marks (one that predates them) runs the
      // command by the client's words alone, which may then stand for
      // something else there: whatever it answers, it did not take the
      // command as this master ran it.
      refused_marks = true;
      if (!refused_before) refused_before = std::move(r.text);
      continue;
    }
    // A replica that cannot take it needs nothing more: its master spreads
    // it to it. A master that already has the change says so without an
    // error (IN_PLACE).
    if (code_word_is(r.text, "READONLY")) return Ran{std::nullopt, true};
    return Ran{Failure{refused_before ? std::move(*refused_before) : std::move(r.text)}};
  }
  if (refused_marks) return Ran{Failure{std::move(*refused_before)}};
  return {};
}

// Whether the master on `conn` answers that what the command makes no
// longer holds there (CLUSTER SCHEMACHECK). One that cannot be asked, or
// does not know the check, gives false.
bool changed_over(peer_link::Connection& conn, std::span<const std::string> argv) {
  std::vector<std::string> check = {"CLUSTER", "SCHEMACHECK"};
  check.insert(check.end(), argv.begin(), argv.end());
  if (conn.write_all(encode(check))) return false;
  std::string raw;
  if (conn.read_line(raw)) return false;
  return trim_trailing_space(raw) == "+" + std::string(CHANGED);
}

std::string where(const Target& t) { return t.address + ":" + std::to_string(t.port); }

}  // namespace

std::optional<Failure> run_on(const Target& target, const peer_proof::Prover& prover, const std::string& user,
                              const std::string& password, const clients::PeerMarks& marks,
                              std::span<const std::string> argv) {
  std::variant<peer_link::Connection, std::string> opened =
      peer_link::Connection::open(target.address, target.port, TIMEOUT_MS);
  if (std::string* failure = std::get_if<std::string>(&opened)) return Failure{std::move(*failure)};
  return run_over(std::get<peer_link::Connection>(opened), target, prover, user, password, marks, argv).failure;
}

// What the workers of one forward share: how many have not yet applied the
// command (or failed to), and whether one failed. A worker's check waits
// until every one has applied it, so that it sees what every other master
// did first.
struct Forward::Applying {
  explicit Applying(std::size_t n) : left(n) {}
  std::atomic<std::size_t> left;
  std::atomic<bool> failed{false};

  void arrive(bool failure) noexcept {
    if (failure) failed.store(true, std::memory_order_relaxed);
    left.fetch_sub(1, std::memory_order_acq_rel);
    left.notify_all();
  }
  // Whether every worker applied it, once all have answered.
  bool all_applied() const noexcept {
    for (std::size_t v = left.load(std::memory_order_acquire); v != 0; v = left.load(std::memory_order_acquire))
      left.wait(v, std::memory_order_acquire);
    return !failed.load(std::memory_order_relaxed);
  }
};

std::shared_ptr<Forward> Forward::start(const ClusterState& cluster, const replication::ReplState& repl,
                                        std::span<const std::string_view> argv, const clients::PeerMarks& marks) {
  auto to = std::make_shared<const std::vector<Target>>(targets(cluster));
  if (to->empty()) return nullptr;
  auto [user, password] = repl.credentials();
  auto args = std::make_shared<const std::vector<std::string>>(argv.begin(), argv.end());
  auto applying = std::make_shared<Applying>(to->size());
  std::shared_ptr<Forward> f(new Forward());
  f->command_ = argv.empty() ? std::string() : lossy_upper(argv[0]);
  f->marks_ = marks;
  f->to_ = to;
  f->workers_ = peer_workers::Workers<Reached>::start(
      to->size(),
      [to, args, applying, marks, prover = peer_proof::Prover::of(cluster), user = std::move(user),
       password = std::move(password)](std::size_t i) {
        const Target& t = (*to)[i];
        Reached r;
        // Counted off however this ends, as failed unless it applied it.
        struct Arrival {
          Applying& applying;
          bool arrived = false;
          void now(bool failure) {
            if (!arrived) applying.arrive(failure);
            arrived = true;
          }
          ~Arrival() { now(true); }
        } arrival{*applying};
        std::variant<peer_link::Connection, std::string> opened =
            peer_link::Connection::open(t.address, t.port, TIMEOUT_MS);
        if (std::string* failure = std::get_if<std::string>(&opened)) {
          r.failure = Failure{std::move(*failure)};
        } else {
          Ran ran = run_over(std::get<peer_link::Connection>(opened), t, prover, user, password, marks, *args);
          r.failure = std::move(ran.failure);
          r.replica = ran.replica;
        }
        if (r.failure) r.failure->text = where(t) + " (" + r.failure->text + ")";
        arrival.now(r.failure.has_value());
        if (!r.failure && !r.replica && applying->all_applied())
          r.changed = changed_over(std::get<peer_link::Connection>(opened), *args);
        return r;
      },
      Reached{Failure{"panicked"}},
      [to, applying](std::size_t i, std::string_view what) {
        applying->arrive(true);
        return Reached{Failure{where((*to)[i]) + " (no thread to reach it: " + std::string(what) + ")"}};
      });
  return f;
}

std::optional<std::string> Forward::result(const std::function<bool()>& holds_here) {
  workers_->wait();
  std::vector<std::string> failed, unknown, changed;
  // Masters by their own word: a replica another master still lists as one
  // is no master that missed the change, nor one where it must hold.
  std::size_t masters = 0;
  for (Reached& r : workers_->results()) {
    if (r.failure) (r.failure->unknown ? unknown : failed).push_back(r.failure->text);
    if (!r.replica) ++masters;
  }
  const auto joined = [](const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) out += "; ";
      out += texts[i];
    }
    return out;
  };
  const std::string others = " of the other " + std::to_string(masters) + " master(s)";
  if (!failed.empty() || !unknown.empty()) {
    std::string message = "ERR " + command_ + " was applied on this node";
    if (!failed.empty()) message += " but not on " + std::to_string(failed.size()) + others + ": " + joined(failed);
    if (!unknown.empty())
      message += "; whether it was applied on " + std::to_string(unknown.size()) + others +
                 " is unknown, and they may still apply it: " + joined(unknown);
    return message + ". Run it again once they are reachable; where it was applied, a repeat changes nothing";
  }
  if (!holds_here()) changed.emplace_back("this node");
  for (std::size_t i = 0; i < to_->size(); ++i)
    if (workers_->results()[i].changed) changed.push_back(where((*to_)[i]));
  if (changed.empty()) return std::nullopt;
  return "ERR " + command_ +
         " was applied on every master, but a change from elsewhere to what it names came in while it spread, and "
         "it no longer holds on " +
         std::to_string(changed.size()) + " of the " + std::to_string(masters + 1) + " masters: " +
         joined(changed) + ". Run it again to make them alike";
}

std::optional<std::string> forward(const ClusterState& cluster, const replication::ReplState& repl,
                                   std::span<const std::string_view> argv, const clients::PeerMarks& marks,
                                   const std::function<bool()>& holds_here) {
  std::shared_ptr<Forward> f = Forward::start(cluster, repl, argv, marks);
  if (!f) return std::nullopt;
  return f->result(holds_here);
}

}  // namespace velmor::cluster::ddl
