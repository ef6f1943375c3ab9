// command_context (held_results): the results of work a request handed to a
// thread of its own, kept for the re-run of that request.
//
// A worker never waits: the request answers the held marker and is run again
// later; the re-run with the same words collects the result. Another request
// of the client means the held one ended some other way (its re-run was
// refused before it got here), so a finished result is dropped then.
//
// Concurrency: one table per worker thread (`thread_local`); a connection
// stays on its worker, so its re-runs come to the same table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clients/registry.h"
#include "command_context/context.h"

namespace velmor::command_context {

template <class T>
class HeldResults {
 public:
  // The result for this request once ready (then forgotten), `held` while it
  // is not; nothing when the client has none for this request.
  std::optional<T> collect(const CommandContext& ctx, T held) {
    if (ctx.parking == nullptr || pending_.empty()) return std::nullopt;
    const auto it = pending_.find(ctx.client_id);
    if (it == pending_.end()) return std::nullopt;
    const std::vector<std::string>& words = it->second.argv;
    if (!std::equal(words.begin(), words.end(), ctx.argv.begin(), ctx.argv.end())) {
      if (ready(it->second.result)) pending_.erase(it);
      return std::nullopt;
    }
    if (!ready(it->second.result)) return held;
    T out = it->second.result.get();
    pending_.erase(it);
    return out;
  }

  // Keeps `result` for the re-run of this request; first drops finished
  // results of clients that left before collecting them.
  void hold(const CommandContext& ctx, std::shared_future<T> result) {
    std::erase_if(pending_, [&](const auto& e) {
      return ready(e.second.result) && !ctx.services.registry->update(e.first, [](clients::ClientInfo&) {});
    });
    pending_[ctx.client_id] = Pending{std::vector<std::string>(ctx.argv.begin(), ctx.argv.end()), std::move(result)};
  }

 private:
  struct Pending {
    std::vector<std::string> argv;
    std::shared_future<T> result;
  };
  static bool ready(const std::shared_future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  std::unordered_map<uint64_t, Pending> pending_;
};

}  // namespace velmor::command_context
