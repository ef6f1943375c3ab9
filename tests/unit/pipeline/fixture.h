// Shared fixture of the pipeline tests: a store with services, a client that
// runs commands through execute_command, and small test-only command families
// (the real ones land later) put in the strings, generics and lists places.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_context/context.h"
#include "persistence/aof/sink.h"
#include "pipeline/dispatch.h"
#include "pipeline/handler.h"

using namespace velmor;

namespace pipeline_test {

using pipeline::Outcome;
using pipeline::Wait;

// Test families. strings: GET, SET, INCR, MSET, APPEND (an empty value sets
// left_unchanged) and HOLD (a test-only name without a row, routed to the
// strings family: a read that waits in the family until released, to keep a
// command in flight); generics: DEL; lists: LPOP, which only answers a null
// (the fixture's lists are empty).
command_context::MaybeReply strings_family(command_context::CommandContext& ctx, std::string_view name);
command_context::MaybeReply generics_family(command_context::CommandContext& ctx, std::string_view name);
command_context::MaybeReply lists_family(command_context::CommandContext& ctx, std::string_view name);

// HOLD: set when a HOLD command is inside its family; it leaves once released.
struct HoldControl {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  void reset() {
    entered = false;
    released = false;
  }
  void release() {
    released = true;
    released.notify_all();
  }
  void wait_entered() const {
    while (!entered.load()) std::this_thread::yield();
  }
};
extern HoldControl HOLD;

// A context with every field set to its default: no connection, protocol 2.
command_context::CommandContext bare_context(command_context::Argv argv, uint64_t& db, const command_context::Services& services);

// A connection: its selected database, its Parking and its identity.
struct Client {
  uint64_t db = 0;
  command_context::Parking parking;
  uint8_t protocol = 2;
  std::string user = "default";
  uint64_t user_incarnation = 0;  // the login's; 0: none to check
  bool logs = false;
  persistence::aof::AofSender* aof = nullptr;
  bool worker = true;  // false: a plain thread that may block (no Parking)

  Outcome run(const command_context::Services& services, const std::vector<std::string>& args);
  // Runs until the outcome is not held (yielding between runs).
  Outcome run_until_done(const command_context::Services& services, const std::vector<std::string>& args);
};

// A thread with its own queue, like a worker's event loop: the command gate
// gives slots per thread, so tests that need known slots run commands here.
class Worker {
 public:
  Worker();
  ~Worker();
  std::future<Outcome> submit(std::function<Outcome()> job);
  Outcome run(std::function<Outcome()> job) { return submit(std::move(job)).get(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::queue<std::packaged_task<Outcome()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// Two keys of database 0 that fall into different shards.
std::pair<std::string, std::string> keys_in_two_shards(const store::Store& store);

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Outcome run(const std::vector<std::string>& args) { return client.run(*services, args); }
  std::string reply(const std::vector<std::string>& args) { return run(args).reply; }

  std::shared_ptr<command_context::Services> services;
  Client client;

 private:
  pipeline::testing::FamilyOverride strings_{pipeline::Family::strings, &strings_family};
  pipeline::testing::FamilyOverride generics_{pipeline::Family::generics, &generics_family};
  pipeline::testing::FamilyOverride lists_{pipeline::Family::lists, &lists_family};
  pipeline::testing::ExtraName hold_{"HOLD", pipeline::Family::strings};
};

}  // namespace pipeline_test
