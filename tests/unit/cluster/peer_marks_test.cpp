// The marks a node sends another apart from a command's words: what
// CLUSTER PEERMARKS says is what the asked node keeps, and a mark it does
// not know, or a value it cannot read, is refused rather than left out.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/peer_marks.h"

namespace {

namespace pm = velmor::cluster::peer_marks;
using velmor::clients::PeerMarks;

std::variant<PeerMarks, std::string> parse_command(const std::vector<std::string>& words) {
  const std::vector<std::string_view> views(words.begin() + 2, words.end());
  return pm::parse(views);
}

TEST(PeerMarks, WhatIsSentIsWhatIsKept) {
  std::vector<PeerMarks> cases(5);
  cases[1].reach = "0123abcd";
  cases[2].timeout_flag = true;
  cases[2].scores_matter = false;
  cases[3].reach = "__velmor_reach";
  cases[3].timeout_flag = true;
  cases[3].scores_matter = true;
  // An index name may hold any bytes a client chose, mark words included.
  cases[4].index = std::string("REACH \r\n\0x", 10);
  cases[4].definition = "00ff";
  cases[4].reach = "ab";
  for (const PeerMarks& m : cases) {
    const std::vector<std::string> words = pm::command(m);
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], "CLUSTER");
    EXPECT_EQ(words[1], "PEERMARKS");
    const auto parsed = parse_command(words);
    ASSERT_TRUE(std::holds_alternative<PeerMarks>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<PeerMarks>(parsed), m) << words.size();
  }
  // None clears them.
  EXPECT_EQ(pm::command(PeerMarks{}), (std::vector<std::string>{"CLUSTER", "PEERMARKS"}));
  EXPECT_TRUE(PeerMarks{}.empty());
}

TEST(PeerMarks, AMarkNotKnownOrNotReadIsRefused) {
  using W = std::vector<std::string_view>;
  const std::vector<std::pair<W, std::string>> cases = {
      {{"REACH"}, "ERR CLUSTER PEERMARKS takes a value after every mark"},
      {{"REACH", ""}, "ERR the mark REACH needs a reach"},
      {{"INDEX", ""}, "ERR the mark INDEX needs an index name"},
      {{"INDEX", "i1", "DEFINITION", ""}, "ERR the mark DEFINITION needs a digest"},
      {{"TIMEOUT-FLAG", "yes"}, "ERR the mark TIMEOUT-FLAG takes 0 or 1"},
      {{"scores-matter", "2"}, "ERR the mark scores-matter takes 0 or 1"},
      {{"REACH", "ab", "__velmor_reach", "ab"}, "ERR unknown peer mark '__velmor_reach'"},
  };
  for (const auto& [pairs, error] : cases) {
    const auto parsed = pm::parse(pairs);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << error;
    EXPECT_EQ(std::get<std::string>(parsed), error);
  }
  const W lower = {"reach", "ab", "timeout-flag", "1"};
  const auto parsed = pm::parse(lower);
  ASSERT_TRUE(std::holds_alternative<PeerMarks>(parsed));
  EXPECT_EQ(std::get<PeerMarks>(parsed).reach, "ab");
  EXPECT_TRUE(std::get<PeerMarks>(parsed).timeout_flag);
}

}  // namespace
