/*
 * Answers a search from the documents of the cluster's masters. fan_out has start_fan_out pick the
 * targets with others and run ask_once against them in parallel; gather then turns the answers
 * into one FanOut, which carries either replies or a joined error. ask_once opens and proves a
 * connection, sends marks and command in one write, and parses what comes back with
 * read_reply_within. On a context with parking the running fan-out stays in the thread-local
 * HELD_FANOUTS until a later call with the same key collects it; without parking the call blocks.
 * The encode and decode functions fix the layout that carries a shard's timed-out flag.
 */
#include "cluster/search_fanout.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "cluster/peer_marks.h"
#include "cluster/peer_workers.h"
#include "command_context/held_results.h"
#include "replication/state.h"
#include "resp/write.h"
#include "sync/command_gate.h"
#include "sync/write_gate.h"

namespace velmor::cluster::search {

namespace {

using Fanned = peer_workers::Workers<Answer>;

std::string where(const Target& t) { return t.address + ":" + std::to_string(t.port); }

std::string bad_reply(std::string_view line) { return "bad reply: " + std::string(line); }

// The callback copies the claim out of the registry, and is_a_node judges the copy after update
// has returned. When update yields nothing, value_or folds that into "no claim" and the answer is
// false.
bool from_coordinator(const command_context::CommandContext& ctx) {
  const std::optional<peer_proof::Standing> claim =
      ctx.services.registry->update(ctx.client_id, [](const clients::ClientInfo& c) { return coordinator_claim(c); })
          .value_or(std::nullopt);
  return claim && peer_proof::is_a_node(*ctx.services.cluster, *claim);
}

// Starts the workers and returns without waiting, or returns null when there is no other master.
// What the workers read is copied into shared const objects that the job captures, because a held
// request returns before they finish; the job must not capture ctx or refer to the caller's
// arguments.
std::shared_ptr<Fanned> start_fan_out(const command_context::CommandContext& ctx, std::vector<std::string> asked,
                                      const clients::PeerMarks& marks, const JudgedIndex* judged) {
  auto to = std::make_shared<const std::vector<Target>>(others(*ctx.services.cluster));
  if (to->empty()) return nullptr;
  // Whose documents are answered for already: a replica of one of them that
  // another master still lists as a master would answer them twice.
  std::vector<NodeId> answered = {ctx.services.cluster->my_node_id()};
  // On a replica, this node's own part already stands for its master's shard, so another replica
  // of that master would count the same documents twice.
  if (std::optional<NodeId> master = ctx.services.cluster->my_master()) answered.push_back(*master);
  for (const Target& t : *to) answered.push_back(t.id);
  auto answering = std::make_shared<const std::vector<NodeId>>(std::move(answered));
  auto [user, password] = ctx.services.repl->credentials();
  auto creds = std::make_shared<const Credentials>(Credentials{std::move(user), std::move(password)});
  auto args = std::make_shared<const std::vector<std::string>>(std::move(asked));
  auto asks = std::make_shared<const clients::PeerMarks>(marks);
  std::shared_ptr<const std::vector<std::string>> definition;
  // An empty definition leaves the pointer null, which switches off the repair step in the job
  // below.
  if (judged != nullptr && !judged->definition.empty())
    definition = std::make_shared<const std::vector<std::string>>(judged->definition);
  const uint64_t db = ctx.db;
  // Result i belongs to target i. The fixed answer and the callback after the job both hold a
  // string, the failure alternative of Answer, so gather counts a target that got no real answer
  // as failed instead of passing over it.
  return Fanned::start(
      to->size(),
      [to, creds, args, asks, definition, db, answering, prover = peer_proof::Prover::of(*ctx.services.cluster)](
          std::size_t i) -> Answer {
        const Target& t = (*to)[i];
        Answer a = ask_once(t, prover, *creds, db, *asks, *args, *answering);
        const std::string* failure = std::get_if<std::string>(&a);
        // The repair runs when the failure names a missing index and a definition is at hand. If
        // the master refuses the definition, that refusal is reported in place of the first error,
        // since it says why the repair did not work.
        if (failure != nullptr && definition && ddl::names_missing_index(*failure)) {
          if (std::optional<ddl::Failure> refused =
                  ddl::run_on(t, prover, creds->user, creds->password, {}, *definition))
            return where(t) + " (" + refused->text + ")";
          base::loglevel::log_at(base::loglevel::INFO,
                                 "Cluster: gave " + where(t) + " the definition of an index it lacked");
          // The second ask opens and proves a new connection. Its answer is final: another
          // missing-index error is reported as a failure, so the job cannot loop.
          a = ask_once(t, prover, *creds, db, *asks, *args, *answering);
        }
        // The target is put in front of the text, as in "host:port (connection closed)", because
        // gather joins the failures of several masters into one message.
        if (std::string* f = std::get_if<std::string>(&a)) return where(t) + " (" + *f + ")";
        return a;
      },
      Answer(std::string("panicked")),
      [to](std::size_t i, std::string_view what) -> Answer {
        return where((*to)[i]) + " (no thread to reach it: " + std::string(what) + ")";
      });
}

// Waits for the workers and moves their answers out, so a fan-out can be gathered once.
// AnsweredElsewhere matches neither branch and is dropped: with three targets, one of them such a
// replica, a success has two replies.
FanOut gather(Fanned& workers) {
  workers.wait();
  FanOut out;
  std::vector<std::string> failed;
  for (Answer& a : workers.results()) {
    if (std::string* f = std::get_if<std::string>(&a)) {
      failed.push_back(std::move(*f));
    } else if (Reply* r = std::get_if<Reply>(&a)) {
      out.replies.push_back(std::move(*r));
    }
  }
  if (failed.empty()) return out;
  std::string joined;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (i != 0) joined += "; ";
    joined += failed[i];
  }
  // One failure discards the replies that did arrive, so a caller cannot pass off a partial result
  // as complete. With three masters asked and one down, the message counts 1 and replies is empty.
  out.replies.clear();
  out.error = "ERR the search could not be answered by " + std::to_string(failed.size()) +
              " of the cluster's masters: " + joined;
  return out;
}

FanOut held_out() {
  FanOut out;
  out.held = true;
  return out;
}

// A fan-out started by a request whose connection's worker serves others
// meanwhile; the request's re-runs collect it.
struct HeldFanOut {
  std::shared_ptr<Fanned> workers;

  // take goes through gather, which waits, so on an event loop it belongs after ready has returned
  // true.
  bool ready() const noexcept { return workers->done(); }
  FanOut take() { return gather(*workers); }
};
// This worker's held fan-outs, matched by the client's words and the words
// asked of the masters; a connection stays on its worker.
thread_local command_context::HeldResults<FanOut, HeldFanOut> HELD_FANOUTS;

}  // namespace

Reply Reply::of_integer(int64_t v) {
  Reply r;
  r.kind = Kind::Integer;
  r.integer = v;
  return r;
}
Reply Reply::of_bulk(std::string b) {
  Reply r;
  r.kind = Kind::Bulk;
  r.bytes = std::move(b);
  return r;
}
// The single form of nil: read_reply_within returns it for a negative bulk length and for a
// negative array count alike.
Reply Reply::nil_bulk() {
  Reply r;
  r.kind = Kind::Bulk;
  r.nil = true;
  return r;
}
Reply Reply::of_simple(std::string text) {
  Reply r;
  r.kind = Kind::Simple;
  r.bytes = std::move(text);
  return r;
}
Reply Reply::of_error(std::string text) {
  Reply r;
  r.kind = Kind::Error;
  r.bytes = std::move(text);
  return r;
}
Reply Reply::of_array(std::vector<Reply> elements) {
  Reply r;
  r.kind = Kind::Array;
  r.elements = std::move(elements);
  return r;
}

std::optional<std::string> Reply::text() const {
  switch (kind) {
    case Kind::Integer:
      return std::to_string(integer);
    case Kind::Bulk:
      if (nil) return std::nullopt;
      return base::to_utf8_lossy(bytes);
    case Kind::Simple:
      return bytes;
    case Kind::Error:
    case Kind::Array:
      return std::nullopt;
  }
  return std::nullopt;
}

// The flag and gate tests come before the client lookup and the walk of the node table. The
// coordinator test is what stops recursion: without it a master that was asked would ask the
// others again.
bool coordinates(const command_context::CommandContext& ctx) {
  const ClusterState& cluster = *ctx.services.cluster;
  if (!cluster.enabled.load(std::memory_order_relaxed)) return false;
  if (sync::write_gate::DEPTH != 0 || sync::command_gate::ALONE) return false;
  if (from_coordinator(ctx)) return false;
  // The list is built just to see whether it is empty. fan_out takes a new one, so it may still
  // find no target if the table changed in between, and then returns an empty result.
  return !others(cluster).empty();
}

// The name alone proves nothing, since a client can give itself any name with CLIENT SETNAME;
// without a recorded peer standing the connection counts as an ordinary client's.
std::optional<peer_proof::Standing> coordinator_claim(const clients::ClientInfo& client) {
  if (client.name != CLIENT_NAME || (client.peer_node.empty() && !client.peer_older)) return std::nullopt;
  return peer_proof::standing_of(client);
}

bool is_forwarded(const command_context::CommandContext& ctx) {
  return ctx.services.cluster->enabled.load(std::memory_order_relaxed) && from_coordinator(ctx);
}

// This node's id and its master are copied before nodes_lock is taken. The master is left out
// because its replica answers from its own copy of those documents.
std::vector<Target> others(const ClusterState& cluster) {
  const NodeId me = cluster.my_node_id();
  const std::optional<NodeId> master = cluster.my_master();
  std::vector<Target> out;
  lock_order::Read r(cluster.nodes_lock);
  for (const auto& [id, n] : cluster.nodes) {
    if (id == me || (master && id == *master)) continue;
    if (!n.has(MASTER) || n.has(HANDSHAKE) || n.ip.empty() || n.client_port == 0) continue;
    out.push_back(Target{n.ip, n.client_port, id});
  }
  return out;
}

SlotSet served_slots(const ClusterState& cluster) {
  const NodeId me = cluster.my_node_id();
  const std::optional<NodeId> master = cluster.my_master();
  SlotSet set{};
  lock_order::Read r(cluster.slots_lock);
  const SlotOwners& owners = *cluster.slots;
  for (uint32_t s = 0; s < SLOTS; ++s) {
    const std::optional<NodeId>& owner = owners[s];
    // Slot 130 is bit 2 of word 2. A slot without an owner keeps the zero that set{} gave it, so
    // it counts as not served.
    if (owner && (*owner == me || (master && *owner == *master))) set[s / 64] |= uint64_t{1} << (s % 64);
  }
  return set;
}

std::string encode(std::span<const std::string> argv) { return ddl::encode(argv); }

// Parses by recursion, one level for each nested array. Depth 32 is still read and 33 is refused,
// which bounds the stack a peer can make this use. After a failure the reader may stand in the
// middle of a reply, so the connection must not be used for another one.
std::variant<Reply, std::string> read_reply_within(peer_link::Reader& reader, uint32_t depth) {
  if (depth > MAX_DEPTH) return std::string("a reply nested too deep");
  std::string line;
  if (std::optional<std::string> failure = reader.read_line(line)) return std::move(*failure);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Must come before the type byte is looked at: substr(1) throws on an empty string.
  if (line.empty()) return std::string("unexpected reply: ");
  const std::string_view rest = std::string_view(line).substr(1);
  switch (line[0]) {
    case '+':
      return Reply::of_simple(std::string(rest));
    case '-':
      return Reply::of_error(std::string(rest));
    case ':': {
      const std::optional<int64_t> v = base::read_signed(rest);
      if (!v) return bad_reply(line);
      return Reply::of_integer(*v);
    }
    case '$': {
      const std::optional<int64_t> len = base::read_signed(rest);
      // The upper bound is tested before the payload is read, so a huge announced length is
      // refused at once and adding 2 below cannot overflow.
      if (!len || *len > MAX_BULK) return bad_reply(line);
      if (*len < 0) return Reply::nil_bulk();
      std::string payload;
      // The payload is followed by CR LF: for length 3 five bytes are read and the resize keeps
      // three. Left unread, those two bytes would be taken for the start of the next reply.
      if (std::optional<std::string> failure = reader.read_exact(static_cast<uint64_t>(*len) + 2, &payload))
        return std::move(*failure);
      payload.resize(static_cast<std::size_t>(*len));
      return Reply::of_bulk(std::move(payload));
    }
    case '*': {
      const std::optional<int64_t> count = base::read_signed(rest);
      if (!count) return bad_reply(line);
      if (*count < 0) return Reply::nil_bulk();
      // A peer's count costs memory only as its elements really arrive.
      std::vector<Reply> elements;
      // A count of 1000000 reserves room for 1024 elements; beyond that the vector grows as
      // elements are parsed.
      elements.reserve(static_cast<std::size_t>(std::min<int64_t>(*count, MAX_RESERVED)));
      for (int64_t i = 0; i < *count; ++i) {
        std::variant<Reply, std::string> element = read_reply_within(reader, depth + 1);
        if (std::string* failure = std::get_if<std::string>(&element)) return std::move(*failure);
        elements.push_back(std::move(std::get<Reply>(element)));
      }
      return Reply::of_array(std::move(elements));
    }
    default:
      return "unexpected reply: " + line;
  }
}

// An Error reply, whether to the marks or to the command, comes back as the failure string without
// its leading "-". start_fan_out relies on that when it looks for a missing index in the text.
Answer ask_once(const Target& target, const peer_proof::Prover& prover, const Credentials& credentials, uint64_t db,
                const clients::PeerMarks& marks, std::span<const std::string> argv, std::span<const NodeId> answering) {
  std::variant<peer_link::Connection, std::string> opened =
      peer_link::Connection::open(target.address, target.port, TIMEOUT_MS);
  if (std::string* failure = std::get_if<std::string>(&opened)) return std::move(*failure);
  peer_link::Connection& conn = std::get<peer_link::Connection>(opened);

  // The marks and the command go out only once the proof held, so that the
  // command never runs there as a client's.
  peer_proof::Opened proof =
      peer_proof::open_on(conn, prover, target.id, {credentials.user, credentials.password, CLIENT_NAME, db});
  if (proof.refused_before) return std::move(*proof.refused_before);
  // Ruling out the string here is what lets std::get below take the Proved alternative without
  // throwing.
  if (std::string* failure = std::get_if<std::string>(&proof.proved)) return std::move(*failure);
  std::variant<peer_proof::Proved, std::string>& proved = proof.proved;
  // Returns before marks or command are written. A replica whose master is not in the answering
  // list is still asked, since otherwise nobody would answer for that shard.
  if (const peer_proof::Proved& p = std::get<peer_proof::Proved>(proved);
      p.replica && std::find(answering.begin(), answering.end(), p.master) != answering.end())
    return AnsweredElsewhere{};

  std::string request;
  // Counts the replies to read. Marks and command are sent together and answered in order, so with
  // marks there are two: the first is checked for an error and dropped, the second is returned.
  std::size_t replies = 1;
  if (!marks.empty()) {
    request += encode(peer_marks::command(marks));
    ++replies;
  }
  request += encode(argv);
  if (std::optional<std::string> failure = conn.write_all(request)) return std::move(*failure);
  for (std::size_t i = 0; i < replies; ++i) {
    std::variant<Reply, std::string> r = read_reply_within(conn, 0);
    if (std::string* failure = std::get_if<std::string>(&r)) return std::move(*failure);
    Reply& reply = std::get<Reply>(r);
    // Tests the outermost reply; an Error nested inside an array stays in the reply handed to the
    // caller.
    if (reply.kind == Reply::Kind::Error) return std::move(reply.bytes);
    if (i + 1 == replies) return std::move(reply);
  }
  return std::string("connection closed");  // not reached: the loop returns at its last turn
}

// The page is appended as it is, so it must already be one complete encoded reply; otherwise the
// two-element header would not match what follows.
std::string encode_search(std::string_view page, bool timed_out) {
  std::string out = "*2\r\n";
  out += page;
  out += timed_out ? ":1\r\n" : ":0\r\n";
  return out;
}

// The leading two-element header and the trailing integer are written under the same condition and
// must stay paired. A row of 3 fields is announced as 6 elements, name and value in turn.
std::string encode_rows(std::span<const Row> rows, std::optional<bool> timed_out) {
  std::string out;
  if (timed_out) out = "*2\r\n";
  out.push_back('*');
  resp::write::push_decimal(out, rows.size());
  out += "\r\n";
  for (const Row& row : rows) {
    out.push_back('*');
    resp::write::push_decimal(out, row.size() * 2);
    out += "\r\n";
    for (const auto& [name, value] : row) {
      resp::write::write_bulk(out, name);
      resp::write::write_bulk(out, value);
    }
  }
  if (timed_out) out += *timed_out ? ":1\r\n" : ":0\r\n";
  return out;
}

Rows decode_rows(const Reply& reply) {
  Rows out;
  if (reply.kind != Reply::Kind::Array) return out;
  const std::vector<Reply>* rows = &reply.elements;
  // Tells the flagged layout from plain rows: two plain rows are two arrays, so an integer in
  // second place can only be the flag.
  if (reply.elements.size() == 2 && reply.elements[0].kind == Reply::Kind::Array &&
      reply.elements[1].kind == Reply::Kind::Integer) {
    rows = &reply.elements[0].elements;
    out.timed_out = reply.elements[1].integer != 0;
  }
  for (const Reply& r : *rows) {
    if (r.kind != Reply::Kind::Array) continue;
    Row row;
    for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
      const Reply& n = r.elements[i];
      std::optional<std::string> name;
      if (n.kind == Reply::Kind::Simple || n.kind == Reply::Kind::Integer || (n.kind == Reply::Kind::Bulk && !n.nil))
        name = n.text();
      if (!name) continue;
      std::optional<std::string> value = r.elements[i + 1].text();
      if (!value) continue;
      // The field keeps its first position: a=1, b=2, a=3 decodes to a=3, b=2.
      auto same = std::find_if(row.begin(), row.end(), [&](const auto& p) { return p.first == *name; });
      if (same != row.end()) {
        same->second = std::move(*value);
      } else {
        row.emplace_back(std::move(*name), std::move(*value));
      }
    }
    // A row is kept even if its pairs were all skipped, so the number of rows still matches what
    // the shard sent.
    out.rows.push_back(std::move(row));
  }
  return out;
}

FanOut fan_out(const command_context::CommandContext& ctx, std::span<const std::string> argv,
               const JudgedIndex* judged, clients::PeerMarks asks) {
  // The reach has to be set before the key is built below, because the key includes the marks.
  if (judged != nullptr) asks.reach = judged->reach;
  std::vector<std::string> asked(argv.begin(), argv.end());
  if (ctx.parking == nullptr) {
    std::shared_ptr<Fanned> workers = start_fan_out(ctx, std::move(asked), asks, judged);
    if (!workers) return {};
    return gather(*workers);
  }
  // Matched by the marks and the words asked: a re-run that judged another
  // index under the same name does not collect this one's answers.
  std::vector<std::string> key = peer_marks::command(asks);
  key.insert(key.end(), asked.begin(), asked.end());
  // A value here ends the call before anything is started, so a re-run does not ask the masters a
  // second time.
  if (std::optional<FanOut> collected = HELD_FANOUTS.collect(ctx, held_out(), key)) return std::move(*collected);
  // The words are moved away here, so the key must have copied them before. Having no target is a
  // success with no replies, not an error.
  std::shared_ptr<Fanned> workers = start_fan_out(ctx, std::move(asked), asks, judged);
  if (!workers) return {};
  HELD_FANOUTS.hold(ctx, HeldFanOut{std::move(workers)}, key);
  return held_out();
}

}  // namespace velmor::cluster::search
