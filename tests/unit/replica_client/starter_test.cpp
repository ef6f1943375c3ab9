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

}  // namespace
