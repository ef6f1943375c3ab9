// The replica starter: one replication client per master, whoever asks and
// however many ask at once; a start for another master, or after a switch to
// master, starts a new one; a client that stops says so.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/services.h"
#include "replica_client/starter.h"
#include "replication/state.h"
#include "store/store.h"

using namespace velmor;
namespace rc = velmor::replica_client;

namespace {

// A port on 127.0.0.1 bound but not listening: a client connecting there is
// refused at once and keeps retrying every second.
class Unanswered {
 public:
  Unanswered() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~Unanswered() { ::close(fd_); }
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Threads of this process running a replication client (its own and the
// threads of its pools, which take its name).
std::size_t clients_running() {
  std::size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "velmor-replica") ++n;
  }
  return n;
}

bool within(std::chrono::seconds limit, const auto& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ReplicaStarter, OneClientPerMasterWhoeverAsks) {
  {
    const std::shared_ptr<command_context::Services> sv = process::new_services(store::new_store(1, 1));
    replication::ReplState& repl = *sv->repl;
    const rc::ReplicaStarter starter{sv};
    Unanswered a;
    Unanswered b;

    // Several callers (REPLICATE, the cluster view, a failover's hand-over)
    // ask for the same master at once: one of them starts its client.
    std::atomic<int> started{0};
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
          if (rc::ReplicaStarter(sv).start("127.0.0.1", a.port())) started.fetch_add(1);
        });
    }
    EXPECT_EQ(started.load(), 1);
    const uint64_t epoch = repl.replicaof_epoch.load();
    EXPECT_EQ(repl.client_epoch.load(), epoch);
    EXPECT_TRUE(repl.is_replica.load());

    // Asked again while its client retries: nothing new.
    EXPECT_FALSE(starter.start("127.0.0.1", a.port()));
    EXPECT_EQ(repl.replicaof_epoch.load(), epoch);

    // Another master: a new client; the old one gives way.
    EXPECT_TRUE(starter.start("127.0.0.1", b.port()));
    EXPECT_EQ(repl.replicaof_epoch.load(), epoch + 1);
    EXPECT_EQ(repl.master_addr(), std::make_pair(std::string("127.0.0.1"), b.port()));

    // After a switch to master, the same master again starts a client.
    rc::stop_following(repl);
    EXPECT_EQ(repl.client_epoch.load(), epoch + 1);  // not yet at its next check
    EXPECT_TRUE(starter.start("127.0.0.1", b.port()));
    rc::stop_following(repl);

    // Each client stops at its next check; the last one clears its mark.
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return repl.client_epoch.load() == 0; }));
  }
  EXPECT_TRUE(within(std::chrono::seconds(30), [] { return clients_running() == 0; }))
      << "replication clients still running";
}

// Two callers at once, round after round: starts for two masters, and a
// start beside a switch to master. Whichever order they take, once both
// have returned the state is of one piece: a replica holds the address of
// the master it follows (the one CONFIG shows), a master holds none.
TEST(ReplicaStarter, RacedStartsAndSwitchesLeaveOneRole) {
  {
    const std::shared_ptr<command_context::Services> sv = process::new_services(store::new_store(1, 1));
    replication::ReplState& repl = *sv->repl;
    Unanswered a;
    Unanswered b;
    using Step = std::function<void()>;
    const Step to_a = [&] { rc::ReplicaStarter(sv).start("127.0.0.1", a.port()); };
    const Step to_b = [&] { rc::ReplicaStarter(sv).start("127.0.0.1", b.port()); };
    const Step no_one = [&] { rc::stop_following(repl); };
    const std::pair<Step, Step> races[] = {{to_a, to_b}, {to_b, to_a}, {to_a, no_one}, {no_one, to_b}};

    for (int round = 0; round < 200; ++round) {
      const auto& [first, second] = races[round % 4];
      rc::stop_following(repl);
      std::latch go(2);
      {
        std::jthread one([&] {
          go.arrive_and_wait();
          first();
        });
        std::jthread two([&] {
          go.arrive_and_wait();
          second();
        });
      }
      const bool replica = repl.is_replica.load();
      const std::optional<std::pair<std::string, uint16_t>> address = repl.master_addr();
      EXPECT_EQ(repl.role(), replica ? "slave" : "master") << "round " << round;
      EXPECT_EQ(address.has_value(), replica) << "round " << round;
      EXPECT_EQ(repl.followed_master(), address) << "round " << round;
    }
    rc::stop_following(repl);
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return repl.client_epoch.load() == 0; }));
  }
  EXPECT_TRUE(within(std::chrono::seconds(30), [] { return clients_running() == 0; }))
      << "replication clients still running";
}

}  // namespace
