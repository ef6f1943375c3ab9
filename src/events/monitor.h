// events::monitor: the MONITOR feed. Every command the pipeline is about to
// dispatch is formatted once as a line and offered to each monitoring
// connection's push queue (clients/channels.h), which its connection task
// drains onto the socket.
//
// Callers: the connection task (MONITOR starts a subscription, the end of the
// connection stops it); the pipeline (`feed`, just before dispatch).
//
// Concurrency: the registry's mutex guards its list of subscribers; `feed`
// holds it while it offers the line to each queue, which never waits (a queue
// is a leaf lock). MONITOR_COUNT is read without a lock: a command that runs
// while the first monitor subscribes may be missed.
//
// Output limits: the bytes queued for a monitor and not yet taken by its push
// writer are bounded as a subscriber's are (pubsub/hub.h): above 8 MiB for 60
// seconds, or above 32 MiB at once, the monitor is closed (its client is
// killed) with a WARN line, so a monitor that stops reading cannot hold the
// server's memory. Lines for a monitor whose queue holds its 65536 frames are
// dropped until it reads again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "clients/channels.h"

namespace velmor::events::monitor {

// Monitoring connections, over every registry; 0 lets `feed` return at once.
extern std::atomic<uint64_t> MONITOR_COUNT;

class MonitorRegistry {
 public:
  // `close` asks for a client to be closed (the client registry's kill); it
  // runs on the feeding thread without the registry's mutex. Without one, a
  // monitor over its limits only stops being fed.
  explicit MonitorRegistry(std::function<void(uint64_t)> close = nullptr) : close_(std::move(close)) {}

  // Starts feeding `client` through `push`. False (and nothing changes) when
  // it already monitors.
  bool start(uint64_t client, clients::PushSender push);
  // Stops feeding `client`; nothing when it does not monitor.
  void stop(uint64_t client);
  // The clients fed now.
  std::vector<uint64_t> clients();
  // Offers `line` to every monitor; monitors whose queue is gone are dropped,
  // and those over their output limits are closed.
  void broadcast(const std::string& line);

 private:
  struct Monitor {
    uint64_t client;
    clients::PushSender push;
    // 0 within the soft limit, else pubsub::uptime_secs() + 1 when first seen
    // over it.
    uint64_t over_since = 0;
  };
  const std::function<void(uint64_t)> close_;
  base::Mutex mu_;
  std::vector<Monitor> monitors_ VELMOR_GUARDED_BY(mu_);
};

// The MONITOR line of a command: "+<sec>.<usec> [<db> <addr>]" and each
// argument between double quotes (quote and backslash escaped, bytes below 0x20
// and from 0x7f written \xhh), ending with CR LF.
std::string format_line(std::span<const std::string_view> argv, uint64_t db, std::string_view peer_addr,
                        uint64_t unix_us);

// Formats the command (secrets redacted) and broadcasts it, when anyone
// monitors. Null `monitors`: nothing.
void feed(MonitorRegistry* monitors, std::span<const std::string_view> argv, uint64_t db, std::string_view peer_addr);

}  // namespace velmor::events::monitor
