// libFuzzer target: bus frames as a peer may send them.
//
// Input: the bytes a bus connection received. Beyond "no crash, no
// out-of-bounds read" (ASan and UBSan watch every access), each run checks
// what the bus readers rely on:
// - a decoded message occupies at least one byte and no more than it was
//   given, and every shorter prefix of those bytes asks for more (a frame cut
//   anywhere is never an error, so a reader never drops a good frame that
//   arrives in pieces);
// - an accepted message re-encodes into a frame that decodes to the same
//   message and occupies exactly that frame;
// - the payload readers and the handshake reader agree with the array parser
//   on what is complete;
// - the handshake's checks judge any values a peer sends, and a sealed
//   connection lets a frame through only with its seal, never past the input;
// - a message whose fields the node would keep (unfit_field says nothing)
//   gives addresses and host names that nodes.conf reads back as written;
// - a frame refused for a field's value names it in a refusal that holds
//   no line break of the peer's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "cluster/bus/auth.h"
#include "cluster/bus/codec.h"
#include "cluster/bus/fields.h"
#include "cluster/persist.h"

using namespace velmor::cluster::bus;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "bus_codec_fuzz: %s (line %d)\n", what, line);
  std::abort();
}
#define CHECK(cond) \
  if (!(cond)) broken(#cond, __LINE__)

// The nodes a message tells of, as the node table would keep them beside this
// node's own entry, written out and read back as start-up would.
void kept_fields_read_back(const message::BusMessage& m) {
  using namespace velmor::cluster;
  NodeMap nodes;
  const auto keep = [&](const NodeId& id, std::string_view ip, std::string_view hostname) {
    ClusterNode& n = nodes[id];
    n.id = id;
    n.ip = std::string(ip);
    n.hostname = std::string(hostname);
    n.flags = MASTER;
  };
  const NodeId me = NodeId::from_valid(std::string(40, '0'));
  if (const auto* meet = std::get_if<message::Meet>(&m)) keep(meet->sender_id, meet->sender_ip, "");
  const message::Heartbeat* h = std::get_if<message::Ping>(&m);
  if (h == nullptr) h = std::get_if<message::Pong>(&m);
  if (h != nullptr) {
    keep(h->sender_id, h->sender_ip, h->sender_hostname);
    for (const message::GossipEntry& g : h->gossip) keep(g.id, g.ip, g.hostname);
  }
  if (nodes.empty() || nodes.contains(me)) return;
  keep(me, "127.0.0.1", "");
  nodes[me].flags = MYSELF | MASTER;
  static const SlotOwners none{};
  const std::string text = persist::render(nodes, none, 0, 0);
  CHECK(!persist::misread(text, nodes, none, 0, 0).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  message::Decoded d = message::decode(in);
  if (d.status == message::Status::Error) CHECK(!d.error.empty());
  // A refused field is an error whose refusal the readers log, escaped.
  CHECK(!d.refused_field || d.status == message::Status::Error);
  if (d.refused_field) CHECK(message::refused_field_reason(d).find_first_of("\r\n") == std::string::npos);
  if (d.status == message::Status::Done) {
    CHECK(d.used > 0 && d.used <= in.size());
    // Every prefix of the frame waits; a sample keeps long inputs fast.
    std::size_t step = d.used > 256 ? d.used / 128 : 1;
    for (std::size_t cut = 0; cut < d.used; cut += step)
      CHECK(message::decode(in.substr(0, cut)).status == message::Status::NeedMore);
    std::string wire = message::encode(d.message);
    message::Decoded again = message::decode(wire);
    CHECK(again.status == message::Status::Done);
    CHECK(again.used == wire.size());
    CHECK(again.message == d.message);
    CHECK(!message::debug_string(d.message).empty());
    if (!message::unfit_field(d.message)) kept_fields_read_back(d.message);
  }

  message::ArrayParse a = message::parse_resp_array_at_depth(in, 0);
  auth::Handshake h = auth::parse_handshake(in, "BUSNONCE", 1);
  if (h.status == auth::Handshake::Status::Done) CHECK(a.status == message::Status::Done && h.used == a.used);
  if (a.status == message::Status::Error) CHECK(h.status == auth::Handshake::Status::Error);

  static const velmor::cluster::NodeId me = velmor::cluster::NodeId::from_valid(std::string(40, 'a'));
  static const velmor::cluster::NodeId peer = velmor::cluster::NodeId::from_valid(std::string(40, 'b'));
  const std::string nonce(32, '0');
  auth::Handshake dial = auth::parse_handshake(in, "BUSDIAL", 4);
  if (dial.status == auth::Handshake::Status::Done) (void)auth::check_dial("s", me, nonce, dial.values);
  auth::Handshake accept = auth::parse_handshake(in, "BUSACCEPT", 2);
  if (accept.status == auth::Handshake::Status::Done)
    (void)auth::check_accept("s", me, peer, nonce, nonce, accept.values);
  auth::Session session("s", auth::Side::Acceptor, nonce, nonce, peer, me);
  auth::Next next = auth::next_message(in, &session);
  CHECK(next.refused == (next.decoded.status == message::Status::Error && d.status == message::Status::Done));
  if (next.decoded.status == message::Status::Done) CHECK(next.decoded.used > d.used && next.decoded.used <= in.size());

  auto gossip = message::parse_gossip(in);
  if (auto* g = std::get_if<0>(&gossip)) {
    auto back = message::parse_gossip(message::encode_gossip(*g));
    CHECK(back.index() == 0);
  }
  auto claims = message::parse_slot_claims(in);
  if (auto* c = std::get_if<0>(&claims)) {
    auto back = message::parse_slot_claims(message::encode_slot_claims(*c));
    CHECK(back.index() == 0 && std::get<0>(back) == *c);
  }
  (void)message::parse_endpoint(in);
  (void)message::exceeds_size_limit(in);
  return 0;
}
