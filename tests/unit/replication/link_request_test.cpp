/*
 * Checks, from tables of rows, how the words of a PSYNC or SYNC become a request to resume and how
 * a peer's address text splits into ip and port. A parse that yields no value means the whole
 * dataset is wanted, so one test lists the forms that must give an id and offset and the next
 * those that must give none. The address rows cover host names, bracketed IPv6 and text whose port
 * cannot be read.
 */
#include "replication/link_request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace velmor::replication;

namespace {

const std::string ID40(40, 'a');

std::optional<PsyncRequest> parse(std::vector<std::string_view> args) { return PsyncRequest::parse(args); }

TEST(PsyncRequestParse, WellFormedRequestsKeepIdAndOffset) {
  struct Case {
    // Words after the offset are ignored, so the row with five words still parses.
    std::vector<std::string_view> args;
    uint64_t offset;
  } cases[] = {
      {{"PSYNC", ID40, "51"}, 51},
      {{"PSYNC", ID40, "+5"}, 5},
      {{"SYNC", ID40, "18446744073709551615"}, UINT64_MAX},
      {{"PSYNC", ID40, "7", "extra", "ignored"}, 7},
  };
  for (const Case& c : cases) {
    std::optional<PsyncRequest> r = parse(c.args);
    ASSERT_TRUE(r) << c.args[2];
    EXPECT_EQ(r->repl_id, ID40);
    EXPECT_EQ(r->offset, c.offset);
  }
}

TEST(PsyncRequestParse, AnythingElseAsksForTheWholeDataset) {
  const std::string id39(39, 'a'), id41(41, 'a');
  std::string bad_utf8 = ID40;
  // The byte 0xFF never occurs in UTF-8, so this id has the right length of 40 and fails by its
  // content alone.
  bad_utf8[0] = '\xff';
  const std::vector<std::vector<std::string_view>> cases = {
      {"PSYNC"},
      {"PSYNC", ID40},
      {"PSYNC", "?", "-1"},
      {"PSYNC", id39, "5"},
      {"PSYNC", id41, "5"},
      {"PSYNC", bad_utf8, "5"},
      {"PSYNC", ID40, "0"},   // offset 0 is no request
      {"PSYNC", ID40, "-1"},
      {"PSYNC", ID40, "+"},
      {"PSYNC", ID40, ""},
      {"PSYNC", ID40, "5x"},
      {"PSYNC", ID40, "18446744073709551616"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c)) << c.size();
}

TEST(PeerIpPort, NamesTheReplicaByItsAddress) {
  struct Case {
    std::string_view text, ip;
    uint16_t port;
  } cases[] = {
      {"10.0.0.5:6380", "10.0.0.5", 6380},
      {"[::1]:7000", "[::1]", 7000},
      {"[fe80::1%3]:7000", "[fe80::1]", 7000},
      {"[0:0:0:0:0:0:0:1]:7000", "[::1]", 7000},
      {"replica.example:6379", "replica.example", 6379},
      {"replica.example:+6379", "replica.example", 6379},
      {"replica.example:70000", "replica.example:70000", 0},
      {"no-colon-here", "no-colon-here", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    // A port too large for uint16_t, such as 70000, leaves the whole text as ip with port 0.
    auto [ip, port] = replication::peer_ip_port(c.text);
    EXPECT_EQ(ip, c.ip) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

}  // namespace
