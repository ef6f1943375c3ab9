// The bus watchdog and the bus control file.
#include "cluster/bus/watchdog.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/loglevel.h"
#include "base/thread_names.h"
#include "cluster/bus/failure.h"
#include "cluster/bus/loops.h"

namespace velmor::cluster::bus {

namespace {

namespace log = base::loglevel;

// The gap between the two limits keeps the log quiet: an age of 5000 ms neither raises a warning
// nor ends one.
constexpr uint64_t SILENT_AFTER_MS = 10000;
constexpr uint64_t RUNNING_BELOW_MS = 1000;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

const std::optional<std::string>& test_bus_control() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    const char* v = std::getenv("VELMOR_TEST_BUS_CONTROL");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }();
  return path;
}

std::string read_bus_control(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::stringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  // b and e bound a half-open range, so text that is all blanks ends with b == e and gives an
  // empty result.
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

void apply_test_bus_control() {
  const std::optional<std::string>& path = test_bus_control();
  if (!path) return;
  if (read_bus_control(*path) == "stall") {
    log::log_at(log::WARN, "Cluster: (test) the bus is stalled");
    // Blocks the bus thread on purpose: nothing of the bus runs meanwhile.
    while (read_bus_control(*path) == "stall") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log::log_at(log::WARN, "Cluster: (test) the bus runs again");
  }
  // The file is read afresh here, so a change from "stall" to "mute" takes effect in the same
  // tick.
  TEST_BUS_MUTED.store(read_bus_control(*path) == "mute", std::memory_order_relaxed);
}

std::optional<std::string> watchdog_look(uint64_t ticked_ms, uint64_t now, bool& warned) {
  if (ticked_ms == 0) return std::nullopt;  // the bus has not ticked yet
  // A tick later than `now` counts as age 0, since the unsigned subtraction would otherwise wrap
  // to a huge silence.
  const uint64_t age = now > ticked_ms ? now - ticked_ms : 0;
  // With a tick at 5000, now = 15000 gives age 10000 and no line; 15001 logs "10 s". `warned` then
  // holds back repeats until a recovery clears it.
  if (age > SILENT_AFTER_MS && !warned) {
    warned = true;
    return "Cluster: The cluster bus has not run for " + std::to_string(age / 1000) +
           " s: this node is not heartbeating, and commands that read the cluster topology may not be answered";
  }
  if (age < RUNNING_BELOW_MS && warned) {
    warned = false;
    return std::string("Cluster: The cluster bus is running again");
  }
  return std::nullopt;
}

void spawn_bus_watchdog(std::weak_ptr<ClusterState> weak) {
  try {
    std::thread([weak = std::move(weak)] {
      base::thread_names::set_current("velmor-bus-watch");
      bool warned = false;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int64_t ticked_us = 0;
        {
          // The strong reference lives only inside this scope, so the watchdog does not keep the
          // state alive while it sleeps. Once the state is gone, the next look ends the thread.
          const std::shared_ptr<ClusterState> state = weak.lock();
          if (!state) return;
          // Zero means no tick yet. The conversion below keeps that meaning by raising small
          // nonzero times to 1 ms: 400 us would otherwise round down to 0 and read as never
          // ticked.
          ticked_us = state->bus_ticked_us.load(std::memory_order_relaxed);
        }
        // On the monotonic clock: a step of the system clock is no silence
        // (nor hides one).
        const uint64_t ticked_ms = ticked_us == 0 ? 0 : std::max<uint64_t>(static_cast<uint64_t>(ticked_us) / 1000, 1);
        if (std::optional<std::string> line =
                watchdog_look(ticked_ms, static_cast<uint64_t>(std::max<int64_t>(mono_us() / 1000, 1)), warned))
          log::log_at(log::WARN, *line);
      }
    }).detach();
  } catch (const std::exception& e) {
    // Failing to create the thread is not fatal: the caller gets no error, and the bus goes on
    // without silence warnings.
    log::log_at(log::WARN, std::string("Cluster: could not start the bus watchdog: ") + e.what());
  }
}

}  // namespace velmor::cluster::bus
