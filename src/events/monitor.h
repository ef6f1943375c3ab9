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
// A monitor that stops reading loses lines: once its queue is full, the lines
// for it are dropped until it reads again. Nothing is reported to it.
#pragma once

#include <atomic>
#include <cstdint>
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
  // Starts feeding `client` through `push`. False (and nothing changes) when
  // it already monitors.
  bool start(uint64_t client, clients::PushSender push);
  // Stops feeding `client`; nothing when it does not monitor.
  void stop(uint64_t client);
  // Offers `line` to every monitor; monitors whose queue is gone are dropped.
  void broadcast(const std::string& line);

 private:
  base::Mutex mu_;
  std::vector<std::pair<uint64_t, clients::PushSender>> monitors_ VELMOR_GUARDED_BY(mu_);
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
