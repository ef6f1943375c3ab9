/*
 * Turns a command into one quoted text line and offers it to the push queue of each connection
 * that monitors. Control enters at feed, which leaves at once when nobody monitors, redacts the
 * arguments where needed, formats the line and hands it to broadcast. The registry's mutex guards
 * the list of monitors, and MONITOR_COUNT moves with each insertion and removal while that mutex
 * is held. Monitors over their limits are collected under the mutex and closed after its release.
 */
#include "events/monitor.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/loglevel.h"
#include "pubsub/hub.h"
#include "stats/slowlog.h"

namespace velmor::events::monitor {

std::atomic<uint64_t> MONITOR_COUNT{0};

bool MonitorRegistry::start(uint64_t client, clients::PushSender push) {
  base::MutexLock g(mu_);
  for (const Monitor& m : monitors_)
    if (m.client == client) return false;
  monitors_.push_back(Monitor{client, std::move(push)});
  MONITOR_COUNT.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void MonitorRegistry::stop(uint64_t client) {
  // Declared before the lock, so it is destroyed after it: the sender's destructor then runs
  // without the mutex held.
  std::optional<clients::PushSender> gone;
  base::MutexLock g(mu_);
  auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const Monitor& m) { return m.client == client; });
  if (it == monitors_.end()) return;
  gone.emplace(std::move(it->push));
  monitors_.erase(it);
  MONITOR_COUNT.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<uint64_t> MonitorRegistry::clients() {
  base::MutexLock g(mu_);
  std::vector<uint64_t> out;
  out.reserve(monitors_.size());
  for (const Monitor& m : monitors_) out.push_back(m.client);
  return out;
}

void MonitorRegistry::broadcast(const std::string& line) {
  // Monitors over their limits, with the bytes they were behind.
  std::vector<std::pair<uint64_t, uint64_t>> condemned;
  {
    base::MutexLock g(mu_);
    uint64_t now = 0;  // the limit clock, read once when needed
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      // The same limits as a subscriber's: what the monitor's push writer has
      // not taken yet, this line included.
      const uint64_t behind = it->push.queued_bytes() + line.size();
      bool over = false;
      // Falling back to the soft limit clears the timer, so the period must be one unbroken
      // stretch, as seen at each broadcast.
      if (behind <= pubsub::SOFT_LIMIT) {
        it->over_since = 0;
      } else if (behind > pubsub::HARD_LIMIT) {
        over = true;
      } else {
        // The added 1 keeps a reading at uptime 0 apart from the 0 that means "not over the
        // limit".
        if (now == 0) now = pubsub::uptime_secs() + 1;
        if (it->over_since == 0) {
          it->over_since = now;
        } else {
          // With a period of 60, a monitor first seen over at uptime 100 stores 101; a line at
          // uptime 160 reads 161, and 161 - 101 reaches the limit. Time is checked only when a
          // line arrives.
          over = (now > it->over_since ? now - it->over_since : 0) >= pubsub::SOFT_PERIOD_SECS;
        }
      }
      if (over) {
        condemned.emplace_back(it->client, behind);
      } else if (it->push.try_send(line) != clients::PushResult::kClosed) {
        // A full queue drops this line for that monitor only.
        ++it;
        continue;
      }
      // Reached by monitors over a limit and by those whose queue is closed; only the former are
      // in condemned and get the warning and the close call.
      it = monitors_.erase(it);
      MONITOR_COUNT.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  for (const auto& [client, behind] : condemned) {
    if (base::loglevel::enabled(base::loglevel::WARN)) {
      base::loglevel::write(base::loglevel::WARN, "Client id=" + std::to_string(client) + " closed: it monitors and " +
                                                      std::to_string(behind) +
                                                      " bytes behind, over the MONITOR output buffer limit");
    }
    if (close_) close_(client);
  }
}

std::string format_line(std::span<const std::string_view> argv, uint64_t db, std::string_view peer_addr,
                        uint64_t unix_us) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(48 + peer_addr.size() + argv.size() * 8);
  out += '+';
  out += std::to_string(unix_us / 1000000);
  out += '.';
  const std::string usec = std::to_string(unix_us % 1000000);
  // Pads the microseconds to six digits: 42 becomes 000042, so the fraction reads correctly after
  // the point.
  out.append(6 - usec.size(), '0');
  out += usec;
  out += " [";
  out += std::to_string(db);
  out += ' ';
  out.append(peer_addr);
  out += ']';
  for (std::string_view a : argv) {
    out += " \"";
    for (unsigned char c : a) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7f) {
        out += "\\x";
        out += HEX[c >> 4];
        out += HEX[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  out += "\r\n";
  return out;
}

void feed(MonitorRegistry* monitors, std::span<const std::string_view> argv, uint64_t db, std::string_view peer_addr) {
  // The count spans all registries, so a non-zero value does not mean that this one has monitors;
  // broadcast then walks an empty list.
  if (monitors == nullptr || MONITOR_COUNT.load(std::memory_order_relaxed) == 0) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const uint64_t unix_us = us > 0 ? static_cast<uint64_t>(us) : 0;
  std::string line;
  if (std::optional<std::vector<std::string>> hidden = stats::slowlog::redact(argv)) {
    // The views point into the strings of hidden, which must stay alive until format_line has
    // copied them.
    std::vector<std::string_view> views(hidden->begin(), hidden->end());
    line = format_line(views, db, peer_addr, unix_us);
  } else {
    line = format_line(argv, db, peer_addr, unix_us);
  }
  monitors->broadcast(line);
}

}  // namespace velmor::events::monitor
