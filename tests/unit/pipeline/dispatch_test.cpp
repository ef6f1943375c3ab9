// The order in which the dispatcher asks the families.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "pipeline/dispatch.h"
#include "fixture.h"

using namespace velmor;

namespace pipeline_test {
namespace {

using pipeline::Family;
using pipeline::testing::FamilyOverride;

std::vector<Family> ASKED;
std::string_view ANSWERER;  // the name of the family that answers, "" for none

template <Family F>
commands::MaybeReply recorder(commands::CommandContext&, std::string_view) {
  ASKED.push_back(F);
  return std::nullopt;
}

template <std::size_t... I>
std::vector<std::unique_ptr<FamilyOverride>> record_all(std::index_sequence<I...>) {
  std::vector<std::unique_ptr<FamilyOverride>> v;
  (v.push_back(std::make_unique<FamilyOverride>(static_cast<Family>(I), &recorder<static_cast<Family>(I)>)), ...);
  return v;
}

using F = Family;
const std::vector<F> FULL = {F::strings, F::acl,    F::json,   F::lists,     F::sets,        F::generics, F::server,
                             F::streams, F::connection, F::vector, F::vset,  F::hash,        F::zset,     F::bitmap,
                             F::hyperloglog, F::geo, F::ts,    F::pubsub, F::memory,  F::cluster,     F::migrate,
                             F::array};

std::vector<F> then_full(std::vector<F> letter) {
  letter.insert(letter.end(), FULL.begin(), FULL.end());
  return letter;
}

TEST(Dispatch, LetterChainThenFullChain) {
  const auto overrides = record_all(std::make_index_sequence<static_cast<std::size_t>(Family::count_)>());
  auto services = commands::new_services(store::new_store(16, 8));
  struct Case {
    std::string name;
    std::vector<F> asked;
  };
  const std::vector<Case> cases = {
      {"PING", then_full({F::connection, F::generics, F::pubsub})},
      {"KEYS", FULL},  // K has no letter chain
      {"MEMORY", then_full({F::strings, F::generics, F::sets, F::server, F::memory})},
      {"CLIENT", then_full({F::connection, F::cluster, F::migrate})},
      {"HSET", then_full({F::hash, F::hyperloglog})},
      {"ZADD", then_full({F::zset})},
      {"1ABC", FULL},
      {"", FULL},
  };
  for (const Case& c : cases) {
    ASKED.clear();
    uint64_t db = 0;
    std::vector<std::string_view> argv = {c.name};
    commands::CommandContext ctx = bare_context(argv, db, *services);
    EXPECT_FALSE(pipeline::dispatch_command_handlers(ctx, c.name).has_value()) << c.name;
    EXPECT_EQ(ASKED, c.asked) << c.name;
  }
}

TEST_F(PipelineTest, TheFirstFamilyToAnswerWins) {
  // PING: the connection family is the first of letter P.
  EXPECT_EQ(reply({"PING"}), "+PONG\r\n");
  // ECHO reaches the connection family only in the full chain, after strings
  // (here a test family) declined it.
  EXPECT_EQ(reply({"ECHO", "x"}), "$1\r\nx\r\n");
  // HOLD is not in any letter chain of H that knows it: the full chain asks
  // strings first.
  HOLD.release();
  EXPECT_EQ(reply({"HOLD"}), "+OK\r\n");
}

}  // namespace
}  // namespace pipeline_test
