// Dispatch: a command reaches the family its row names, and only that one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "command_table/table.h"
#include "pipeline/dispatch.h"
#include "fixture.h"
#include "persistence/aof/fresh_dir.h"
#include "process/services.h"
#include "stats/stats.h"

using namespace velmor;

namespace pipeline_test {
namespace {

using pipeline::Family;
using pipeline::testing::FamilyOverride;

std::vector<Family> ASKED;

template <Family F>
command_context::MaybeReply recorder(command_context::CommandContext&, std::string_view) {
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

// The families answer for real: SAVE and BGSAVE, offered to their own, write
// dump.vmr into the working directory, so each test runs in a directory of its
// own. BGSAVE saves on a thread of its own, which writes there until its save
// has ended: the directory is left only then.
class Dispatch : public persistence::aof::InFreshDirectory {
 protected:
  void TearDown() override {
    while (stats::BGSAVE_IN_PROGRESS.load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    InFreshDirectory::TearDown();
  }
};

TEST_F(Dispatch, ACommandReachesOnlyTheFamilyOfItsRow) {
  const auto overrides = record_all(std::make_index_sequence<command_table::FAMILY_COUNT>());
  auto services = process::new_services(store::new_store(16, 8));
  struct Case {
    std::string name;  // upper-cased, as the pipeline passes it
    std::optional<F> family;
  };
  const std::vector<Case> cases = {
      // Families that answer names of neighbouring modules.
      {"PING", F::connection},   {"DEBUG", F::connection}, {"EXISTS", F::strings},   {"SUBSTR", F::strings},
      {"SETBIT", F::bitmap},     {"PFDEBUG", F::hyperloglog}, {"EXPIRE", F::generics}, {"OBJECT", F::generics},
      {"SWAPDB", F::generics},   {"CLIENT", F::server},    {"FLUSHALL", F::server},  {"EVAL", F::server},
      // Families still to land, and the former dispatcher fronts.
      {"HSET", F::hash},         {"BZPOPMIN", F::zset},    {"BLMOVE", F::lists},     {"SMOVE", F::sets},
      {"GEOADD", F::geo},        {"XADD", F::streams},     {"SPUBLISH", F::pubsub},  {"MEMORY", F::memory},
      {"AUTH", F::acl},          {"ASKING", F::cluster},   {"RESTORE-ASKING", F::migrate},
      {"JSON.SET", F::json},     {"TS.ADD", F::ts},        {"FT.SEARCH", F::vector}, {"VADD", F::vset},
      {"ARSET", F::array},       {"MULTI", F::txn},        {"SLOWLOG", F::slowlog},  {"LATENCY", F::latency},
      {"HOTKEYS", F::hotkeys},   {"BACKUP", F::backup},
      // No row: nobody is asked.
      {"1ABC", std::nullopt},    {"", std::nullopt},       {"GETX", std::nullopt},
      {"get", std::nullopt},           // names arrive upper-cased
      {"CLIENT|KILL", std::nullopt},  // a subcommand row is not a command
  };
  for (const Case& c : cases) {
    ASKED.clear();
    uint64_t db = 0;
    std::vector<std::string_view> argv = {c.name};
    command_context::CommandContext ctx = bare_context(argv, db, *services);
    EXPECT_FALSE(pipeline::dispatch_command_handlers(ctx, c.name).has_value()) << c.name;
    const std::vector<F> expected = c.family ? std::vector<F>{*c.family} : std::vector<F>{};
    EXPECT_EQ(ASKED, expected) << c.name;
  }
}

// Every landed family is offered every command of the table: a family that
// answers a name whose row names another family would have that command
// answered by nobody once dispatched by its row.
TEST_F(Dispatch, ALandedFamilyAnswersOnlyCommandsWhoseRowNamesIt) {
  auto services = process::new_services(store::new_store(16, 8));
  std::vector<std::size_t> answered(command_table::FAMILY_COUNT, 0);
  for (const command_table::CommandRow& row : command_table::ROWS) {
    if (row.has(command_table::flag::SUBCOMMAND)) continue;
    // As many arguments as the count asks for, so that no family reads past
    // them; the values only have to be harmless.
    const std::size_t argc = row.arity == 0 ? 4 : static_cast<std::size_t>(row.arity < 0 ? -row.arity : row.arity);
    std::vector<std::string_view> argv(argc, "x");
    argv[0] = row.name;
    for (std::size_t f = 0; f < command_table::FAMILY_COUNT; ++f) {
      const command_context::Handle handle = pipeline::FAMILY_HANDLERS[f];
      if (handle == nullptr) continue;
      uint64_t db = 0;
      command_context::CommandContext ctx = bare_context(argv, db, *services);
      if (!handle(ctx, row.name).has_value()) continue;
      ++answered[f];
      EXPECT_EQ(static_cast<std::size_t>(row.family), f) << row.name << " is answered by family " << f;
    }
  }
  for (std::size_t f = 0; f < command_table::FAMILY_COUNT; ++f) {
    if (pipeline::FAMILY_HANDLERS[f] != nullptr) {
      EXPECT_GT(answered[f], 0u) << "family " << f << " answers nothing";
    }
  }
}

TEST_F(PipelineTest, RowsWithoutALandedFamilyAndNamesWithoutARowAreUnknown) {
  // The families of the rows answer.
  EXPECT_EQ(reply({"PING"}), "+PONG\r\n");
  EXPECT_EQ(reply({"ECHO", "x"}), "$1\r\nx\r\n");
  // A test-only name routed to the strings family.
  HOLD.release();
  EXPECT_EQ(reply({"HOLD"}), "+OK\r\n");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"FT.DROP", "idx"},
           {"CLIENT|KILL", "ID", "1"}, {"NOSUCH", "a"}}) {
    std::string expected = "-ERR unknown command '" + args[0] + "', with args beginning with: ";
    for (std::size_t i = 1; i < args.size(); ++i) expected += "'" + args[i] + "' ";
    EXPECT_EQ(reply(args), expected + "\r\n") << args[0];
  }
}

}  // namespace
}  // namespace pipeline_test
