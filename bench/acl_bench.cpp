// The permission check on the GET path: a GET through execute_command with no
// restricted client (the check is skipped), the same GET for a restricted user
// holding ten key patterns and command rules (the matching pattern last), and
// the check alone as the pipeline runs it (check_user: the thread's compiled
// copy of the user) and as the general road runs it (table lookup under the
// read lock + check_permission). The check's cost per command is the
// difference of the first two; BM_CheckShare reports it as a share of the
// restricted GET, measured in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "acl/check.h"
#include "acl/rules.h"
#include "bench_util.h"
#include "command_table/table.h"
#include "command_context/context.h"
#include "pipeline/handler.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace {

constexpr std::string_view RULES[] = {
    "on",       "nopass",   "-@all",    "+@read",   "+@string", "-@dangerous", "+get",     "-keys",
    "+mget",    "+ping",    "~app:*",   "~cache:*", "~user:*",  "%R~cfg:*",    "~sess:?*", "~q:[a-f]*",
    "~log:*:x", "%W~out:*", "~tmp:*",   "~key:*",
};

struct Setup {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(16));
  command_context::Parking parking;
  uint64_t db = 0;
  std::string user;
  uint64_t incarnation = 0;  // the login's, as a connection's context carries it

  explicit Setup(bool restricted) : user(restricted ? "bench" : "default") {
    for (int i = 0; i < 10000; ++i) {
      const std::string key = "key:" + std::to_string(i);
      store::shard_for(services->store, 0, key).write().map().set_str(key, "value");
    }
    acl::AclUser u = acl::AclUser::make("bench");
    for (std::string_view r : RULES)
      if (acl::apply_rule(u, r)) std::abort();
    if (restricted) incarnation = u.incarnation.value;
    services->users->set(std::move(u));
    acl::RESTRICTED_CMD_CLIENTS = restricted ? 1 : 0;
    acl::RESTRICTED_KEY_CLIENTS = restricted ? 1 : 0;
  }
  ~Setup() {
    acl::RESTRICTED_CMD_CLIENTS = 0;
    acl::RESTRICTED_KEY_CLIENTS = 0;
  }

  command_context::CommandContext context(command_context::Argv argv) {
    return command_context::CommandContext{.argv = argv, .db = db, .client_id = 1, .user = user,
                                    .user_incarnation = incarnation, .peer_addr = "127.0.0.1:6000",
                                    .protocol = 2, .blocking = nullptr, .services = *services,
                                    .parking = &parking};
  }
};

void gets(benchmark::State& state, bool restricted) {
  Setup s(restricted);
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back("key:" + std::to_string(i * 7));
  std::size_t i = 0;
  const bench_util::HeapTraffic heap;
  for (auto _ : state) {
    const std::string_view argv[2] = {"GET", keys[i++ & 1023]};
    command_context::CommandContext ctx = s.context(argv);
    pipeline::Outcome out = pipeline::execute_command(ctx);
    if (out.reply.size() != 11) std::abort();  // "$5\r\nvalue\r\n"
    benchmark::DoNotOptimize(out.reply.data());
  }
  state.counters["heap_alloc_B/cmd"] = heap.alloc_per(static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_GetUnrestricted(benchmark::State& state) { gets(state, false); }
BENCHMARK(BM_GetUnrestricted);

void BM_GetRestrictedTenPatterns(benchmark::State& state) { gets(state, true); }
BENCHMARK(BM_GetRestrictedTenPatterns);

void BM_CheckOnly(benchmark::State& state) {
  Setup s(true);
  const std::string_view argv[2] = {"GET", "key:123"};
  for (auto _ : state) {
    const bool ok = s.services->users->read_user("bench", [&](const acl::AclUser* u) {
      return !acl::check_permission(*u, "GET", argv).has_value();
    });
    if (!ok) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CheckOnly);

void BM_CheckUser(benchmark::State& state) {
  Setup s(true);
  const std::string_view argv[2] = {"GET", "key:123"};
  const command_table::CommandRow* row = command_table::find_command("GET");
  for (auto _ : state) {
    const acl::UserCheck c = acl::check_user(*s.services->users, "bench", s.incarnation, row, "GET", argv);
    if (c.user_missing || c.denial) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CheckUser);

// Both GETs alternately in rounds of equal length, so that machine noise
// falls on both alike: share = (restricted - unrestricted) / restricted.
void BM_CheckShare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int ROUND = 20000;
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back("key:" + std::to_string(i * 7));
  double open_ns = 0, restricted_ns = 0;
  auto round = [&](bool restricted) {
    Setup s(restricted);
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < ROUND; ++i) {
      const std::string_view argv[2] = {"GET", keys[static_cast<std::size_t>(i) & 1023]};
      command_context::CommandContext ctx = s.context(argv);
      pipeline::Outcome out = pipeline::execute_command(ctx);
      if (out.reply.size() != 11) std::abort();
      benchmark::DoNotOptimize(out.reply.data());
    }
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  };
  for (auto _ : state) {
    open_ns += round(false);
    restricted_ns += round(true);
  }
  state.counters["check_share_%"] = 100.0 * (restricted_ns - open_ns) / restricted_ns;
  state.counters["check_ns"] = (restricted_ns - open_ns) / (static_cast<double>(state.iterations()) * ROUND);
}
BENCHMARK(BM_CheckShare)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
