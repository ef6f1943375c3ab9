#include "cluster/ddl.h"

#include <algorithm>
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
    out.push_back(Target{n.ip, n.client_port});
  }
  return out;
}

bool is_spreading_peer(const clients::ClientInfo& client) noexcept { return client.name == CLIENT_NAME; }

std::string encode(std::span<const std::string_view> argv) { return resp::write::encode_resp_command(argv); }
std::string encode(std::span<const std::string> argv) { return resp::write::encode_resp_command(argv); }

ReplyRead read_reply(peer_link::Reader& reader) { return read_at(reader, 0); }

std::optional<Failure> run_on(const std::string& address, uint16_t port, const std::string& user,
                              const std::string& password, const clients::PeerMarks& marks,
                              std::span<const std::string> argv) {
  std::variant<peer_link::Connection, std::string> opened = peer_link::Connection::open(address, port, TIMEOUT_MS);
  if (std::string* failure = std::get_if<std::string>(&opened)) return Failure{std::move(*failure)};
  peer_link::Connection& conn = std::get<peer_link::Connection>(opened);

  // Everything goes out in one write; the replies come back in order.
  std::string request;
  std::size_t replies = 2;
  if (!password.empty()) {
    request += resp::write::encode_resp_command({"AUTH", user.empty() ? std::string_view("default") : user, password});
    ++replies;
  }
  request += resp::write::encode_resp_command({"CLIENT", "SETNAME", CLIENT_NAME});
  if (!marks.empty()) {
    request += encode(peer_marks::command(marks));
    ++replies;
  }
  request += encode(argv);
  // Not all of it written: the command, last, never arrived whole, and a
  // master runs no part of a request.
  if (std::optional<std::string> failure = conn.write_all(request)) return Failure{std::move(*failure)};

  // The first refusal of a request before the command: the likely cause
  // when the command fails too.
  std::optional<std::string> before;
  for (std::size_t i = 0; i < replies; ++i) {
    ReplyRead r = read_reply(conn);
    if (r.kind == ReplyRead::Kind::plain) continue;
    // The whole request is there: the master may have run the command, or
    // run it yet, whatever became of its answer.
    if (r.kind == ReplyRead::Kind::transport) return Failure{std::move(r.text), true};
    if (i + 1 < replies) {
      if (!before) before = std::move(r.text);
      continue;
    }
    // A replica that cannot take it needs nothing more: its master spreads
    // it to it. A master that already has the change says so without an
    // error (IN_PLACE).
    if (code_word_is(r.text, "READONLY")) continue;
    return Failure{before ? std::move(*before) : std::move(r.text)};
  }
  return std::nullopt;
}

bool changed_on(const std::string& address, uint16_t port, const std::string& user, const std::string& password,
                std::span<const std::string> argv) {
  std::variant<peer_link::Connection, std::string> opened = peer_link::Connection::open(address, port, TIMEOUT_MS);
  if (std::holds_alternative<std::string>(opened)) return false;
  peer_link::Connection& conn = std::get<peer_link::Connection>(opened);
  std::string request;
  std::size_t replies = 1;
  if (!password.empty()) {
    request += resp::write::encode_resp_command({"AUTH", user.empty() ? std::string_view("default") : user, password});
    ++replies;
  }
  std::vector<std::string> check = {"CLUSTER", "SCHEMACHECK"};
  check.insert(check.end(), argv.begin(), argv.end());
  request += encode(check);
  if (conn.write_all(request)) return false;
  std::string raw;
  for (std::size_t i = 0; i + 1 < replies; ++i)
    if (read_reply(conn).kind != ReplyRead::Kind::plain) return false;
  if (conn.read_line(raw)) return false;
  return trim_trailing_space(raw) == "+" + std::string(CHANGED);
}

std::shared_ptr<Forward> Forward::start(const ClusterState& cluster, const replication::ReplState& repl,
                                        std::span<const std::string_view> argv, const clients::PeerMarks& marks) {
  auto to = std::make_shared<const std::vector<Target>>(targets(cluster));
  if (to->empty()) return nullptr;
  auto [user, password] = repl.credentials();
  std::shared_ptr<Forward> f(new Forward());
  f->to_ = to;
  f->args_ = std::make_shared<const std::vector<std::string>>(argv.begin(), argv.end());
  f->user_ = user;
  f->password_ = password;
  f->command_ = argv.empty() ? std::string() : lossy_upper(argv[0]);
  f->workers_ = peer_workers::Workers<std::optional<Failure>>::start(
      to->size(),
      [to, args = f->args_, marks, user = std::move(user),
       password = std::move(password)](std::size_t i) -> std::optional<Failure> {
        const Target& t = (*to)[i];
        std::optional<Failure> failure = run_on(t.address, t.port, user, password, marks, *args);
        if (failure) failure->text = t.address + ":" + std::to_string(t.port) + " (" + failure->text + ")";
        return failure;
      },
      std::optional<Failure>(Failure{"panicked"}),
      [to](std::size_t i, std::string_view what) -> std::optional<Failure> {
        const Target& t = (*to)[i];
        return Failure{t.address + ":" + std::to_string(t.port) + " (no thread to reach it: " + std::string(what) +
                       ")"};
      });
  return f;
}

bool Forward::applied_everywhere() {
  for (const std::optional<Failure>& r : workers_->results())
    if (r) return false;
  return true;
}

void Forward::start_checks() {
  checks_started_ = true;
  if (!applied_everywhere()) return;
  checks_ = peer_workers::Workers<bool>::start(
      to_->size(),
      [to = to_, args = args_, user = user_, password = password_](std::size_t i) {
        const Target& t = (*to)[i];
        return changed_on(t.address, t.port, user, password, *args);
      },
      false, [](std::size_t, std::string_view) { return false; });
}

bool Forward::done() {
  if (!workers_->done()) return false;
  if (!checks_started_) start_checks();
  return checks_ == nullptr || checks_->done();
}

std::optional<std::string> Forward::result(const std::function<bool()>& holds_here) {
  workers_->wait();
  std::vector<std::string> failed, unknown;
  for (std::optional<Failure>& r : workers_->results())
    if (r) (r->unknown ? unknown : failed).push_back(r->text);
  const auto joined = [](const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) out += "; ";
      out += texts[i];
    }
    return out;
  };
  const std::string others = " of the other " + std::to_string(workers_->size()) + " master(s)";
  if (!failed.empty() || !unknown.empty()) {
    std::string message = "ERR " + command_ + " was applied on this node";
    if (!failed.empty()) message += " but not on " + std::to_string(failed.size()) + others + ": " + joined(failed);
    if (!unknown.empty())
      message += "; whether it was applied on " + std::to_string(unknown.size()) + others +
                 " is unknown, and they may still apply it: " + joined(unknown);
    return message + ". Run it again once they are reachable; where it was applied, a repeat changes nothing";
  }
  if (!checks_started_) start_checks();
  if (checks_) checks_->wait();
  std::vector<std::string> changed;
  if (!holds_here()) changed.emplace_back("this node");
  if (checks_)
    for (std::size_t i = 0; i < to_->size(); ++i)
      if (checks_->results()[i]) changed.push_back((*to_)[i].address + ":" + std::to_string((*to_)[i].port));
  if (changed.empty()) return std::nullopt;
  return "ERR " + command_ +
         " was applied on every master, but a change from elsewhere to what it names came in while it spread, and "
         "it no longer holds on " +
         std::to_string(changed.size()) + " of the " + std::to_string(to_->size() + 1) + " masters: " +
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
