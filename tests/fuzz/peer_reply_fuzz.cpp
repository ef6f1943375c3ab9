// libFuzzer target: the readers of another node's replies (the schema-command
// forwarding's and the search fan-out's).
//
// Input layout: the first byte seeds where the reads cut the stream (the
// reader is handed at most that many bytes at a time, 1 to 256); the other
// bytes are what the peer sent.
//
// Beyond "no crash, no out-of-bounds read", each run checks:
// - either reader gives the same outcome however the reads cut the bytes;
// - a reply the search reader accepts re-encodes into bytes it reads back as
//   the same reply;
// - the forwarding reader agrees with it on such a reply: a peer error with
//   the text of the first Error met depth first, else a plain reply;
// - a prover with a bus secret, given the bytes' first line as the challenge
//   and every later one as the verifier's next reply, never takes them for a
//   proof: only an answer made with the pair's key holds, and an older
//   node's refusal is no node's of a cluster with a secret. (Without a
//   secret the prover waits for keys, which a fuzzer's run cannot.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cluster/ddl.h"
#include "cluster/peer_link.h"
#include "cluster/peer_proof.h"
#include "cluster/search_fanout.h"
#include "resp/write.h"

using namespace velmor;
namespace peer_link = cluster::peer_link;
namespace fanout = cluster::search;
namespace ddl = cluster::ddl;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "peer_reply_fuzz: %s (line %d)\n", what, line);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

// The bytes handed out at most `step` at a time.
class Trickle final : public peer_link::Reader {
 public:
  Trickle(std::string_view bytes, std::size_t step) : rest_(bytes), step_(step) {}
  std::size_t left() const { return rest_.size(); }

 private:
  std::variant<std::size_t, std::string> fill(char* buf, std::size_t cap) override {
    const std::size_t n = std::min({cap, step_, rest_.size()});
    std::copy_n(rest_.data(), n, buf);
    rest_.remove_prefix(n);
    return n;
  }
  std::string_view rest_;
  std::size_t step_;
};

void encode(const fanout::Reply& r, std::string& out) {
  using K = fanout::Reply::Kind;
  switch (r.kind) {
    case K::Integer:
      resp::write::write_integer(out, r.integer);
      break;
    case K::Bulk:
      if (r.nil) {
        out += "$-1\r\n";
      } else {
        resp::write::write_bulk(out, r.bytes);
      }
      break;
    case K::Simple:
      out += "+" + r.bytes + "\r\n";
      break;
    case K::Error:
      out += "-" + r.bytes + "\r\n";
      break;
    case K::Array:
      out += "*" + std::to_string(r.elements.size()) + "\r\n";
      for (const fanout::Reply& e : r.elements) encode(e, out);
      break;
  }
}

// The text of the first Error met depth first.
const std::string* first_error(const fanout::Reply& r) {
  if (r.kind == fanout::Reply::Kind::Error) return &r.bytes;
  for (const fanout::Reply& e : r.elements)
    if (const std::string* t = first_error(e)) return t;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  peer_link::MemoryReader whole(bytes);
  const std::variant<fanout::Reply, std::string> read = fanout::read_reply_within(whole, 0);
  Trickle cut(bytes, step);
  CHECK(fanout::read_reply_within(cut, 0) == read);

  peer_link::MemoryReader whole_ddl(bytes);
  const ddl::ReplyRead forwarded = ddl::read_reply(whole_ddl);
  Trickle cut_ddl(bytes, step);
  const ddl::ReplyRead forwarded_cut = ddl::read_reply(cut_ddl);
  CHECK(forwarded_cut.kind == forwarded.kind && forwarded_cut.text == forwarded.text);

  if (const fanout::Reply* reply = std::get_if<fanout::Reply>(&read)) {
    std::string again;
    encode(*reply, again);
    peer_link::MemoryReader back(again);
    CHECK(fanout::read_reply_within(back, 0) == read);

    if (const std::string* error = first_error(*reply)) {
      CHECK(forwarded.kind == ddl::ReplyRead::Kind::peer_error);
      CHECK(ddl::trim_trailing_space(forwarded.text) == ddl::trim_trailing_space(*error));
    } else {
      CHECK(forwarded.kind == ddl::ReplyRead::Kind::plain);
    }
  }

  std::vector<std::string_view> lines;
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (!lines.empty()) {
    namespace pp = cluster::peer_proof;
    static const cluster::NodeId me = cluster::NodeId::from_valid(std::string(40, 'a'));
    static const cluster::NodeId peer = cluster::NodeId::from_valid(std::string(40, 'b'));
    static const pp::Prover prover{me, std::string("s"), std::make_shared<pp::Doors>()};
    std::size_t next = 1;
    const std::variant<pp::Proved, std::string> got = pp::prove(prover, peer, lines[0], [&](std::string_view) {
      if (next >= lines.size()) return pp::LineOrFailure{{}, std::string("closed")};
      return pp::LineOrFailure{std::string(lines[next++]), std::nullopt};
    });
    CHECK(std::holds_alternative<std::string>(got));
  }
  return 0;
}
