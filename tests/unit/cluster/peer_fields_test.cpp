// What a node keeps of what peers say about themselves and others: every
// address and host name a MEET, a PING or its gossip gives is either refused
// with the whole message or kept in a form that nodes.conf reads back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/bus/codec.h"
#include "cluster/bus/dispatch.h"
#include "cluster/persist.h"
#include "cluster/state.h"
#include "state_fixture.h"

namespace peer_fields_test {
namespace {

using namespace velmor;
using cluster::MASTER;
using cluster::MYSELF;
namespace message = cluster::bus::message;

constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view PEER = "2222222222222222222222222222222222222222";  // met before
constexpr std::string_view NEW = "3333333333333333333333333333333333333333";   // a node nobody met

std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }
std::string array(const std::vector<std::string>& encoded) {
  std::string out = "*" + std::to_string(encoded.size()) + "\r\n";
  for (const std::string& e : encoded) out += e;
  return out;
}
std::string ping(const std::string& ip, const std::string& flags, const std::string& gossip = "*0\r\n") {
  return array({bulk("PING"), bulk(PEER), bulk(ip + ":7001:17001:0"), bulk(flags), bulk(""), gossip, "*0\r\n"});
}
std::string gossip_of(const std::string& endpoint, const std::string& flags) {
  return array({array({bulk(NEW), bulk(endpoint), bulk(flags), bulk("")})});
}

struct Field {
  const char* name;
  std::string plain;
  std::function<std::string(const std::string& value)> frame;
};

TEST(PeerFields, EveryByteInEveryFieldIsRefusedOrReadsBackFromNodesConf) {
  const Field fields[] = {
      {"address in a MEET", "10.9.9.9",
       [](const std::string& v) { return array({bulk("MEET"), bulk(NEW), bulk(v + ":7002:17002:0")}); }},
      {"address in a PING", "10.9.9.9", [](const std::string& v) { return ping(v, "master"); }},
      {"host name in a PING", "host-1", [](const std::string& v) { return ping("127.0.0.1", "master,host=" + v); }},
      {"address in gossip", "10.9.9.9",
       [](const std::string& v) { return ping("127.0.0.1", "master", gossip_of(v + ":7002:17002:0", "master")); }},
      {"host name in gossip", "host-1",
       [](const std::string& v) {
         return ping("127.0.0.1", "master", gossip_of("127.0.0.1:7002:17002:0", "master,host=" + v));
       }},
  };
  for (const Field& field : fields) {
    std::size_t kept = 0;
    std::size_t refused = 0;
    for (int byte = 0; byte < 256; ++byte) {
      for (const std::size_t at : {std::size_t{0}, std::size_t{2}, field.plain.size()}) {
        std::string value = field.plain;
        value.insert(at, 1, static_cast<char>(byte));
        const message::Decoded d = message::decode(field.frame(value));
        // A frame whose form is wrong, or that gives what the node would not
        // keep, changes nothing: the readers drop it.
        if (d.status != message::Status::Done || message::unfit_field(d.message)) {
          ++refused;
          continue;
        }
        ++kept;
        auto state = cluster_fixture::state_with(
            ME, {{ME, MYSELF | MASTER, {}, 1, "127.0.0.1", 7000}, {PEER, MASTER, {}, 0, "127.0.0.1", 7001}});
        (void)cluster::bus::process_message(state, d.message, "127.0.0.1");
        cluster::lock_order::Read n(state->nodes_lock);
        cluster::lock_order::Read sl(state->slots_lock);
        const std::string text =
            cluster::persist::render(state->nodes, *state->slots, state->current_epoch.load(), state->last_vote_epoch.load());
        EXPECT_EQ(cluster::persist::misread(text, state->nodes, *state->slots, state->current_epoch.load(),
                                            state->last_vote_epoch.load()),
                  std::nullopt)
            << field.name << ", byte " << byte << " at " << at << ":\n"
            << text;
      }
    }
    // Both ways are taken: the rule is neither "everything" nor "nothing".
    EXPECT_GT(kept, 0u) << field.name;
    EXPECT_GT(refused, 0u) << field.name;
  }
}

}  // namespace
}  // namespace peer_fields_test
